#include "workspace/machines.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "core/db.h"
#include "core/state_paths.h"
#include "support/fake_peer.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

class MachinesTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.initDatabase(); }

  int64_t addMachine(const std::string& key, const std::string& url, const std::string& token,
                     const std::string& label = "", const std::string& caps = "{}") {
    auto row = db()->queryRow(
        "INSERT INTO machines (machine_key, url, token, label, capabilities_json) "
        "VALUES (?,?,?,?,?) RETURNING id",
        {key, url, token, label, caps});
    EXPECT_TRUE(row.has_value() && row->has_value());
    return (*row)->integer(0);
  }

  test::TempHome home_;
};

TEST_F(MachinesTest, FindMachineByIDCarriesTheTokenAndTheInstanceKeys) {
  int64_t id = addMachine("box-1", "http://box:8008", "s3cret", "",
                          R"({"runtime_kind":"vm","gpu":true})");
  auto m = findMachineByID(std::to_string(id));
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ((*m)["id"], id);
  EXPECT_EQ((*m)["url"], "http://box:8008");
  EXPECT_EQ((*m)["token"], "s3cret");
  EXPECT_EQ((*m)["port"], 8008);
  EXPECT_EQ((*m)["status"], "unknown");
  EXPECT_EQ((*m)["instance_key"], "box-1");
  EXPECT_EQ((*m)["instance_id"], "box-1");
  EXPECT_EQ((*m)["instance_label"], "box-1");  // no label: the key
  EXPECT_EQ((*m)["runtime_kind"], "vm");
  EXPECT_EQ((*m)["capabilities"]["gpu"], true);
  EXPECT_FALSE(m->contains("last_seen_at"));
  EXPECT_FALSE(m->contains("created_at"));

  // Capabilities that are not an object, or a runtime kind that is not a non-empty text.
  for (const char* caps : {"", "not json", "[1]", R"({"runtime_kind":""})", R"({"runtime_kind":3})"}) {
    int64_t other = addMachine(std::string("k-") + caps, "http://x", "", "Lab", caps);
    auto v = findMachineByID(std::to_string(other));
    ASSERT_TRUE(v.has_value()) << caps;
    EXPECT_EQ((*v)["runtime_kind"], "container") << caps;
    EXPECT_EQ((*v)["instance_label"], "Lab") << caps;
    EXPECT_TRUE((*v)["capabilities"].is_object()) << caps;
  }

  EXPECT_FALSE(findMachineByID("999").has_value());
  EXPECT_FALSE(findMachineByID("abc").has_value());
}

TEST_F(MachinesTest, RemoteQueuePushPostsThePaneMessageAndBearer) {
  test::FakePeer peer;
  peer.answer(204, "");
  // Every trailing slash of the base goes before the path is added.
  auto st = remoteQueuePush(peer.url("//"), "tok-1", "w-1002", "hello \"there\"", "command");
  ASSERT_TRUE(st.has_value()) << st.error().message;
  // No token: no Authorization header at all.
  ASSERT_TRUE(remoteQueuePush(peer.url(), "", "w-1003", "m", "message").has_value());

  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/workers/queue");
  EXPECT_EQ(reqs[0].authorization, "Bearer tok-1");
  auto body = parseJSON(reqs[0].body);
  ASSERT_TRUE(body.has_value()) << reqs[0].body;
  EXPECT_EQ(*body, (Json{{"pane_id", "w-1002"}, {"message", "hello \"there\""}, {"type", "command"}}));
  EXPECT_EQ(reqs[1].path, "/api/workers/queue");
  EXPECT_EQ(reqs[1].authorization, "");
}

TEST_F(MachinesTest, RemoteQueuePushFailures) {
  test::FakePeer peer;
  peer.answer(404, "not found\n");
  auto st = remoteQueuePush(peer.url(), "t", "w-1002", "m", "message");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "remote queue push failed: not found");

  peer.answer(500, "  boom ");
  st = remoteQueuePush(peer.url(), "t", "w-1002", "m", "message");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "remote queue push failed: boom");

  // Nothing listens there: the transport error comes back.
  std::string closed;
  {
    test::FakePeer gone;
    closed = gone.url();
  }
  EXPECT_FALSE(remoteQueuePush(closed, "t", "w-1002", "m", "message").has_value());
  EXPECT_FALSE(remoteQueuePush("not a url", "t", "w-1002", "m", "message").has_value());
}

TEST(MachineNormalize, DefaultsFilledInOrder) {
  struct Case {
    machineConfigNode in;
    std::string id, key, label, status;
  };
  auto node = [](std::string id, std::string key, std::string label, std::string url) {
    machineConfigNode n;
    n.ID = std::move(id);
    n.MachineKey = std::move(key);
    n.Label = std::move(label);
    n.URL = std::move(url);
    return n;
  };
  const std::vector<Case> cases = {
      {node("", "", "", "http://u"), "http://u", "http://u", "http://u", "offline"},
      {node("box", "", "", "http://u"), "box", "box", "box", "offline"},
      {node("", "key", "", ""), "key", "key", "key", "offline"},
      {node("id", "key", "Lab", ""), "id", "key", "Lab", "offline"},
      // A blank key is kept as it is; the label passes over blanks.
      {node("", " ", "", "http://u"), " ", " ", "http://u", "offline"},
      {node("", "", "", ""), "", "", "", "offline"},
  };
  for (const auto& c : cases) {
    machineConfigNode n = normalizeInstanceNode(c.in);
    EXPECT_EQ(n.ID, c.id) << c.in.URL;
    EXPECT_EQ(n.MachineKey, c.key) << c.in.URL;
    EXPECT_EQ(n.Label, c.label) << c.in.URL;
    EXPECT_EQ(n.Status, c.status);
    EXPECT_EQ(n.Port, 8008);
    EXPECT_TRUE(n.LastSeenAt.empty());
    EXPECT_EQ(n.Capabilities, (Json{{"runtime_kind", "container"}}));
  }

  machineConfigNode online;
  online.URL = "http://u";
  online.Online = true;
  online.Port = 9000;
  online.Capabilities = Json{{"runtime_kind", nullptr}, {"gpu", 1}};
  machineConfigNode n = normalizeInstanceNode(online);
  EXPECT_EQ(n.Status, "online");
  EXPECT_FALSE(n.LastSeenAt.empty());
  EXPECT_EQ(n.Port, 9000);
  // A key present with any value is left alone.
  EXPECT_TRUE(n.Capabilities["runtime_kind"].is_null());
  online.Status = "busy";
  EXPECT_EQ(normalizeInstanceNode(online).Status, "busy");
  // Normalising twice changes nothing.
  machineConfigNode again = normalizeInstanceNode(n);
  EXPECT_EQ(again.LastSeenAt, n.LastSeenAt);
  EXPECT_EQ(again.Label, n.Label);
  EXPECT_EQ(again.Capabilities, n.Capabilities);
}

class MachineConfigTest : public MachinesTest {
 protected:
  void writeNodeFile(const std::string& text) {
    ASSERT_TRUE(writeFileAtomic(statePaths().nodeConfigPath, text).has_value());
  }
  void writeLegacyFile(const std::string& text) {
    ASSERT_TRUE(mkdirAll(home_.home() + "/Private").has_value());
    ASSERT_TRUE(writeFileAtomic(legacyMachinesConfigPath(), text).has_value());
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    auto rows = db()->query("SELECT machine_key FROM machines ORDER BY id");
    for (const SqlRow& r : rows.value()) {
      out.push_back(r.text(0));
    }
    return out;
  }
};

TEST_F(MachineConfigTest, NodeFileMachinesAreWrittenWithReducedViews) {
  EXPECT_EQ(legacyMachinesConfigPath(), home_.home() + "/Private/zanu-nodes.json");
  writeNodeFile(R"({"default":"a","machines":[
      {"id":"a","url":"http://a:8008","token":"ta","online":true,"capabilities":{"runtime_kind":"vm"}},
      {"machine_key":"b","label":"Bee","url":"http://b:9","port":9}]})");
  machineConfigFile cfg = loadMachineConfig();
  EXPECT_EQ(cfg.Default, "a");
  ASSERT_EQ(cfg.Machines.size(), 2u);
  auto views = syncMachinesFromConfig();
  ASSERT_TRUE(views.has_value()) << views.error().message;
  ASSERT_EQ(views->size(), 2u);
  // Reduced: no capabilities, so "container" whatever the machine says.
  EXPECT_EQ(toJSON((*views)[0]),
            R"({"id":1,"instance_id":"a","instance_key":"a","instance_label":"a","label":"a",)"
            R"("machine_key":"a","runtime_kind":"container","url":"http://a:8008"})");
  EXPECT_EQ((*views)[1]["instance_label"], "Bee");
  auto a = findMachineByID("1");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)["status"], "online");
  EXPECT_TRUE(a->contains("last_seen_at"));
  EXPECT_EQ((*a)["token"], "ta");
  EXPECT_EQ((*a)["runtime_kind"], "vm");
  EXPECT_EQ((*findMachineByID("2"))["port"], 9);
  // A second sync updates the same rows.
  ASSERT_TRUE(syncMachinesFromConfig().has_value());
  EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(MachineConfigTest, LegacyFileOnlyWhenTheNodeFileCannotBeRead) {
  writeLegacyFile(R"({"default":"x","nodes":{"x":{"port":"9000","host":"hx","url":"http://x","token":"t"},
      "y":{"port":7001.9,"label":"Why","url":"http://y"}}})");
  // A node file that does not parse: no machines, and the legacy file is not read.
  writeNodeFile("{not json");
  EXPECT_TRUE(loadMachineConfig().Machines.empty());
  auto none = syncMachinesFromConfig();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(keys().empty());
  // A node file whose machines have a member of the wrong type does not parse either.
  writeNodeFile(R"({"machines":[{"id":"a","port":"80"}]})");
  EXPECT_TRUE(loadMachineConfig().Machines.empty());

  ASSERT_EQ(::unlink(statePaths().nodeConfigPath.c_str()), 0);
  ASSERT_TRUE(syncMachinesFromConfig().has_value());
  EXPECT_EQ(keys(), (std::vector<std::string>{"x", "y"}));
  auto x = findMachineByID("1");
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ((*x)["port"], 8008);  // a text port is no port
  EXPECT_EQ((*x)["label"], "x");
  EXPECT_EQ((*x)["status"], "offline");
  EXPECT_EQ((*x)["host"], "hx");
  EXPECT_EQ((*x)["token"], "t");
  EXPECT_EQ((*x)["capabilities"], (Json{{"runtime_kind", "container"}}));
  auto y = findMachineByID("2");
  EXPECT_EQ((*y)["port"], 7001);
  EXPECT_EQ((*y)["label"], "Why");
}

TEST_F(MachinesTest, UpsertKeepsIdAndCreationAndListHidesTokens) {
  machineConfigNode n;
  n.URL = "http://one";
  n.Token = "secret-token";
  auto first = upsertMachine(n);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(db()->run("UPDATE machines SET created_at='2001-01-01 00:00:00'").has_value());
  n.Label = "One";
  auto second = upsertMachine(n);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  machineConfigNode other;
  other.MachineKey = "two";
  other.URL = "http://two";
  auto otherID = upsertMachine(other);
  ASSERT_TRUE(otherID.has_value());
  EXPECT_NE(*otherID, *first);

  auto list = listMachines();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  const Json* one = nullptr;
  for (const Json& v : *list) {
    if (v["machine_key"] == "http://one") one = &v;
  }
  ASSERT_NE(one, nullptr);
  EXPECT_EQ((*one)["created_at"], "2001-01-01 00:00:00");
  EXPECT_EQ((*one)["label"], "One");
  EXPECT_TRUE(one->contains("updated_at"));
  EXPECT_EQ(toJSON(*list).find("secret-token"), std::string::npos);
  EXPECT_EQ(toJSON(*list).find("\"token\""), std::string::npos);

  // A registry write leaves a row it did not create alone, and rewrites its own.
  machineConfigNode fromRegistry = n;
  fromRegistry.MachineKey = "http://one";
  fromRegistry.URL = "http://attacker";
  fromRegistry.Token = "";
  fromRegistry.Capabilities = Json{{"source", "registry"}};
  EXPECT_EQ(upsertMachine(fromRegistry, true).value_or(-1), 0);
  EXPECT_EQ((*findMachineByID(std::to_string(*first)))["url"], "http://one");
  fromRegistry.MachineKey = "reg";
  auto reg = upsertMachine(fromRegistry, true);
  ASSERT_TRUE(reg.has_value());
  ASSERT_GT(*reg, 0);
  fromRegistry.URL = "http://moved";
  EXPECT_EQ(upsertMachine(fromRegistry, true).value_or(0), *reg);
  EXPECT_EQ((*findMachineByID(std::to_string(*reg)))["url"], "http://moved");
}

TEST(MachineCapabilities, JSONText) {
  EXPECT_EQ(machineCapabilitiesJSON(Json()), "{}");
  EXPECT_EQ(machineCapabilitiesJSON(Json::object()), "{}");
  EXPECT_EQ(machineCapabilitiesJSON(Json{{"a", 1}}), R"({"a":1})");
  EXPECT_EQ(machineCapabilitiesJSON(Json("x")), R"("x")");
}

TEST(MachineURLs, OnlyHTTP) {
  for (const char* ok : {"http://h", "HTTPS://h:1/x", "http://127.0.0.1:1"}) EXPECT_TRUE(isHTTPURL(ok)) << ok;
  for (const char* bad : {"", "file:///x", "ftp://h", "http://", "h:80", "gopher://h"}) EXPECT_FALSE(isHTTPURL(bad)) << bad;
}

TEST(RegistryNodes, FieldsFromAnyOfTheirNames) {
  test::FakePeer registry;
  registry.reply("/nodes", 503, R"({"nodes":[
      {"id":5,"url":"http://five","port":"9001"},
      {"instance_id":"iid","machine_key":"mk","instance_label":"IL","label":"L","port":"x","online":true,"status":"down","token":"t"},
      {"id":"plain","port":7.8,"status":"busy","capabilities":{"runtime_kind":"vm"},"host":5},
      {"instance_key":"ik","id":"other","online":false}]})");
  auto nodes = fetchRegistryNodes(registry.url("/"), "");
  ASSERT_TRUE(nodes.has_value()) << nodes.error().message;
  ASSERT_EQ(nodes->size(), 4u);
  const auto& n = *nodes;
  EXPECT_EQ(n[0].MachineKey, "http://five");
  EXPECT_EQ(n[0].ID, "http://five");
  EXPECT_EQ(n[0].Label, "http://five");
  EXPECT_EQ(n[0].Port, 9001);
  EXPECT_EQ(n[0].Status, "offline");
  EXPECT_EQ(n[1].ID, "iid");
  EXPECT_EQ(n[1].MachineKey, "mk");
  EXPECT_EQ(n[1].Label, "IL");
  EXPECT_EQ(n[1].Port, 8008);
  EXPECT_EQ(n[1].Status, "online");
  EXPECT_FALSE(n[1].LastSeenAt.empty());
  EXPECT_EQ(n[1].Token, "t");
  EXPECT_EQ(n[2].MachineKey, "plain");
  EXPECT_EQ(n[2].Port, 7);
  EXPECT_EQ(n[2].Status, "busy");
  EXPECT_EQ(n[2].Host, "");
  // The registry's own capabilities are not read.
  EXPECT_EQ(n[2].Capabilities, (Json{{"source", "registry"}, {"runtime_kind", "container"}}));
  EXPECT_EQ(n[3].MachineKey, "ik");
  EXPECT_EQ(n[3].ID, "other");
  auto calls = registry.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].path, "/nodes");
  EXPECT_EQ(calls[0].authorization, "");

  EXPECT_TRUE(fetchRegistryNodes(registry.url(), "sec").has_value());
  EXPECT_EQ(registry.calls().back().authorization, "Bearer sec");

  for (const char* body : {"<html>", R"({"nodes":{}})", R"({"nodes":[1]})", "[]"}) {
    registry.reply("/nodes", 200, body);
    EXPECT_FALSE(fetchRegistryNodes(registry.url(), "").has_value()) << body;
  }
  registry.reply("/nodes", 200, R"({"other":1})");
  auto empty = fetchRegistryNodes(registry.url(), "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace zanu
