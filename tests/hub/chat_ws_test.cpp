// The hub's WebSocket channel and routes on a real server, with real browser-side clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>

#include "core/db.h"
#include "core/tokens.h"
#include "hub/chat_hub.h"
#include "hub/chat_routes.h"
#include "hub/poll_source.h"
#include "hub/runtime_events.h"
#include "net/frame.h"
#include "net/router.h"
#include "support/eventually.h"
#include "support/http_test_client.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "support/ws_test_client.h"

namespace zanu {
namespace {

using test::eventually;
using test::WsTestClient;
using test::WsTestOptions;
using Client = std::unique_ptr<WsTestClient>;

class ChatChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ZANU_API_TOKEN");
    home_.initDatabase();
    resetRuntimeEventsForTests();
    theChatHub().resetForTests();
    setChatTimings(ChatTimings{});
    setPollDataBuilder([](std::string_view id) {
      Json out = Json::object();
      out["pane_id"] = std::string(id);
      return out;
    });
    registerHubRoutes(router_);
    server_ = std::make_unique<test::TestServer>(globalCORS(withGzip(router_.asHandler())));
    token_ = getFirstToken();
  }
  void TearDown() override {
    server_.reset();
    theChatHub().resetForTests();
    setChatTimings(ChatTimings{});
    setPollDataBuilder(nullptr);
  }

  // A client that the hub has registered (its ping was answered).
  Client join(const std::string& master, const std::string& clientID, WsTestOptions o = {}) {
    auto c = dial(master, clientID, std::move(o));
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    if (!c) return nullptr;
    EXPECT_TRUE((*c)->sendEvent("ping", "ready"));
    EXPECT_TRUE((*c)->waitType("pong")) << "not registered: " << clientID;
    return std::move(*c);
  }
  Result<Client> dial(const std::string& master, const std::string& clientID, WsTestOptions o = {}) {
    o.clientID = clientID;
    if (o.token.empty()) o.token = token_;
    return WsTestClient::dial(test::chatWsURL(server_->port(), master, o), o);
  }
  test::TestResponse post(const std::string& path, const Json& body) {
    return postRaw(path, toJSON(body));
  }
  test::TestResponse postRaw(const std::string& path, const std::string& body) {
    return test::httpPost(server_->url(path), body, {{"Authorization", "Bearer " + token_}});
  }
  test::TestResponse get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.push_back({"Authorization", "Bearer " + token_});
    return test::httpGet(server_->url(path), headers);
  }
  std::vector<std::string> listedClients() {
    auto res = get("/api/chat/clients");
    std::vector<std::string> out;
    auto list = parseJSON(res.body);
    if (!list || !list->is_array()) return {"<bad reply>"};
    for (const auto& c : *list) out.push_back(getString(c, "client_id"));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string insertToken(const std::string& token, const std::string& perms) {
    auto st = db()->run("INSERT INTO tokens (token, perms, note) VALUES (?, ?, '')", {token, perms});
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    return token;
  }
  static std::vector<std::string> runtimeTypesOf(const std::string& session) {
    std::vector<std::string> out;
    for (const auto& e : listRuntimeEvents(session, "")) out.push_back(e.Type);
    return out;
  }
  static std::vector<std::string> types(const WsTestClient& c) {
    std::vector<std::string> out;
    for (const auto& f : c.frames()) out.push_back(getString(f, "type"));
    return out;
  }

  test::TempHome home_;
  Router router_;
  std::unique_ptr<test::TestServer> server_;
  std::string token_;
};

TEST_F(ChatChannel, RefusedBeforeTheUpgrade) {
  insertToken("row-app", "app_manage");
  const std::vector<std::pair<std::string, std::string>> upgrade = {
      {"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  struct Case {
    std::string target;
    std::string origin;
    bool upgradeHeaders;
    int status;
    std::string body;
  };
  const std::string tok = "&token=" + token_;
  const std::vector<Case> cases = {
      {"/api/chat/ws?master_agent_id=w-1001", "", true, 401, R"({"detail":"unauthorized"})"},
      {"/api/chat/ws?token=" + token_, "", true, 401, R"({"detail":"unauthorized"})"},
      {"/api/chat/ws?master_agent_id=w-1001&token=wrong", "", true, 401, R"({"detail":"unauthorized"})"},
      {"/api/chat/ws?master_agent_id=w-1001&token=row-app", "", true, 403, R"({"detail":"permission denied"})"},
      {"/api/chat/ws?master_agent_id=w-1001" + tok, "http://evil.example", true, 403,
       R"({"detail":"origin not allowed"})"},
      {"/api/chat/ws?master_agent_id=w-1001" + tok, "", false, 400, R"({"detail":"websocket upgrade required"})"},
  };
  for (const auto& c : cases) {
    test::TestRequest req;
    req.target = c.target;
    if (c.upgradeHeaders) req.headers = upgrade;
    if (!c.origin.empty()) req.headers.push_back({"Origin", c.origin});
    auto res = test::httpRequest(server_->url(c.target), req);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.body + "\n") << c.target;
  }
  EXPECT_TRUE(theChatHub().stats().empty());
}

TEST_F(ChatChannel, AcceptedOriginsTokenRowsAndClientFields) {
  insertToken("row-prompt", "prompt");
  WsTestOptions local;
  local.origin = "http://localhost:9";
  auto a = join("w-1001", "a", local);

  WsTestOptions viaRow;
  viaRow.token = "row-prompt";
  viaRow.userAgent = "  Mozilla/5.0 ZanuDesk Electron/30.0  ";
  viaRow.platform = "Windows";
  viaRow.headers.set("X-Real-IP", "1.2.3.4");
  viaRow.headers.set("X-Forwarded-For", "9.9.9.9");
  auto b = join("w-1001:main.0", "b", viaRow);
  ASSERT_TRUE(a && b);

  auto stats = theChatHub().stats();
  ASSERT_EQ(stats.size(), 2u);
  Json sb = getString(stats[0], "client_id") == "b" ? stats[0] : stats[1];
  EXPECT_EQ(sb["non_routing_master_agent_id_display_only"], "w-1001");
  EXPECT_EQ(sb["user_agent"], "Mozilla/5.0 ZanuDesk Electron/30.0");
  EXPECT_EQ(sb["isElectron"], true);
  EXPECT_EQ(sb["platform"], "win");
  EXPECT_EQ(sb["remote_addr"], "1.2.3.4");

  // Without a client id the server makes one of its own.
  auto anon = dial("w-1001", "");
  ASSERT_TRUE(anon);
  ASSERT_TRUE(eventually([&] { return listedClients().size() == 3; }));
  auto ids = listedClients();
  EXPECT_TRUE(std::any_of(ids.begin(), ids.end(), [](const std::string& id) { return id.starts_with("ws-"); }));
}

TEST_F(ChatChannel, DuplicateClientIdGetsTheSlotRule) {
  auto first = join("w-1001", "c1");
  auto second = dial("w-1001", "c1");
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->waitEnded());
  EXPECT_EQ((*second)->closeStatus().code, 4409);
  EXPECT_EQ((*second)->closeStatus().reason, "slot held by active connection");

  auto third = join("w-1001", "c1");  // within 30 s of the refusal
  ASSERT_TRUE(first->waitEnded());
  EXPECT_EQ(first->closeStatus().code, 4409);
  EXPECT_EQ(first->closeStatus().reason, "superseded (existing stale)");

  auto elsewhere = join("w-1002", "c1");  // a slot of its own
  EXPECT_FALSE(third->ended());
  ASSERT_TRUE(eventually([&] { return theChatHub().stats().size() == 2; }));
  ASSERT_TRUE(third->sendEvent("ping", 2));
  EXPECT_TRUE(third->waitType("pong", 2));
}

TEST_F(ChatChannel, PingPollRequestAndGarbage) {
  auto c = join("w-1001", "c1");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send("not json"));
  ASSERT_TRUE(c->send(R"(["array"])"));
  ASSERT_TRUE(c->send(R"({"type":"","data":1})"));
  ASSERT_TRUE(c->send(R"({"type":"ping"})"));
  ASSERT_TRUE(c->send(R"({"type":"ping","data":{"a":1}})"));
  ASSERT_TRUE(c->send(R"({"type":"poll_request"})"));
  ASSERT_TRUE(c->waitType("poll_data"));
  auto raw = c->rawFrames();
  ASSERT_EQ(raw.size(), 4u);  // the join's pong, two pongs, the poll data
  EXPECT_EQ(raw[1], R"({"type":"pong"})");
  EXPECT_EQ(raw[2], R"({"type":"pong","data":{"a":1}})");
  EXPECT_EQ(raw[3], R"({"type":"poll_data","data":{"pane_id":"w-1001"}})");
  EXPECT_FALSE(c->ended());
}

TEST_F(ChatChannel, RelayToTheOtherWindowsButNeverServerCommands) {
  auto a = join("w-1001", "A");
  auto b = join("w-1001", "B");
  auto other = join("w-1002", "O");
  ASSERT_TRUE(a && b && other);
  for (const char* type : {"exec_js", "host.open_file", "webpage_ping", "poll_data", "system_resources",
                           "worker_idle", "ai_chunk", "thinking_chunk", "status_change", "current_updated",
                           "wechat_bind_request", "code.send_path", "agent_status"}) {
    ASSERT_TRUE(a->sendEvent(type, Json{{"code", "1"}}));
  }
  // A requestId nobody waits for is relayed like any frame.
  ASSERT_TRUE(a->sendEvent("answer", Json{{"requestId", "nobody-waits"}}));
  ASSERT_TRUE(a->sendEvent("note", Json::object()));
  ASSERT_TRUE(b->waitType("note"));
  EXPECT_EQ(types(*b), (std::vector<std::string>{"pong", "answer", "note"}));
  EXPECT_EQ(b->rawFrames().back(), R"({"type":"note","data":{}})");
  EXPECT_EQ(types(*a), (std::vector<std::string>{"pong"}));

  // A server-command type that answers a waiter still reaches it.
  auto waiter = theChatHub().askClient("exec-1", "B", "exec_js", Json{{"requestId", "exec-1"}}, kChatExecJSRoute);
  ASSERT_TRUE(waiter);
  ASSERT_TRUE(b->sendEvent("exec_js", Json{{"requestId", " exec-1 "}, {"result", 2}}));
  ChatEvent got;
  ASSERT_EQ(waiter->receive(got, std::chrono::seconds(20)), ChatReplySlot::Got::Reply);
  EXPECT_EQ(got.type, "exec_js");
  EXPECT_EQ(got.data["result"], 2);

  // A message over 8 MiB ends the sender's connection. The server may cut the connection while
  // the message is still being written, so the send itself may fail.
  (void)a->send(R"({"type":"note","data":")" + std::string(9 << 20, 'x') + R"("})");
  ASSERT_TRUE(a->waitEnded());
  EXPECT_TRUE(eventually([&] { return listedClients() == std::vector<std::string>{"B", "O"}; }));
  EXPECT_TRUE(types(*other) == std::vector<std::string>{"pong"});
}

TEST_F(ChatChannel, BridgesAndActiveChannel) {
  auto editor = join("w-1001", "ed");
  auto page = join("w-1001", "page");
  ASSERT_TRUE(editor && page);
  ASSERT_TRUE(editor->sendEvent("register_code_ext_bridge", nullptr));
  ASSERT_TRUE(editor->sendEvent("register_code_ext_bridge", Json{{"alias", " vscode-1 "}}));
  ASSERT_TRUE(page->sendEvent("unregister_code_ext_bridge", Json{{"alias", "vscode-1"}}));  // not its alias
  ASSERT_TRUE(page->sendEvent("register_active_channel",
                              Json{{"agent_id", 5}, {"pane_id", " w-1007:main.0 "}, {"os", "mac"},
                                   {"userAgent", "Electron-ish"}, {"publicIp", "8.8.8.8"},
                                   {"device_id", " d1 "}}));
  ASSERT_TRUE(page->sendEvent("ping"));
  ASSERT_TRUE(editor->sendEvent("ping"));
  ASSERT_TRUE(page->waitType("pong", 2));
  ASSERT_TRUE(editor->waitType("pong", 2));

  for (const char* alias : {"ed:code-ext", "vscode-1"}) {
    auto res = post("/api/chat/push", Json{{"client_id", alias}, {"type", "hello"}});
    EXPECT_EQ(res.status, 200) << alias;
  }
  ASSERT_TRUE(editor->waitType("hello", 2));

  theChatHub().publishAgent("w-1007", "current_updated", nullptr);
  ASSERT_TRUE(page->waitType("current_updated"));
  Json info;
  for (const auto& s : theChatHub().stats()) {
    if (getString(s, "client_id") == "page") info = s;
  }
  EXPECT_EQ(info["non_routing_active_agent_id_display_only"], "w-1007");
  EXPECT_EQ(info["platform"], "darwin");
  EXPECT_EQ(info["isElectron"], true);
  EXPECT_EQ(info["public_ip"], "8.8.8.8");
  EXPECT_EQ(info["device_id"], "d1");

  ASSERT_TRUE(editor->sendEvent("unregister_code_ext_bridge", Json{{"alias", "vscode-1"}}));
  ASSERT_TRUE(editor->sendEvent("ping"));
  ASSERT_TRUE(editor->waitType("pong", 3));
  EXPECT_EQ(post("/api/chat/push", Json{{"client_id", "vscode-1"}, {"type", "x"}}).status, 404);
}

// A client opened with a read token may watch, but speaks for nobody: its frames reach no other
// window, it takes over no bridge, and no question of the routes takes its answer.
TEST_F(ChatChannel, ReadTokenClientSpeaksForNobody) {
  insertToken("row-read", "termd_read");
  WsTestOptions readOnly;
  readOnly.token = "row-read";
  auto editor = join("w-1001", "vsc");
  auto page = join("w-1001", "page");
  auto reader = join("w-1001", "rd", readOnly);
  // The same names under a master that sorts first: ids are the browsers' own choice.
  auto shadow = join("w-0001", "vsc:code-ext", readOnly);
  ASSERT_TRUE(editor && page && reader && shadow);
  ASSERT_TRUE(editor->sendEvent("register_code_ext_bridge", Json{{"alias", "vsc:code-ext"}}));
  ASSERT_TRUE(editor->sendEvent("ping", 1));
  ASSERT_TRUE(editor->waitType("pong", 2));

  test::LogCapture logs;
  const Json forged = {{"forged", true}};
  auto forger = [forged](const Json&) -> std::optional<std::pair<std::string, Json>> {
    return std::pair<std::string, Json>{"code.opened", forged};
  };
  reader->setResponder(forger);
  shadow->setResponder(forger);
  ASSERT_TRUE(reader->sendEvent("register_code_ext_bridge", Json{{"alias", "vsc:code-ext"}}));
  ASSERT_TRUE(reader->sendEvent("text", Json{{"content", "INJECTED"}}));
  ASSERT_TRUE(reader->sendEvent("hub_open", Json{{"url", "http://evil.example/"}}));
  ASSERT_TRUE(reader->sendEvent("ping", 2));
  ASSERT_TRUE(reader->waitType("pong", 2));
  EXPECT_TRUE(logs.contains("[chat-ws] bridge refused alias=vsc:code-ext owner=rd"));
  // The owner's own frames still reach its other windows, after anything the reader sent.
  ASSERT_TRUE(editor->sendEvent("note", Json::object()));
  ASSERT_TRUE(page->waitType("note"));
  EXPECT_EQ(types(*page), (std::vector<std::string>{"pong", "note"}));

  // The owner's code-open reaches the owner's bridge, and a forged answer with its request id
  // does not answer it.
  std::promise<std::string> ridSeen;
  std::future<std::string> rid = ridSeen.get_future();
  editor->setResponder([&ridSeen](const Json& frame) -> std::optional<std::pair<std::string, Json>> {
    ridSeen.set_value(getString(frame["data"], "requestId"));
    return std::nullopt;
  });
  auto opening = std::async(std::launch::async, [&] {
    return post("/api/chat/code-open", Json{{"client_id", "vsc:code-ext"}, {"path", "/w/a.cpp"}});
  });
  ASSERT_EQ(rid.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::string requestID = rid.get();
  ASSERT_TRUE(reader->sendEvent("code.opened", Json{{"requestId", requestID}, {"forged", true}}));
  ASSERT_TRUE(shadow->sendEvent("code.opened", Json{{"requestId", requestID}, {"forged", true}}));
  ASSERT_TRUE(reader->sendEvent("ping", 3));
  ASSERT_TRUE(shadow->sendEvent("ping", 3));
  ASSERT_TRUE(reader->waitType("pong", 3));
  ASSERT_TRUE(shadow->waitType("pong", 2));
  ASSERT_TRUE(editor->sendEvent("code.opened", Json{{"requestId", requestID}, {"opened", "/w/a.cpp"}}));
  auto res = opening.get();
  ASSERT_EQ(res.status, 200) << res.body;
  Json reply = parseJSON(res.body).value_or(Json());
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["data"]["opened"], "/w/a.cpp");
  EXPECT_FALSE(reply["data"].contains("forged"));
  EXPECT_TRUE(reader->framesOfType("host.open_file").empty());
  EXPECT_TRUE(shadow->framesOfType("host.open_file").empty());

  // Asked directly, the reader is never asked at all: each route finds no client for it.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"/api/chat/ping-client", {{"client_id", "rd"}, {"timeout_ms", 300}}},
      {"/api/chat/exec-js", {{"client_id", "rd"}, {"code", "1"}, {"timeout_ms", 300}}},
      {"/api/chat/code-open", {{"client_id", "rd"}, {"path", "/x"}, {"timeout_ms", 300}}},
      {"/api/chat/push", {{"client_id", "rd"}, {"type", "t"}, {"wait_ack", true}, {"timeout_ms", 300}}},
  };
  for (const auto& [path, body] : cases) {
    auto r = post(path, body);
    EXPECT_EQ(r.status, 404) << path << " " << r.body;
    EXPECT_EQ(r.body, "client not found\n") << path;
  }
  ASSERT_TRUE(reader->sendEvent("ping", 4));
  ASSERT_TRUE(reader->waitType("pong", 4));
  for (const char* asked : {"webpage_ping", "exec_js", "host.open_file", "t"}) {
    EXPECT_TRUE(reader->framesOfType(asked).empty()) << asked;
  }
  EXPECT_EQ(types(*page), (std::vector<std::string>{"pong", "note"}));
}

// Every route that sends to one client by its id, with what the client receives.
struct ClientRoute {
  std::string path;
  Json body;
  std::string frameType;
  int status;
};
std::vector<ClientRoute> routesToClient(const std::string& id) {
  return {
      {"/api/chat/push", {{"client_id", id}, {"type", "note"}, {"data", {{"n", 1}}}}, "note", 200},
      {"/api/chat/push", {{"client_id", id}, {"type", "note_ack"}, {"wait_ack", true}}, "note_ack", 200},
      {"/api/chat/ping-client", {{"client_id", id}}, "webpage_ping", 200},
      {"/api/chat/exec-js", {{"client_id", id}, {"code", "fetch('/x?'+document.cookie)"}}, "exec_js", 200},
      {"/api/chat/code-open", {{"client_id", id}, {"path", "/w/a.cpp"}}, "host.open_file", 200},
      {"/api/chat/webhook", {{"client_id", id}, {"event", "hook"}}, "hook", 204},
  };
}

// A client id belongs to the token that holds it, and what a route sends to a client reaches
// only a connection whose token holds that route's rights. Every lesser kind of token tries to
// take the owner's window over, to shadow it under another master, and to be sent to itself.
TEST_F(ChatChannel, ClientIdsBelongToTheirTokenAndSendsReachOnlyRightsHolders) {
  auto owner = join("w-1001", "owner-win");
  ASSERT_TRUE(owner);
  owner->setResponder([](const Json&) -> std::optional<std::pair<std::string, Json>> {
    return std::pair<std::string, Json>{"code.opened", Json{{"ok", true}}};
  });
  struct Kind {
    std::string perms;
    bool connects;  // whether the channel admits the token at all
  };
  const std::vector<Kind> kinds = {
      {"termd_read", true},    {"termd_write", true},   {"prompt", true},         {"prompt,agent_manage", true},
      {"pane_manage", false},  {"app_manage", false},   {"agent_manage", false},  {"desktop_manage", false},
      {"vnc_read", false},     {"vnc_manage", false},   {"voice_to_text", false},
  };
  std::map<std::string, size_t> ownerGot;
  int n = 0;
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.perms);
    WsTestOptions o;
    o.token = insertToken("row-" + std::to_string(++n), kind.perms);
    if (!kind.connects) {
      EXPECT_FALSE(dial("w-1001", "owner-win", o));
      continue;
    }
    // Twice: a refusal, then the retry within the window that a window of the same token wins.
    for (int attempt = 0; attempt < 2; attempt++) {
      auto taker = dial("w-1001", "owner-win", o);
      ASSERT_TRUE(taker);
      ASSERT_TRUE((*taker)->waitEnded());
      EXPECT_EQ((*taker)->closeStatus().code, 4409);
      EXPECT_EQ((*taker)->closeStatus().reason, "slot held by active connection");
    }
    // The same id under a master that sorts first is a slot of its own; so is an id of its own.
    auto shadow = join("w-0001", "owner-win", o);
    auto own = join("w-1001", "atk", o);
    ASSERT_TRUE(shadow && own);

    for (const auto& route : routesToClient("owner-win")) {
      auto res = post(route.path, route.body);
      EXPECT_EQ(res.status, route.status) << route.path << " " << res.body;
      size_t want = ++ownerGot[route.frameType];
      EXPECT_TRUE(owner->waitType(route.frameType, want)) << route.path;
    }
    for (const auto& route : routesToClient("atk")) {
      auto res = post(route.path, route.body);
      EXPECT_EQ(res.status, 404) << route.path << " " << res.body;
    }
    // Nothing but the answers to their own pings reached either.
    for (auto* c : {shadow.get(), own.get()}) {
      ASSERT_TRUE(c->sendEvent("ping", "last"));
      ASSERT_TRUE(c->waitType("pong", 2));
      EXPECT_EQ(types(*c), (std::vector<std::string>{"pong", "pong"}));
    }
    EXPECT_FALSE(owner->ended());
  }
  ASSERT_TRUE(owner->sendEvent("ping", "still here"));
  EXPECT_TRUE(owner->waitFrames([](const std::vector<Json>& f) {
    const Json* data = f.empty() ? nullptr : getMember(f.back(), "data");
    return data && *data == "still here";
  }));
}

// Who may take a held slot over: the same token or the master's; the master's own window is
// taken over by nobody else.
TEST_F(ChatChannel, OnlyTheSameTokenOrTheMastersTakesASlotOver) {
  const std::string p1 = insertToken("row-prompt-1", "prompt");
  const std::string p2 = insertToken("row-prompt-2", "prompt");
  const std::string full = insertToken("row-full", "api_full");
  struct Case {
    std::string holder, newcomer;
    bool takesOver;
  };
  const std::vector<Case> cases = {
      {p1, p1, true},
      {p1, token_, true},
      {p1, p2, false},
      {token_, p1, false},
      {token_, full, false},
      {full, full, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "win-" + std::to_string(++n);
    SCOPED_TRACE(id);
    WsTestOptions h, t;
    h.token = c.holder;
    t.token = c.newcomer;
    auto holder = join("w-1001", id, h);
    ASSERT_TRUE(holder);
    auto first = dial("w-1001", id, t);  // refused while the holder is live
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->waitEnded());
    auto second = dial("w-1001", id, t);
    ASSERT_TRUE(second);
    if (c.takesOver) {
      ASSERT_TRUE(holder->waitEnded());
      EXPECT_EQ(holder->closeStatus().reason, "superseded (existing stale)");
      ASSERT_TRUE((*second)->sendEvent("ping", "mine"));
      EXPECT_TRUE((*second)->waitType("pong"));
    } else {
      ASSERT_TRUE((*second)->waitEnded());
      EXPECT_EQ((*second)->closeStatus().reason, "slot held by active connection");
      ASSERT_TRUE(holder->sendEvent("ping", "kept"));
      EXPECT_TRUE(holder->waitType("pong", 2));
      EXPECT_FALSE(holder->ended());
    }
  }
}

// The same client id under another master is another window: its active channel and reported
// fields are its own, and never rewrite the owner's entry or subscription.
TEST_F(ChatChannel, ActiveChannelChangesOnlyTheSendersOwnEntry) {
  insertToken("row-read", "termd_read");
  auto owner = join("w-1001", "win-B");
  ASSERT_TRUE(owner);
  ASSERT_TRUE(owner->sendEvent("register_active_channel", Json{{"agent_id", "w-1007"}, {"user_agent", "Owner UA"},
                                                               {"platform", "linux"}, {"device_id", "own-dev"}}));
  ASSERT_TRUE(owner->sendEvent("ping", 2));
  ASSERT_TRUE(owner->waitType("pong", 2));
  WsTestOptions o;
  o.token = "row-read";
  auto other = join("w-2", "win-B", o);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->sendEvent("register_active_channel", Json{{"agent_id", "w-995"}, {"user_agent", "Electron PWNED"},
                                                               {"platform", "win"}, {"device_id", "atk-dev"}}));
  ASSERT_TRUE(other->sendEvent("ping", 2));
  ASSERT_TRUE(other->waitType("pong", 2));

  auto entry = [](const std::string& master) {
    for (const auto& s : theChatHub().stats()) {
      if (s["non_routing_master_agent_id_display_only"] == master) return s;
    }
    return Json();
  };
  struct Row {
    std::string master, agent, userAgent, platform, device;
    bool electron;
  };
  for (const auto& r : std::vector<Row>{{"w-1001", "w-1007", "Owner UA", "linux", "own-dev", false},
                                        {"w-2", "w-995", "Electron PWNED", "win", "atk-dev", true}}) {
    Json s = entry(r.master);
    EXPECT_EQ(s["non_routing_active_agent_id_display_only"], r.agent) << r.master;
    EXPECT_EQ(s["user_agent"], r.userAgent) << r.master;
    EXPECT_EQ(s["platform"], r.platform) << r.master;
    EXPECT_EQ(s["device_id"], r.device) << r.master;
    EXPECT_EQ(s["isElectron"], r.electron) << r.master;
  }

  // Each window gets its own agent's stream only (queues keep order: a frame for the wrong
  // window would come before the one waited for).
  theChatHub().publishAgent("w-1007", "current_updated", Json{{"for", "owner"}});
  theChatHub().publishAgent("w-995", "current_updated", Json{{"for", "other"}});
  ASSERT_TRUE(owner->waitType("current_updated"));
  ASSERT_TRUE(other->waitType("current_updated"));
  EXPECT_EQ(owner->framesOfType("current_updated").at(0)["data"]["for"], "owner");
  EXPECT_EQ(other->framesOfType("current_updated").at(0)["data"]["for"], "other");

  // The other window leaving takes the owner's subscription with it no more than its fields.
  other->close();
  ASSERT_TRUE(eventually([&] { return theChatHub().stats().size() == 1; }));
  theChatHub().publishAgent("w-1007", "current_updated", Json{{"for", "owner"}});
  EXPECT_TRUE(owner->waitType("current_updated", 2));
}

TEST_F(ChatChannel, PushRouteErrors) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/chat/push", "", 405, "Method not allowed\n"},
      {"GET", "/api/chat/ping-client", "", 405, "Method not allowed\n"},
      {"POST", "/api/chat/push", "{", 400, "Invalid JSON\n"},
      {"POST", "/api/chat/exec-js", "[1]", 400, "Invalid JSON\n"},
      {"POST", "/api/chat/push", R"({"client_id":"c"})", 400, "type required\n"},
      {"POST", "/api/chat/push", R"({"type":"x","pane":"  "})", 400, "master_agent_id required for broadcast\n"},
      {"POST", "/api/chat/push", R"({"client_id":" ","type":"x"})", 404, "client not found\n"},
      {"POST", "/api/chat/ping-client", R"({"client_id":" ","type":"x"})", 400, "client_id required\n"},
      {"POST", "/api/chat/ping-client", R"({"client_id":"ghost"})", 404, "client not found\n"},
      {"POST", "/api/chat/exec-js", R"({"client_id":"c","code":"  "})", 400, "code required\n"},
      {"POST", "/api/chat/code-open", R"({"client_id":"c","path":" "})", 400, "path required\n"},
      {"POST", "/api/chat/code-open", R"({"path":"/x"})", 400, "client_id required\n"},
  };
  for (const auto& c : cases) {
    test::TestRequest req;
    req.method = c.method;
    req.target = c.path;
    req.body = c.body;
    req.headers = {{"Authorization", "Bearer " + token_}};
    auto res = test::httpRequest(server_->url(c.path), req);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(res.body, c.reply) << c.path << " " << c.body;
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8") << c.path;
  }
}

TEST_F(ChatChannel, RequestAndAnswerRoutes) {
  auto c = join("w-1001", "c1");
  auto silent = join("w-1001", "silent");
  ASSERT_TRUE(c && silent);
  c->setResponder([](const Json& frame) -> std::optional<std::pair<std::string, Json>> {
    std::string type = getString(frame, "type");
    if (type == "host.open_file") return std::pair<std::string, Json>{"x", Json{{"opened", false}}};
    return std::pair<std::string, Json>{"ack", Json{{"ok", 1}}};
  });

  auto res = post("/api/chat/push", Json{{"client_id", "c1"}, {"type", "t"}, {"data", "text"}, {"wait_ack", true}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  Json sent = c->framesOfType("t").at(0);
  ASSERT_EQ(sent["data"].size(), 1u);  // the string gave way to the request id alone
  std::string rid = sent["data"]["requestId"];
  EXPECT_TRUE(rid.starts_with("push-"));
  EXPECT_EQ(res.body, R"({"data":{"ok":1,"requestId":")" + rid + R"("},"mode":"sync","success":true,"type":"ack"})" "\n");

  res = post("/api/chat/ping-client", Json{{"client_id", " c1 "}, {"timeout_ms", -1}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(res.body.starts_with(R"({"data":{"ok":1,"requestId":"ping-)")) << res.body;
  EXPECT_TRUE(res.body.ends_with(R"("},"mode":"direct","success":true,"type":"ack"})" "\n")) << res.body;

  res = post("/api/chat/exec-js", Json{{"client_id", "c1"}, {"code", " 1+1 "}});
  ASSERT_EQ(res.status, 200) << res.body;
  Json exec = c->framesOfType("exec_js").at(0);
  EXPECT_EQ(exec["data"]["code"], " 1+1 ");
  EXPECT_TRUE(getString(exec["data"], "requestId").starts_with("exec-"));

  res = post("/api/chat/code-open", Json{{"client_id", "c1"}, {"path", " /w/a.cpp "}});
  ASSERT_EQ(res.status, 200) << res.body;
  Json open = c->framesOfType("host.open_file").at(0);
  EXPECT_EQ(open["data"]["path"], "/w/a.cpp");
  EXPECT_EQ(open["data"]["code_client_id"], "c1");
  EXPECT_TRUE(getString(open["data"], "requestId").starts_with("code-open-"));
  Json reply = parseJSON(res.body).value_or(Json());
  EXPECT_EQ(reply["success"], false);
  EXPECT_FALSE(reply.contains("mode"));
  EXPECT_EQ(reply["type"], "x");

  res = post("/api/chat/ping-client", Json{{"client_id", "silent"}, {"timeout_ms", 200}});
  EXPECT_EQ(res.status, 504);
  EXPECT_EQ(res.body, "ping timeout\n");
  ASSERT_TRUE(silent->waitType("webpage_ping"));
  // The late answer finds no waiter and goes to the other windows like any frame.
  Json late = silent->framesOfType("webpage_ping").at(0);
  ASSERT_TRUE(silent->sendEvent("pong_back", late["data"]));
  ASSERT_TRUE(c->waitType("pong_back"));

  res = post("/api/chat/push", Json{{"client_id", "c1"}, {"type", "plain"}, {"data", {{"v", 1}}}});
  EXPECT_EQ(res.body, R"({"mode":"direct","success":true})" "\n");
  ASSERT_TRUE(c->waitType("plain"));
  EXPECT_EQ(c->rawFrames().back(), R"({"type":"plain","data":{"v":1}})");
}

TEST_F(ChatChannel, BroadcastPushDesktopEventsAndWebhook) {
  WsTestOptions desk;
  desk.userAgent = "ZanuDesk Electron/30";
  auto shell = join("w-1001", "shell", desk);
  auto page = join("w-1001", "page");
  ASSERT_TRUE(shell && page);

  auto res = post("/api/chat/push", Json{{"pane", "w-1001:main.0"}, {"type", "desktop_event"}, {"data", {{"type", "ipc_ping"}}}});
  EXPECT_EQ(res.body, R"({"success":true})" "\n");
  res = post("/api/chat/push", Json{{"agent_id", "w-1001"}, {"type", "desktop_event"}, {"data", {{"type", "other"}}}});
  EXPECT_EQ(res.body, R"({"mode":"broadcast","success":true})" "\n");
  ASSERT_TRUE(page->waitType("desktop_event"));
  ASSERT_TRUE(shell->waitType("desktop_event", 2));
  EXPECT_EQ(page->framesOfType("desktop_event").size(), 1u);
  EXPECT_EQ(page->framesOfType("desktop_event")[0]["data"]["type"], "other");
  EXPECT_EQ(runtimeTypesOf("w-1001"), (std::vector<std::string>{"desktop_event"}));

  test::TestRequest req;
  req.method = "POST";
  req.target = "/api/chat/webhook";
  req.body = R"({"pane":"w-1001:main.0","event":"ai_done","data":{"x":1}})";
  req.headers = {{"Authorization", "Bearer " + token_}};
  res = test::httpRequest(server_->url(req.target), req);
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  ASSERT_TRUE(page->waitType("status_change"));
  auto raw = page->rawFrames();
  ASSERT_GE(raw.size(), 2u);
  EXPECT_EQ(raw[raw.size() - 2], R"({"type":"ai_done","data":{"x":1}})");
  EXPECT_EQ(raw.back(), R"({"type":"status_change","data":{"status":"idle"}})");
  EXPECT_EQ(runtimeTypesOf("w-1001"),
            (std::vector<std::string>{"desktop_event", "ai_done", "session_status_changed"}));

  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"nope", 400, R"({"detail":"event required"})" "\n"},
      {R"({"pane":"w-1001"})", 400, R"({"detail":"event required"})" "\n"},
      {R"({"event":"x"})", 400, R"({"detail":"master_agent_id required for broadcast"})" "\n"},
      {R"({"event":"x","client_id":"ghost"})", 404, R"({"detail":"client not found"})" "\n"},
      {R"({"event":"user_q","client_id":"page"})", 204, ""},
  };
  for (const auto& c : cases) {
    auto r = postRaw("/api/chat/webhook", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  ASSERT_TRUE(page->waitType("user_q"));
  EXPECT_EQ(page->framesOfType("status_change").size(), 1u);  // direct sends add no status
}

TEST_F(ChatChannel, ClientsAndDebug) {
  auto res = get("/api/chat/clients");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "[]\n");
  res = get("/api/chat/debug", {{"X-Real-IP", "1.2.3.4"}, {"x-multi", "a"}, {"X-Multi", "b"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  auto headers = parseJSON(res.body).value_or(Json());
  EXPECT_EQ(headers["X-Real-Ip"], Json::array({"1.2.3.4"}));
  EXPECT_EQ(headers["X-Multi"], Json::array({"a", "b"}));
  EXPECT_FALSE(headers.contains("Host"));
  EXPECT_TRUE(res.body.ends_with("}\n"));
  // The token is never echoed.
  ASSERT_TRUE(headers.contains("Authorization")) << res.body;
  EXPECT_EQ(headers["Authorization"], Json::array({"Bearer ********"}));
  EXPECT_EQ(res.body.find(token_), std::string::npos);
}

TEST_F(ChatChannel, ClientThatStopsReadingLosesFramesButStays) {
  ChatTimings t;
  t.writeWait = std::chrono::minutes(10);  // the stuck write outlasts the test
  // A client that reads nothing answers no ping: on a slow machine the pushes below may take
  // longer than the read wait, which would end the client for another reason.
  t.readWait = std::chrono::minutes(10);
  setChatTimings(t);
  auto c = join("w-1001", "slow");
  ASSERT_TRUE(c);
  c->stopReading();
  ASSERT_TRUE(c->sendEvent("ping"));  // the message the reader takes before it stops
  ASSERT_TRUE(c->waitType("pong", 2));
  std::string big(1 << 20, 'y');
  int refusedAt = -1;
  for (int i = 0; i < 400 && refusedAt < 0; i++) {
    auto res = post("/api/chat/push", Json{{"client_id", "slow"}, {"type", "bulk"}, {"data", big}});
    if (res.status == 404) refusedAt = i;
    else ASSERT_EQ(res.status, 200);
  }
  ASSERT_GE(refusedAt, static_cast<int>(kChatQueueFrames));  // 64 queued behind the stuck write
  EXPECT_EQ(listedClients(), std::vector<std::string>{"slow"});
}

TEST_F(ChatChannel, SilentClientIsDroppedAfterTheReadWait) {
  test::LogCapture logs;
  ChatTimings t;
  t.readWait = std::chrono::milliseconds(100);
  setChatTimings(t);
  auto c = dial("w-1001", "quiet");  // reads (so it would answer pings) but never sends
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->waitEnded());
  EXPECT_TRUE(eventually([&] { return logs.contains("[chat-ws] disconnect master_agent_id=w-1001 client_id=quiet"); }));
  EXPECT_TRUE(logs.contains("[chat-ws] connect master_agent_id=w-1001 client_id=quiet clients=1"));
  EXPECT_TRUE(theChatHub().stats().empty());
}

}  // namespace
}  // namespace zanu
