#include "panes/send_routes.h"

#include <string>
#include <vector>

#include <mutex>
#include <gtest/gtest.h>

#include "gateway/reply_callbacks.h"
#include "net/http.h"
#include "panes/send_pane_fixture.h"
#include "panes/zanu_handoff.h"
#include "support/http_test_client.h"
#include "support/test_server.h"

namespace zanu {
namespace {

class SendRoutesTest : public test::SendPaneTest {
 protected:
  test::TestResponse post(const std::string& path, const std::string& body) {
    return test::httpPost(server_.url(path), body);
  }
  test::TestResponse send(const std::string& body) { return post("/api/tmux/send", body); }

  test::TestServer server_{[](ResponseWriter& w, Request& r) {
    if (r.path == "/api/tmux/send-keys") return handleSendKeys(w, r);
    handleSend(w, r);
  }};
};

TEST_F(SendRoutesTest, RequestsThatNameNothingToDo) {
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"/api/tmux/send", "{}", 400, R"({"detail":"win_id required"})"},
      {"/api/tmux/send", "not json", 400, R"({"detail":"win_id required"})"},
      {"/api/tmux/send", R"({"win_id":"","pane_id":7})", 400, R"({"detail":"win_id required"})"},
      {"/api/tmux/send", R"({"win_id":"w-1002"})", 400, R"({"detail":"text or keys required"})"},
      {"/api/tmux/send", R"({"win_id":"w-1002","text":"","keys":""})", 400,
       R"({"detail":"text or keys required"})"},
      {"/api/tmux/send-keys", "{}", 400, R"({"detail":"win_id required"})"},
      {"/api/tmux/send-keys", R"({"win_id":"  "})", 400, R"({"detail":"win_id required"})"},
      {"/api/tmux/send-keys", R"({"win_id":"w-1002"})", 400, R"({"detail":"keys required"})"},
  };
  for (const auto& c : cases) {
    auto resp = post(c.path, c.body);
    EXPECT_EQ(resp.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(resp.body, c.reply + "\n") << c.path << " " << c.body;
  }
}

TEST_F(SendRoutesTest, KeysAndUnsubmittedTextAreTypedAtOnce) {
  startSession("w-1002", fakeAgentCommand("plain", "agent"));
  struct Case {
    const char* path;
    std::string body;
    std::string bytes;  // what the pane receives
  };
  const std::vector<Case> cases = {
      {"/api/tmux/send", R"({"win_id":"w-1002","keys":"C-c"})", "\x03"},
      {"/api/tmux/send-keys", R"({"pane_id":"w-1002:main.0","keys":"Enter"})", "\r"},
      // A leading "-" is text, not a tmux flag, and nothing submits it.
      {"/api/tmux/send", R"({"win_id":"w-1002","text":"-n hi","submit":false})", "-n hi"},
  };
  for (const auto& c : cases) {
    const size_t before = recorded("agent").size();
    auto resp = post(c.path, c.body);
    EXPECT_EQ(resp.status, 200) << c.body;
    EXPECT_EQ(resp.body, "{\"success\":true,\"win_id\":\"w-1002\"}\n") << c.body;
    test::eventually([&] { return recorded("agent").size() >= before + c.bytes.size(); });
    EXPECT_EQ(recorded("agent").substr(before), c.bytes) << c.body;
  }
  EXPECT_TRUE(waitForScreen("w-1002:main.0", [](const std::string& s) {
    return s.find("$ -n hi") != std::string::npos;
  }));
  // Give a stray Enter time to arrive; the text must still be unsubmitted.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(recorded("agent"), "\x03\r-n hi");
  EXPECT_FALSE(test::SendPaneTest::hasStep("request"));  // the worker was not involved
}

TEST_F(SendRoutesTest, SubmitGivenAsAStringStillSubmits) {
  startSession("w-1002", fakeAgentCommand("plain", "agent"));
  auto resp = send(R"({"win_id":"w-1002:main.0","text":"go","submit":"no"})");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "{\"success\":true,\"win_id\":\"w-1002\"}\n");
  EXPECT_EQ(waitRecorded("agent", "go\r"), "go\r");
}

TEST_F(SendRoutesTest, ClaudeThatNeverBecomesReadyAnswers409) {
  SendTimings t = test::fastSendTimings();
  t.claudeReadyLimit = std::chrono::milliseconds(800);
  setSendTimings(t);
  startSession("w-1003", fakeAgentCommand("claude", "agent", "--ready-file /nonexistent"));
  addRow("w-1003:main.0", "claude");

  auto resp = send(R"({"win_id":"w-1003","text":"hello"})");
  EXPECT_EQ(resp.status, 409);
  EXPECT_EQ(resp.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(resp.body,
            "{\"detail\":\"pane w-1003 claude not ready for send\",\"pane_updated\":false,"
            "\"restore_input\":true}\n");
  EXPECT_TRUE(hasStep("ready-wait-timeout"));
  auto err = traceStep("request-error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(getString(err[0].fields, "error"), "pane w-1003 claude not ready for send");
  EXPECT_EQ(recorded("agent"), "");  // nothing was typed
}

TEST_F(SendRoutesTest, BuiltInAgentPanesAreNotTypedInto) {
  addRow("w-1002:main.0", "zanu", "");
  addRow("w-1004:main.0", "dispatcher", dir() + "/ws");

  auto missing = send(R"({"win_id":"w-1002","text":"hello"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"detail\":\"agent workspace not found\"}\n");
  // Without submission nothing is delivered, so no workspace is needed.
  auto unsubmitted = send(R"({"win_id":"w-1002","text":"hello","submit":false})");
  EXPECT_EQ(unsubmitted.status, 200);
  EXPECT_EQ(unsubmitted.body, "{\"success\":true,\"win_id\":\"w-1002\"}\n");

  struct Handed {
    std::string session, workspace, text;
  };
  std::mutex mu;
  std::vector<Handed> handedOver;
  setZanuHandoff([&](std::string_view session, std::string_view workspace, std::string_view text) {
    std::lock_guard lock(mu);
    handedOver.push_back({std::string(session), std::string(workspace), std::string(text)});
    return true;
  });
  auto handed = send(R"({"win_id":"w-1004:main.0","text":"hello"})");
  EXPECT_EQ(handed.status, 200);
  EXPECT_EQ(handed.body, "{\"success\":true,\"win_id\":\"w-1004\"}\n");
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lock(mu);
    return !handedOver.empty();
  }));
  setZanuHandoff(nullptr);
  std::lock_guard lock(mu);
  ASSERT_EQ(handedOver.size(), 1u);  // w-1002 was never handed over
  EXPECT_EQ(handedOver[0].session, "w-1004");
  EXPECT_EQ(handedOver[0].workspace, dir() + "/ws");
  EXPECT_EQ(handedOver[0].text, "hello");
  EXPECT_FALSE(hasStep("request"));  // no tmux delivery for either
}

TEST_F(SendRoutesTest, CallbackIsRegisteredBeforeTheSendAndKeptWhenItFails) {
  addRow("w-1002:main.0", "zanu", "");
  auto resp = send(R"({"win_id":"w-1002","text":"hi","callback_to":"w-1001"})");
  EXPECT_EQ(resp.status, 404);
  EXPECT_NE(logText().find("[reply-callback] registered pane=w-1002 callback_to=w-1001"),
            std::string::npos);
  EXPECT_EQ(replyCallbackPanes("w-1002"), std::vector<std::string>{"w-1001:main.0"});

  // A blank callback and a pane calling back to itself register nothing.
  send(R"({"win_id":"w-1002","text":"hi","callback_to":"  "})");
  send(R"({"win_id":"w-1002","text":"hi","callback_to":"w-1002:main.0"})");
  EXPECT_EQ(replyCallbackPanes("w-1002").size(), 1u);
  EXPECT_EQ(takeReplyCallback("w-1002"), std::optional<std::string>("w-1001:main.0"));
  EXPECT_EQ(takeReplyCallback("w-1002"), std::nullopt);
}

TEST_F(SendRoutesTest, TmuxFailureOfTheKeysRouteIs500) {
  startSession("w-1002", fakeAgentCommand("plain", "agent"));  // a server without w-1009
  auto resp = post("/api/tmux/send-keys", R"({"win_id":"w-1009","keys":"Enter"})");
  EXPECT_EQ(resp.status, 500);
  EXPECT_TRUE(resp.body.starts_with("{\"detail\":\"failed to send keys: ")) << resp.body;
  auto text = send(R"({"win_id":"w-1009","text":"hi"})");
  EXPECT_EQ(text.status, 500);
  EXPECT_TRUE(text.body.starts_with("{\"detail\":\"failed to send text: ")) << text.body;
  EXPECT_TRUE(text.body.ends_with("\"pane_updated\":false,\"restore_input\":true}\n")) << text.body;
}

}  // namespace
}  // namespace zanu
