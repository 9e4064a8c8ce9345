// The hub alone: clients without connections, so every frame stays in its queue.
#include "hub/chat_hub.h"

#include <gtest/gtest.h>

#include <thread>

#include "hub/poll_source.h"
#include "hub/runtime_events.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

using test::eventually;

class ChatHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    resetRuntimeEventsForTests();
    hub().resetForTests();
    setChatTimings(ChatTimings{});
  }
  void TearDown() override {
    hub().resetForTests();
    setChatTimings(ChatTimings{});
    setPollDataBuilder(nullptr);
  }

  static chatHub& hub() { return theChatHub(); }
  // A client opened with the master token's rights unless told otherwise.
  static std::shared_ptr<chatClient> client(const std::string& master, const std::string& id,
                                            std::vector<std::string> perms = {"api_full"}) {
    auto c = std::make_shared<chatClient>(nullptr, master, id);
    c->perms = std::move(perms);
    return c;
  }
  static std::shared_ptr<chatClient> joined(const std::string& master, const std::string& id,
                                            std::vector<std::string> perms = {"api_full"}) {
    auto c = client(master, id, std::move(perms));
    EXPECT_TRUE(hub().registerClient(c));
    return c;
  }
  // Every frame waiting in the client's queue, taken out.
  static std::vector<Json> drain(chatClient& c) {
    std::vector<Json> out;
    ChatFrame f;
    while (c.send.take(f, std::chrono::steady_clock::now()) == ChatFrameQueue::Took::Frame) {
      out.push_back(parseJSON(*f).value_or(Json("<bad>")));
    }
    return out;
  }
  static std::vector<std::string> types(const std::vector<Json>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(getString(f, "type"));
    return out;
  }
  // Whether the queue is closed (a closed queue refuses every frame).
  static bool closed(chatClient& c) {
    return c.send.size() < kChatQueueFrames && !c.send.put(std::make_shared<const std::string>("x"));
  }
  static std::vector<std::string> runtimeTypes(const std::string& session) {
    std::vector<std::string> out;
    for (const auto& e : listRuntimeEvents(session, "")) out.push_back(e.Type);
    return out;
  }
  static std::vector<std::string> listedIDs() {
    std::vector<std::string> out;
    for (const auto& s : hub().stats()) out.push_back(getString(s, "non_routing_master_agent_id_display_only") + "/" + getString(s, "client_id"));
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempHome home_;
};

TEST(ChatNormalisers, Table) {
  struct Case {
    std::string in, agent, platform;
  };
  const std::vector<Case> cases = {
      {" w-1001:main.0 ", "w-1001", ""},
      {"w-1001", "w-1001", ""},
      {"w-1001:1.0", "w-1001:1.0", ""},
      {"   ", "", ""},
      {"Mac", "Mac", "darwin"},
      {" osx ", "osx", "darwin"},
      {"MacOS", "MacOS", "darwin"},
      {"darwin", "darwin", "darwin"},
      {"WINDOWS", "WINDOWS", "win"},
      {"win", "win", "win"},
      {"Linux", "Linux", "linux"},
      {"freebsd", "freebsd", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeChatAgentValue(c.in), c.agent) << c.in;
    EXPECT_EQ(normalizeChatClientPlatform(c.in), c.platform) << c.in;
  }
  EXPECT_TRUE(isElectronUserAgent("Mozilla/5.0 zanu-desktop Electron/28.1"));
  EXPECT_FALSE(isElectronUserAgent("Mozilla/5.0 Chrome/120"));
  EXPECT_FALSE(isElectronUserAgent(""));

  Request r;
  r.rawQuery = "master_agent_id=%20&agent_id=&pane=w-1003:main.0";
  EXPECT_EQ(normalizeChatAgentID(r), "w-1003");
  r.rawQuery = "agent_id=w-1002&pane=w-1003";
  EXPECT_EQ(normalizeChatAgentID(r), "w-1002");

  std::string a = newChatTimeID("ws-"), b = newChatTimeID("ws-");
  EXPECT_TRUE(a.starts_with("ws-"));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz", 3), std::string::npos);
}

TEST_F(ChatHubTest, LiveHolderRefusesOnceThenTheRetryWins) {
  test::LogCapture logs;
  auto first = joined("w-1001", "c1");
  auto second = client("w-1001", "c1");
  EXPECT_FALSE(hub().registerClient(second));
  EXPECT_TRUE(logs.contains("[chat-ws] reject (slot held) master_agent_id=w-1001 client_id=c1 existing_idle="));
  EXPECT_FALSE(closed(*first));

  auto third = client("w-1001", "c1");
  EXPECT_TRUE(hub().registerClient(third));
  EXPECT_TRUE(logs.contains("[chat-ws] supersede (persistent reconnect) master_agent_id=w-1001 client_id=c1"));
  EXPECT_TRUE(logs.contains("[chat-ws] supersede master_agent_id=w-1001 client_id=c1"));
  EXPECT_TRUE(closed(*first));
  EXPECT_EQ(listedIDs(), (std::vector<std::string>{"w-1001/c1"}));

  // The successful registration cleared the refusal: a live holder refuses again.
  auto fourth = client("w-1001", "c1");
  EXPECT_FALSE(hub().registerClient(fourth));
  EXPECT_FALSE(closed(*third));

  // Another master agent id is another slot.
  auto other = client("w-1002", "c1");
  EXPECT_TRUE(hub().registerClient(other));
  EXPECT_EQ(listedIDs(), (std::vector<std::string>{"w-1001/c1", "w-1002/c1"}));
}

TEST_F(ChatHubTest, RefusalOlderThanTheWindowRefusesAgain) {
  ChatTimings t;
  t.rejectWindow = std::chrono::milliseconds(1);
  setChatTimings(t);
  auto first = joined("w-1001", "c1");
  EXPECT_FALSE(hub().registerClient(client("w-1001", "c1")));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the window has surely passed
  EXPECT_FALSE(hub().registerClient(client("w-1001", "c1")));
  EXPECT_FALSE(closed(*first));
}

TEST_F(ChatHubTest, IdleOrBlockedHolderIsSupersededAtOnce) {
  {
    ChatTimings t;
    t.staleAfter = std::chrono::milliseconds(1);
    setChatTimings(t);
    auto idle = joined("w-1001", "c1");
    ASSERT_TRUE(eventually([&] { return idle->idleFor() >= std::chrono::milliseconds(1); }));
    EXPECT_TRUE(hub().registerClient(client("w-1001", "c1")));
    EXPECT_TRUE(closed(*idle));
  }
  setChatTimings(ChatTimings{});
  auto blocked = joined("w-1001", "c2");
  for (size_t i = 0; i < kChatQueueFrames; i++) ASSERT_TRUE(hub().sendToClient("c2", "x", i, kChatPushRoute));
  EXPECT_TRUE(hub().registerClient(client("w-1001", "c2")));
  EXPECT_EQ(drain(*blocked).size(), kChatQueueFrames);  // queued frames stay takeable
  EXPECT_TRUE(closed(*blocked));
}

TEST_F(ChatHubTest, FullQueueDropsTheFrameAndTheClientStays) {
  auto c = joined("w-1001", "c1");
  for (size_t i = 0; i < kChatQueueFrames; i++) ASSERT_TRUE(hub().sendToClient("c1", "n", static_cast<int>(i), kChatPushRoute));
  EXPECT_FALSE(hub().sendToClient("c1", "n", 64, kChatPushRoute));
  hub().broadcast("w-1001", "n", 65);  // dropped as well
  EXPECT_EQ(listedIDs(), (std::vector<std::string>{"w-1001/c1"}));
  auto frames = drain(*c);
  ASSERT_EQ(frames.size(), kChatQueueFrames);
  EXPECT_EQ(frames.back()["data"], 63);
  EXPECT_FALSE(hub().sendToClient("nobody", "n", nullptr, kChatPushRoute));
}

TEST_F(ChatHubTest, BroadcastKeepsTheMasterIdAndLogsItsRuntimeEvent) {
  test::LogCapture logs;
  auto a = joined("w-1001", "a");
  auto b = joined("w-1001", "b");
  auto other = joined("w-1002", "o");

  hub().broadcast("w-1001:main.0", "note", Json{{"k", 1}});
  hub().broadcast("w-1001", "note2", Json{{"k", 2}});
  hub().broadcastExcept("w-1001", "only_b", nullptr, a.get());
  hub().broadcast("w-1001", "ai_chunk", "x");

  EXPECT_EQ(types(drain(*a)), (std::vector<std::string>{"note2", "ai_chunk"}));
  auto bFrames = drain(*b);
  EXPECT_EQ(types(bFrames), (std::vector<std::string>{"note2", "only_b", "ai_chunk"}));
  EXPECT_EQ(toJSON(bFrames[1]), R"({"type":"only_b"})");
  EXPECT_TRUE(drain(*other).empty());
  // broadcastExcept appends nothing; the unregistered target form still does.
  EXPECT_EQ(runtimeTypes("w-1001"), (std::vector<std::string>{"note", "note2", "ai_chunk"}));
  EXPECT_TRUE(logs.contains("[chat-ws] broadcast master_agent_id=w-1001 type=note2 clients=2"));
  EXPECT_TRUE(logs.contains("[chat-ws] broadcast master_agent_id=w-1001:main.0 type=note clients=0"));
  EXPECT_TRUE(logs.contains("type=only_b clients=2"));
  EXPECT_FALSE(logs.contains("type=ai_chunk"));
}

TEST_F(ChatHubTest, BroadcastAllElectronAndDirect) {
  auto a = joined("w-1001", "a");
  auto e = joined("w-1001", "e");
  auto o = joined("w-1002", "o");
  hub().updateClientMetadata("e", "", "Zanu Electron/30");

  hub().broadcastAll("system_resources", Json{{"cpu", 1}});
  hub().broadcastElectron("w-1001", "desktop_event", Json{{"type", "ipc_ping"}});
  hub().broadcastElectron("w-1002", "desktop_event", nullptr);
  EXPECT_TRUE(hub().sendToClient("o", "direct", nullptr, kChatPushRoute));

  EXPECT_EQ(types(drain(*a)), (std::vector<std::string>{"system_resources"}));
  EXPECT_EQ(types(drain(*e)), (std::vector<std::string>{"system_resources", "desktop_event"}));
  EXPECT_EQ(types(drain(*o)), (std::vector<std::string>{"system_resources", "direct"}));
  EXPECT_TRUE(listRuntimeEvents("w-1001", "").empty());
  EXPECT_TRUE(listRuntimeEvents("w-1002", "").empty());
}

TEST_F(ChatHubTest, PublishAgentReachesTheSubscribersOfTheAgent) {
  test::LogCapture logs;
  auto watcher = joined("w-1001", "watcher");
  auto elsewhere = joined("w-1001", "elsewhere");
  hub().registerClientAgent(" watcher ", "w-1001:main.0");
  hub().registerClientAgent("elsewhere", "w-1002");
  EXPECT_TRUE(logs.contains("[chat-ws] register agent client agent_id=w-1001 client_id=watcher"));

  hub().publishAgent("w-1001:main.0", "ai_chunk", Json{{"t", "hi"}});
  hub().publishAgent("w-1001", "current_updated", nullptr);
  hub().publishAgent("  ", "current_updated", nullptr);  // nothing at all

  EXPECT_EQ(types(drain(*watcher)), (std::vector<std::string>{"ai_chunk", "current_updated"}));
  EXPECT_TRUE(drain(*elsewhere).empty());
  EXPECT_EQ(runtimeTypes("w-1001"), (std::vector<std::string>{"ai_chunk", "current_updated"}));
  EXPECT_TRUE(listRuntimeEvents("", "").empty());
  EXPECT_TRUE(logs.contains("[chat-ws] publish agent_id=w-1001 type=current_updated clients=1"));
  EXPECT_FALSE(logs.contains("type=ai_chunk"));

  // One agent at a time: watching w-1002 ends the subscription of w-1001.
  hub().registerClientAgent("watcher", "w-1002");
  hub().publishAgent("w-1001", "x", nullptr);
  hub().publishAgent("w-1002", "y", nullptr);
  EXPECT_EQ(types(drain(*watcher)), (std::vector<std::string>{"y"}));
  EXPECT_EQ(types(drain(*elsewhere)), (std::vector<std::string>{"y"}));
  auto stats = hub().stats();
  for (const auto& s : stats) EXPECT_EQ(s["non_routing_active_agent_id_display_only"], "w-1002");
}

TEST_F(ChatHubTest, PollDataGoesToTheClientsOfAShortId) {
  setPollDataBuilder([](std::string_view id) { return Json{{"pane_id", std::string(id)}}; });
  auto a = joined("w-1001", "a");
  auto b = joined("w-1001", "b");
  hub().broadcastPollData("w-1001:main.0");
  EXPECT_TRUE(drain(*a).empty());
  hub().broadcastPollData("w-1001");
  for (auto* c : {a.get(), b.get()}) {
    auto frames = drain(*c);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(toJSON(frames[0]), R"({"type":"poll_data","data":{"pane_id":"w-1001"}})");
  }
  EXPECT_EQ(runtimeTypes("w-1001"), (std::vector<std::string>{"poll_data", "poll_data"}));
}

TEST_F(ChatHubTest, SupersededClientLeavesOnlyWhatIsItsOwn) {
  auto old = joined("w-1001", "c1");
  hub().registerBridge("editor", old);
  hub().registerClientAgent("c1", "w-1005");
  ChatTimings t;
  t.staleAfter = std::chrono::milliseconds(0);
  setChatTimings(t);
  auto fresh = joined("w-1001", "c1");
  // The superseded connection still holds its alias, but a closed queue takes nothing.
  EXPECT_FALSE(hub().sendToClient("editor", "host.open_file", nullptr, kChatPushRoute));

  hub().unregister(old);
  EXPECT_EQ(listedIDs(), (std::vector<std::string>{"w-1001/c1"}));  // the newcomer's entry stays
  EXPECT_TRUE(hub().sendToClient("c1", "direct", nullptr, kChatPushRoute));
  hub().publishAgent("w-1005", "gone", nullptr);  // its subscription went with the old one
  EXPECT_EQ(types(drain(*fresh)), (std::vector<std::string>{"direct"}));

  hub().registerBridge("editor2", fresh);
  hub().unregisterBridge("editor2", old.get());  // not its alias: nothing changes
  EXPECT_TRUE(hub().sendToClient("editor2", "x", nullptr, kChatPushRoute));
  hub().unregisterBridge("editor2", fresh.get());
  EXPECT_FALSE(hub().sendToClient("editor2", "x", nullptr, kChatPushRoute));
  hub().unregister(fresh);
  EXPECT_TRUE(hub().stats().empty());
}

TEST_F(ChatHubTest, ClientFieldsAndStats) {
  EXPECT_TRUE(hub().stats().empty());
  auto c = client("w-1001", "c1");
  c->remoteAddr = "1.2.3.4";
  ASSERT_TRUE(hub().registerClient(c));
  hub().updateClientMetadata("c1", " MacOS ", " Mozilla Electron ");
  hub().updateClientDeviceInfo("c1", " 5.6.7.8 ", "", "zh-CN", " dev-1 ");
  hub().updateClientMetadata("c1", "", "");  // blanks change nothing
  hub().updateClientDeviceInfo("c1", " ", " ", " ", " ");
  auto stats = hub().stats();
  ASSERT_EQ(stats.size(), 1u);
  Json s = stats[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "non_routing_master_agent_id_display_only", "non_routing_active_agent_id_display_only",
                      "client_id", "isElectron", "platform", "user_agent", "remote_addr", "public_ip",
                      "ip_region", "system_language", "device_id", "connected_at", "uptime_sec"}));
  EXPECT_EQ(s["non_routing_master_agent_id_display_only"], "w-1001");
  EXPECT_EQ(s["isElectron"], true);
  EXPECT_EQ(s["platform"], "darwin");
  EXPECT_EQ(s["user_agent"], "Mozilla Electron");
  EXPECT_EQ(s["remote_addr"], "1.2.3.4");
  EXPECT_EQ(s["public_ip"], "5.6.7.8");
  EXPECT_EQ(s["ip_region"], "");
  EXPECT_EQ(s["system_language"], "zh-CN");
  EXPECT_EQ(s["device_id"], "dev-1");
  EXPECT_TRUE(s["uptime_sec"].is_number_integer());
  EXPECT_TRUE(parseRFC3339(s["connected_at"].get<std::string>()).has_value());

  hub().updateClientMetadata("c1", "", "Firefox");  // a non-electron agent clears the flag
  EXPECT_EQ(hub().stats()[0]["isElectron"], false);
}

TEST_F(ChatHubTest, Waiters) {
  auto c = joined("w-1001", "c1");
  auto other = joined("w-1001", "c2");
  ChatEvent got;
  auto w1 = hub().askClient("r1", "c1", "webpage_ping", Json{{"requestId", "r1"}}, kChatPingRoute);
  ASSERT_TRUE(w1);
  EXPECT_EQ(types(drain(*c)), (std::vector<std::string>{"webpage_ping"}));
  EXPECT_FALSE(hub().resolveWaiter("r1", "forged", nullptr, *other));  // not the client asked
  EXPECT_TRUE(hub().resolveWaiter("r1", "answer", Json{{"ok", true}}, *c));
  EXPECT_FALSE(hub().resolveWaiter("r1", "again", nullptr, *c));  // gone after one answer
  ASSERT_EQ(w1->receive(got, std::chrono::seconds(20)), ChatReplySlot::Got::Reply);
  EXPECT_EQ(got.type, "answer");
  EXPECT_EQ(got.data, (Json{{"ok", true}}));

  auto w2 = hub().askClient("r2", "c1", "x", nullptr, kChatPingRoute);
  hub().cancelWaiter("r2");
  EXPECT_EQ(w2->receive(got, std::chrono::seconds(20)), ChatReplySlot::Got::Closed);

  auto w3 = hub().askClient("r3", "c1", "x", nullptr, kChatPingRoute);
  auto w3b = hub().askClient("r3", "c1", "x", nullptr, kChatPingRoute);  // replaces the first, which stays open
  EXPECT_TRUE(hub().resolveWaiter("r3", "x", nullptr, *c));
  EXPECT_EQ(w3b->receive(got, std::chrono::seconds(20)), ChatReplySlot::Got::Reply);
  EXPECT_EQ(w3->receive(got, std::chrono::milliseconds(1)), ChatReplySlot::Got::TimedOut);

  // Nobody to ask, or a full queue: no waiter is left behind.
  EXPECT_FALSE(hub().askClient("r4", "ghost", "x", nullptr, kChatPingRoute));
  for (size_t i = 0; i < kChatQueueFrames; i++) ASSERT_TRUE(hub().sendToClient("c2", "fill", nullptr, kChatPushRoute));
  EXPECT_FALSE(hub().askClient("r5", "c2", "x", nullptr, kChatPingRoute));
  EXPECT_FALSE(hub().resolveWaiter("r5", "x", nullptr, *other));
}

// A client speaks for a route only with that route's rights: as a bridge, as the one asked, and
// as the connection a client id finds.
TEST_F(ChatHubTest, ClientsSpeakOnlyWithTheirRouteRights) {
  const std::vector<std::string> readOnly = {"termd_read"};
  auto owner = joined("w-1001", "vsc");
  auto reader = joined("w-1001", "rd", readOnly);
  ASSERT_TRUE(hub().registerBridge("vsc:code-ext", owner));

  struct Case {
    std::string what;
    std::shared_ptr<chatClient> newcomer;
    bool takesAlias;
  };
  auto sameWindowReadOnly = client("w-1002", "vsc", readOnly);
  auto sameWindowFull = client("w-1002", "vsc");
  auto otherFull = client("w-1002", "other");
  const std::vector<Case> cases = {
      {"a read-only client", reader, false},
      {"the same client id with fewer rights", sameWindowReadOnly, false},
      {"another client id with full rights", otherFull, false},
      {"the holder itself", owner, true},
      {"the same client id with the same rights", sameWindowFull, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hub().registerBridge("vsc:code-ext", c.newcomer), c.takesAlias) << c.what;
    ASSERT_TRUE(hub().sendToClient("vsc:code-ext", "probe", c.what, kChatPushRoute));
    auto& holder = c.takesAlias ? *c.newcomer : *owner;
    auto frames = drain(holder);
    ASSERT_EQ(frames.size(), 1u) << c.what;
    EXPECT_EQ(frames[0]["data"], c.what);
    if (c.takesAlias) {
      ASSERT_TRUE(hub().registerBridge("vsc:code-ext", owner)) << c.what;
    }
  }
  // A read-only client holds no alias, not even a free one.
  EXPECT_FALSE(hub().registerBridge("rd:code-ext", reader));
  EXPECT_FALSE(hub().sendToClient("rd:code-ext", "x", nullptr, kChatPushRoute));
  // A closed holder gives the alias up.
  owner->close();
  EXPECT_TRUE(hub().registerBridge("vsc:code-ext", otherFull));

  // A read-only connection that took an id (or an alias's name) under another master does not
  // shadow the one with the rights, whichever master sorts first.
  auto shadow = joined("w-0001", "vsc:code-ext", readOnly);
  auto page = joined("w-1001", "page");
  auto pageShadow = joined("w-0001", "page", readOnly);
  EXPECT_TRUE(hub().askClient("q1", "vsc:code-ext", "host.open_file", nullptr, kChatCodeOpenRoute));
  EXPECT_TRUE(hub().askClient("q2", "page", "exec_js", nullptr, kChatExecJSRoute));
  EXPECT_TRUE(hub().sendToClient("page", "direct", nullptr, kChatPushRoute));
  EXPECT_EQ(types(drain(*otherFull)), (std::vector<std::string>{"host.open_file"}));
  EXPECT_EQ(types(drain(*page)), (std::vector<std::string>{"exec_js", "direct"}));
  EXPECT_TRUE(drain(*shadow).empty());
  EXPECT_TRUE(drain(*pageShadow).empty());

  // A client without the route's rights is never asked: no frame, no waiter to answer.
  EXPECT_FALSE(hub().askClient("q3", "rd", "webpage_ping", nullptr, kChatPingRoute));
  EXPECT_FALSE(hub().sendToClient("rd", "direct", nullptr, kChatPushRoute));
  EXPECT_TRUE(drain(*reader).empty());
  EXPECT_FALSE(hub().resolveWaiter("q3", "pong", nullptr, *reader));
}

TEST_F(ChatHubTest, CloseActsOnce) {
  auto c = joined("w-1001", "c1");
  c->close();
  c->closeWithReason(4409, "late");  // nothing more happens
  EXPECT_TRUE(closed(*c));
  hub().unregister(c);
  EXPECT_TRUE(hub().stats().empty());
}

// Refusals are remembered for the retry of the same window only: windows that are refused and
// never come back leave at most the store's bound behind, however many there were.
TEST_F(ChatHubTest, RefusalsKeptStayWithinTheirBound) {
  std::vector<std::shared_ptr<chatClient>> holders;
  const size_t n = chatHub::kRefusalsKept + 200;
  for (size_t i = 0; i < n; ++i) {
    const std::string id = "c" + std::to_string(i);
    holders.push_back(joined("w-1001", id));
    EXPECT_FALSE(hub().registerClient(client("w-1001", id)));
  }
  EXPECT_LE(hub().refusalsKept(), chatHub::kRefusalsKept);
  EXPECT_GT(hub().refusalsKept(), 0u);
}

}  // namespace
}  // namespace zanu
