#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "base/env.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "messaging/im.h"
#include "messaging/im_inbound.h"
#include "messaging/im_manager.h"
#include "messaging/im_outbound.h"
#include "messaging/im_fixture.h"
#include "base/files.h"
#include "core/state_paths.h"
#include "messaging/tg_pane_bots.h"
#include "support/fake_peer.h"
#include "support/route_server.h"
#include "support/tmux_cli.h"

namespace zanu {
namespace {

using test::IMRoadTest;

TEST_F(IMRoadTest, DeliversTheOwnersTextsAndIgnoresOtherChats) {
  startBash("w-3201");
  int64_t id = addAccount("tok-A", "w-3201:main.0");
  imManagerStart();
  ASSERT_TRUE(test::eventually([&] { return column(id, "state") == "connected"; }));
  ASSERT_TRUE(test::eventually([&] { return sawGetUpdates("tok-A", "timeout=30&offset=0"); }));

  tg_->pushText(41, 111, "echo tg-$((6*7))");
  EXPECT_TRUE(waitForScreen("w-3201:main.0", [](const std::string& s) {
    return s.find("\ntg-42") != std::string::npos;
  }));
  EXPECT_TRUE(test::eventually([&] { return config(id, "cursor") == "42"; }));
  EXPECT_EQ(config(id, "chat_id"), "111");
  EXPECT_TRUE(logText().find("[im] account=1 telegram captured chat_id=111") != std::string::npos);
  EXPECT_TRUE(logText().find("[im] reply push registered pane=w-3201 account=1") != std::string::npos);
  // The indicator goes out beside the delivery, so it may come just after the text.
  ASSERT_TRUE(test::eventually([&] { return !tg_->callsWith("sendChatAction", "chat_id", "111").empty(); }));
  EXPECT_EQ(tg_->callsWith("sendChatAction", "chat_id", "111")[0].fields["action"], "typing");

  // Another chat is not served, and nothing is sent to it.
  tg_->pushText(42, 222, "echo other-$((1+1))");
  tg_->pushText(43, 111, "/nocmd");
  EXPECT_TRUE(waitForScreen("w-3201:main.0", [](const std::string& s) {
    return s.find("/nocmd") != std::string::npos;
  }));
  EXPECT_EQ(capture("w-3201:main.0").find("other-"), std::string::npos);
  for (auto c : tg_->calls()) EXPECT_NE(c.fields["chat_id"], "222") << c.method;

  // An edited message comes again with its new text.
  tg_->pushUpdate(Json{{"update_id", 44},
                       {"edited_message",
                        {{"message_id", 5}, {"chat", {{"id", 111}}}, {"from", {{"id", 111}}},
                         {"text", "echo edited-$((3*3))"}}}});
  EXPECT_TRUE(waitForScreen("w-3201:main.0", [](const std::string& s) {
    return s.find("\nedited-9") != std::string::npos;
  }));
  // Inbound log lines show a preview of the text.
  EXPECT_TRUE(logText().find("[im] account=1 inbound \u2192 pane=w-3201: \"echo tg-$((6*7))\"") !=
              std::string::npos);
}

TEST_F(IMRoadTest, OfflinePaneFallsBackToTheMasterPane) {
  startBash("w-1001");
  int64_t id = addAccount("tok-A", "w-3201:main.0");
  imManagerStart();
  tg_->pushText(41, 111, "echo fb-$((2+3))");
  EXPECT_TRUE(waitForScreen("w-1001:main.0", [](const std::string& s) {
    return s.find("\nfb-5") != std::string::npos;
  }));
  EXPECT_TRUE(logText().find("[im] account=" + std::to_string(id) +
                             " bound pane=w-3201 offline \u2192 fallback to w-1001") !=
              std::string::npos);
  EXPECT_TRUE(imPeekReplyPushAccountsForPane("w-1001").has_value());
}

TEST_F(IMRoadTest, OnlineLookAheadAnswersAsTheRoadsOwnCheck) {
  startBash("w-3201");
  const std::pair<const char*, bool> cases[] = {
      {"w-3201", true}, {"w-3201:main.0", true}, {"w-3299", false}, {"w-32", false}};
  for (const auto& [pane, want] : cases) {
    auto ahead = imLookAheadOnline(pane);
    EXPECT_EQ(ahead.pane, normPaneID(pane));
    ASSERT_TRUE(ahead.online.valid()) << pane;
    EXPECT_EQ(ahead.online.get(), want) << pane;
    EXPECT_EQ(imPaneSessionOnline(pane), want) << pane;
  }
  EXPECT_FALSE(imLookAheadOnline("").online.valid());
}

TEST_F(IMRoadTest, PaneFailureIsRepliedInPlainTextWhenMarkdownIsRefused) {
  // A session without the window "main".
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-3203", "-n", "other", "bash --norc"}).has_value());
  tg_->refuseMarkdown(true);
  addAccount("tok-B", "w-9999:main.0");  // account 1 stays out of the way
  int64_t id = addAccount("tok-B2", "w-3203:main.0");
  imManagerStart();
  tg_->pushText(41, 333, "hello", "tok-B2");
  ASSERT_TRUE(test::eventually([&] { return tg_->callsWith("sendMessage", "chat_id", "333").size() >= 2; }));
  auto sends = tg_->callsWith("sendMessage", "chat_id", "333");
  const std::string prefix = "\u26a0\ufe0f 发送给 agent 失败: ";
  EXPECT_EQ(sends[0].fields["parse_mode"], "Markdown");
  EXPECT_TRUE(sends[0].fields["text"].starts_with(prefix)) << sends[0].fields["text"];
  EXPECT_GT(sends[0].fields["text"].size(), prefix.size());
  EXPECT_FALSE(sends[1].fields.contains("parse_mode"));
  EXPECT_EQ(sends[1].fields["text"], sends[0].fields["text"]);
  EXPECT_TRUE(logText().find("[im] tg send markdown failed, fallback plain: ") != std::string::npos);
  // The typing indicator, sent beside the delivery, still comes before the error reply.
  auto all = tg_->calls();
  auto firstOf = [&](const std::string& method) {
    for (size_t i = 0; i < all.size(); i++) {
      if (all[i].method == method && all[i].fields["chat_id"] == "333") return i;
    }
    return all.size();
  };
  EXPECT_LT(firstOf("sendChatAction"), firstOf("sendMessage"));
  // The failed hand-over takes its reply-push registration back.
  EXPECT_FALSE(imPeekReplyPushAccountsForPane("w-3203").has_value());
  EXPECT_TRUE(logText().find("[im] account=" + std::to_string(id) + " send to pane=w-3203 failed: ") !=
              std::string::npos);
}

TEST_F(IMRoadTest, PollErrorsShowAndClearAndTokensStayOutOfLogsAndState) {
  tg_->failGetUpdates(1000000);
  int64_t a = addAccount("tok-A", "");
  int64_t b = addAccount("tok-refused", "");
  tg_->refuseToken("tok-refused");
  imManagerStart();
  ASSERT_TRUE(test::eventually([&] { return column(a, "state") == "error"; }));
  EXPECT_EQ(column(a, "state_detail"), "telegram getUpdates returned not ok");
  tg_->failGetUpdates(0);
  ASSERT_TRUE(test::eventually([&] {
    return column(a, "state") == "connected" && column(a, "state_detail").empty();
  }));
  ASSERT_TRUE(test::eventually([&] { return column(b, "state") == "error"; }));
  EXPECT_TRUE(logText().find("[im] account=" + std::to_string(a) +
                             " poll error: telegram getUpdates returned not ok") != std::string::npos);
  for (int64_t id : {a, b}) {
    EXPECT_EQ(column(id, "state_detail").find("tok-"), std::string::npos);
  }
  EXPECT_EQ(logText().find("tok-A"), std::string::npos);
  EXPECT_EQ(logText().find("tok-refused"), std::string::npos);
}

TEST_F(IMRoadTest, DisablingStopsTheWorkerAndARestartResumesFromTheCursor) {
  startBash("w-3201");
  int64_t id = addAccount("tok-A", "w-3201:main.0");
  imManagerStart();
  tg_->pushText(41, 111, "echo once-$((5*5))");
  ASSERT_TRUE(waitForScreen("w-3201:main.0", [](const std::string& s) {
    return s.find("\nonce-25") != std::string::npos;
  }));
  ASSERT_TRUE(test::eventually([&] { return config(id, "cursor") == "42"; }));

  ASSERT_TRUE(db()->run("UPDATE im_accounts SET enabled=0 WHERE id=?", {id}).has_value());
  ASSERT_TRUE(test::eventually([&] { return column(id, "state") == "disabled"; }));
  EXPECT_TRUE(test::eventually([&] { return !imTransportFor(id); }));

  // As after a restart: a fresh manager over the stored account.
  imManagerStopForTests();
  size_t before = tg_->calls("getUpdates").size();
  ASSERT_TRUE(db()->run("UPDATE im_accounts SET enabled=1 WHERE id=?", {id}).has_value());
  imManagerStart();
  ASSERT_TRUE(test::eventually([&] { return tg_->calls("getUpdates").size() > before; }));
  EXPECT_EQ(tg_->calls("getUpdates")[before].query, "timeout=30&offset=42");
  tg_->pushText(42, 111, "echo second-$((6*6))");
  ASSERT_TRUE(waitForScreen("w-3201:main.0", [](const std::string& s) {
    return s.find("\nsecond-36") != std::string::npos;
  }));
  std::string screen = capture("w-3201:main.0");
  size_t first = screen.find("\nonce-25");
  EXPECT_EQ(screen.find("\nonce-25", first + 1), std::string::npos) << screen;
}

TEST_F(IMRoadTest, RestartingAWorkerAbortsItsPollBeforeTheNextOneStarts) {
  tg_ = std::make_unique<test::FakeTelegram>(std::chrono::seconds(60));
  setEnv("ZANU_TELEGRAM_API", tg_->baseURL());
  int64_t id = addAccount("tok-A", "");
  imManagerStart();
  ASSERT_TRUE(test::eventually([&] { return tg_->calls("getUpdates").size() == 1; }));
  imReconcileAccount(id);
  // The new worker waits for the old one, which stops waiting on Telegram at once.
  EXPECT_TRUE(test::eventually([&] { return tg_->calls("getUpdates").size() == 2; },
                               std::chrono::seconds(20)));
}

TEST_F(IMRoadTest, BuiltInAgentPanesGetTheTextWhilePollingGoesOn) {
  // Shared with the handoff, which still runs on its own thread after the test releases it.
  struct Handoff {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> got;
    bool release = false;
  };
  auto h = std::make_shared<Handoff>();
  setZanuHandoff([h](std::string_view session, std::string_view ws, std::string_view text) {
    std::unique_lock lk(h->mu);
    h->got.push_back(std::string(session) + "|" + std::string(ws) + "|" + std::string(text));
    h->cv.notify_all();
    h->cv.wait(lk, [&] { return h->release; });
    return true;
  });
  addRow("w-3301:main.0", "zanu", dir());
  int64_t id = addAccount("tok-Z", "w-3301:main.0");
  imManagerStart();
  tg_->pushText(41, 111, "plan the release");
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lk(h->mu);
    return !h->got.empty();
  }));
  // The turn is still running, and the next long poll is already waiting.
  EXPECT_TRUE(test::eventually([&] { return sawGetUpdates("tok-Z", "timeout=30&offset=42"); }));
  {
    std::lock_guard lk(h->mu);
    EXPECT_EQ(h->got[0], "w-3301|" + dir() + "|plan the release");
    h->release = true;
  }
  h->cv.notify_all();
  EXPECT_TRUE(logText().find("[im] account=" + std::to_string(id) +
                             " inbound \u2192 zanu(headless) w-3301: \"plan the release\"") !=
              std::string::npos);
}

TEST_F(IMRoadTest, SendForPaneCountsTheAccountsWithAChat) {
  int64_t a = addAccount("tok-1", "w-3401:main.0", R"({"chat_id":"555"})");
  int64_t b = addAccount("tok-2", "w-3401:main.0");
  imManagerStart();
  ASSERT_TRUE(test::eventually([&] { return imTransportFor(a) && imTransportFor(b); }));
  auto n = imSendForPaneWithPurpose("w-3401", "", "  build is green ", "programmatic");
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1);
  auto sent = tg_->callsWith("sendMessage", "chat_id", "555");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].token, "tok-1");
  EXPECT_EQ(sent[0].fields["text"], "build is green");
  EXPECT_TRUE(logText().find("[im] send OK account=" + std::to_string(a) +
                             " kind=telegram purpose=programmatic to=555 len=14 preview=\"build is green\"") !=
              std::string::npos);

  auto none = imSendForPaneWithPurpose("w-3401", "wechat", "x", "programmatic");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  auto only = imSendForPaneWithPurpose("w-3401", "telegram", "   ", "programmatic");
  ASSERT_FALSE(only);
  EXPECT_EQ(only.error().message, "text required");
  ASSERT_TRUE(db()->run("UPDATE im_accounts SET config='{}' WHERE id=?", {a}).has_value());
  auto failing = imSendForPaneWithPurpose("w-3401", "", "x", "programmatic");
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message,
            "account " + std::to_string(b) + " (telegram) has no known chat target yet");
}

}  // namespace
}  // namespace zanu

namespace zanu {
namespace {

class IMRoadFilesTest : public test::IMRoadTest {
 protected:
  void setGlobal(const Json& add) {
    Json g = parseJSONObject(readFile(statePaths().globalJSONPath).value_or("{}"));
    for (auto& [k, v] : add.items()) g[k] = v;
    ASSERT_TRUE(writeFileAtomic(statePaths().globalJSONPath, toJSON(g)).has_value());
  }
  void pushFile(int64_t update, const std::string& kind, Json file, const std::string& caption = "") {
    Json msg = {{"message_id", update}, {"chat", {{"id", 111}}}, {"from", {{"id", 111}}}};
    msg[kind] = std::move(file);
    if (!caption.empty()) msg["caption"] = caption;
    tg_->pushUpdate(Json{{"update_id", update}, {"message", msg}});
  }
};

TEST_F(IMRoadFilesTest, FilesReachTheInboxAndThePaneGetsTheirPaths) {
  std::string ws = dir() + "/ws3302";
  startBash("w-3302");
  addRow("w-3302:main.0", "", ws);
  addAccount("tok-A", "w-3302:main.0", R"({"chat_id":"111"})");
  tg_->addFile("doc1", "documents/file_1.sh", "#!/bin/sh\necho hi\n");
  tg_->addFile("ph3", "photos/file_2.jpg", "JPEGDATA");
  imManagerStart();
  pushFile(41, "document", {{"file_id", "doc1"}, {"file_name", "../../x.sh"}});
  ASSERT_TRUE(waitForScreen("w-3302:main.0", [](const std::string& s) {
    return s.find("[user uploaded files]") != std::string::npos && s.find("-0-x.sh") != std::string::npos;
  }));
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(ws + "/.zanu/inbox")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with("-0-x.sh"));
  EXPECT_EQ(readFile(files[0]).value_or(""), "#!/bin/sh\necho hi\n");

  pushFile(42, "photo", Json::array({{{"file_id", "ph1"}}, {{"file_id", "ph3"}}}), "look");
  ASSERT_TRUE(waitForScreen("w-3302:main.0", [](const std::string& s) {
    return s.find("-0-photo.jpg") != std::string::npos;
  }));
  EXPECT_TRUE(logText().find("[im] account=1 attachments saved pane=w-3302 count=1") != std::string::npos);
}

// An attachment that saves nothing (an empty file) is not reported as saved; the text still goes.
TEST_F(IMRoadFilesTest, NothingSavedIsNotLoggedAsSaved) {
  std::string ws = dir() + "/ws3303";
  startBash("w-3303");
  addRow("w-3303:main.0", "", ws);
  addAccount("tok-A", "w-3303:main.0", R"({"chat_id":"111"})");
  tg_->addFile("empty1", "documents/file_9.txt", "");
  imManagerStart();
  pushFile(51, "document", {{"file_id", "empty1"}, {"file_name", "empty.txt"}}, "caption-only-51");
  ASSERT_TRUE(waitForScreen("w-3303:main.0", [](const std::string& s) {
    return s.find("caption-only-51") != std::string::npos;
  }));
  EXPECT_NE(logText().find("attachments=1"), std::string::npos) << logText();
  EXPECT_EQ(logText().find("attachments saved"), std::string::npos) << logText();
}

TEST_F(IMRoadFilesTest, VoiceNotesAreTranscribedThroughTheSpeechRoute) {
  test::FakePeer stt;
  stt.reply("/v1/audio/transcriptions", 200, R"({"text":" echo voice-$((4*4)) "})");
  test::RouteServer speech(registerMessagingRoutes);
  setEnv("ZANU_PORT", std::to_string(speech.port()));
  setGlobal({{"providers",
              {{"default", {{"stt", "oa"}}},
               {"items", Json::array({{{"key", "oa"}, {"url", stt.url("/v1/")}, {"apiKey", "k"},
                                       {"protocol", "openai"}}})}}}});
  startBash("w-3302");
  addAccount("tok-A", "w-3302:main.0", R"({"chat_id":"111"})");
  tg_->addFile("v1", "voice/file_3.oga", "OGGVOICE");
  imManagerStart();
  pushFile(41, "voice", {{"file_id", "v1"}, {"duration", 2}});
  bool typed = waitForScreen("w-3302:main.0", [](const std::string& s) {
    return s.find("\nvoice-16") != std::string::npos;
  });
  ASSERT_FALSE(stt.calls().empty());
  auto call = stt.calls()[0];
  EXPECT_TRUE(typed);
  EXPECT_EQ(call.bearer, "k");
  EXPECT_NE(call.body.find("name=\"file\"; filename=\"voice.ogg\""), std::string::npos);
  EXPECT_NE(call.body.find("OGGVOICE"), std::string::npos);
  EXPECT_NE(call.body.find("whisper-1"), std::string::npos);

  stt.reply("/v1/audio/transcriptions", 500, "broken");
  pushFile(42, "voice", {{"file_id", "v1"}});
  EXPECT_TRUE(test::eventually([&] {
    return !tg_->callsWith("sendMessage", "text", "收到语音消息，转文字失败").empty();
  }));
  unsetEnv("ZANU_PORT");
}

}  // namespace
}  // namespace zanu
