#include "workspace/machines.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/db.h"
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

}  // namespace
}  // namespace zanu
