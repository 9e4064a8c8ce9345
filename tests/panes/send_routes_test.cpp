#include "panes/send_routes.h"

#include <string>
#include <vector>

#include <mutex>
#include <gtest/gtest.h>

#include "gateway/reply_callbacks.h"
#include "net/http.h"
#include "panes/send_pane_fixture.h"
#include "core/pane_ids.h"
#include "panes/send_worker.h"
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
  // A pane of the server: its session and its row.
  void startPane(const std::string& session, const std::string& command) {
    startSession(session, command);
    addRow(session + ":main.0", "");
  }

  test::TestServer server_{[](ResponseWriter& w, Request& r) {
    if (r.path == "/api/tmux/send-keys") return handleSendKeys(w, r);
    handleSend(w, r);
  }};
};

TEST_F(SendRoutesTest, RequestsThatNameNothingToDo) {
  addRow("w-1002:main.0", "");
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
  startPane("w-1002", fakeAgentCommand("plain", "agent"));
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
    // 200 KiB through tmux can take a while on a loaded machine.
    test::eventually([&] { return recorded("agent").size() >= before + c.bytes.size(); },
                     std::chrono::seconds(90));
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
  startPane("w-1002", fakeAgentCommand("plain", "agent"));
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

// A wait for an agent that cannot come ends at once with the reason, well before the wait's own
// limit: a missing program as soon as a shell is in front, an ended one after the grace time. A
// shell that is not at its prompt (a start-up still running) is waited for to the limit.
TEST_F(SendRoutesTest, AgentThatCannotComeIsNotWaitedFor) {
  struct Case {
    std::string name;
    AgentProgramState state;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"missing", {.installed = false, .shellInFront = true, .label = "Claude Code"}, 409,
       "pane w-1005 claude not ready for send: Claude Code is not installed"},
      {"ended", {.installed = true, .shellInFront = true, .label = "Claude Code"}, 409,
       "pane w-1005 claude not ready for send: Claude Code is not running in the pane"},
      {"starting", {.installed = false, .shellInFront = false, .label = "Claude Code"}, 409,
       "pane w-1005 claude not ready for send"},
  };
  startSession("w-1005", fakeAgentCommand("claude", "agent", "--ready-file /nonexistent"));
  addRow("w-1005:main.0", "claude");
  for (const auto& c : cases) {
    SendTimings t = test::fastSendTimings();
    // Long enough that only the look at the program can end the wait early in the first cases;
    // the last case runs it out.
    t.claudeReadyLimit = c.state.shellInFront ? std::chrono::milliseconds(120000) : std::chrono::milliseconds(800);
    t.absentGrace = std::chrono::milliseconds(300);
    setSendTimings(t);
    std::vector<bool> installedLooks;
    std::mutex mu;
    setAgentProgramProbe([&](const std::string& pane, std::string_view type, bool checkInstalled) {
      std::lock_guard lock(mu);
      EXPECT_EQ(type, "claude");
      EXPECT_EQ(shortPaneID(pane), "w-1005");
      installedLooks.push_back(checkInstalled);
      return c.state;
    });
    auto resp = send(R"({"win_id":"w-1005","text":"hello"})");
    setAgentProgramProbe(nullptr);
    EXPECT_EQ(resp.status, c.status) << c.name;
    auto body = parseJSON(resp.body).value_or(Json::object());
    EXPECT_EQ(getString(body, "detail"), c.detail) << c.name;
    EXPECT_EQ(body.value("restore_input", false), true) << c.name;
    std::lock_guard lock(mu);
    // The program is looked up on disk once per wait, at the first look.
    ASSERT_FALSE(installedLooks.empty()) << c.name;
    EXPECT_TRUE(installedLooks.front()) << c.name;
    for (size_t i = 1; i < installedLooks.size(); ++i) EXPECT_FALSE(installedLooks[i]) << c.name;
  }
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
  startPane("w-1002", fakeAgentCommand("plain", "agent"));  // a server without w-1009
  addRow("w-1009:main.0", "");                              // a pane whose session is gone
  auto resp = post("/api/tmux/send-keys", R"({"win_id":"w-1009","keys":"Enter"})");
  EXPECT_EQ(resp.status, 500);
  EXPECT_TRUE(resp.body.starts_with("{\"detail\":\"failed to send keys: ")) << resp.body;
  auto text = send(R"({"win_id":"w-1009","text":"hi"})");
  EXPECT_EQ(text.status, 500);
  EXPECT_TRUE(text.body.starts_with("{\"detail\":\"failed to send text: ")) << text.body;
  EXPECT_TRUE(text.body.ends_with("\"pane_updated\":false,\"restore_input\":true}\n")) << text.body;
}

// Every byte of a text reaches the pane's program as sent: tmux reads a trailing ";" of an
// argument as a command separator, and a NUL would cut the argument short.
TEST_F(SendRoutesTest, TextsArriveByteForByte) {
  startPane("w-1002", fakeAgentCommand("plain", "agent"));
  std::string longText;
  while (longText.size() < (200u << 10)) longText += "echo 中文\tx; ";
  longText += ";";
  struct Case {
    std::string name;
    std::string text;
    bool submit;
    std::string bytes;  // what the program reads
  };
  const std::vector<Case> cases = {
      {"trailing semicolon", "echo AAA; echo BBB;", true, "echo AAA; echo BBB;\r"},
      {"escaped semicolon", "a\\;", true, "a\\;\r"},
      {"two semicolons", ";;", true, ";;\r"},
      {"lone semicolon", ";", true, ";\r"},
      {"tab and CJK", "tab\there 中文；テスト;", true, "tab\there 中文；テスト;\r"},
      {"chunks ending in semicolons", test::repeatText("x;", 350), true,
       test::repeatText("x;", 350) + "\r"},
      {"lines ending in semicolons", "one;\ntwo;", true, "\x1b[200~one;\ntwo;\x1b[201~\r"},
      {"unsubmitted semicolon", "ls;", false, "ls;"},
      {"unsubmitted 200 KiB", longText, false, longText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = recorded("agent").size();
    auto resp = send(toJSON(Json{{"win_id", "w-1002"}, {"text", c.text}, {"submit", c.submit}}));
    ASSERT_EQ(resp.status, 200) << resp.body;
    // 200 KiB through tmux can take a while on a loaded machine.
    test::eventually([&] { return recorded("agent").size() >= before + c.bytes.size(); },
                     std::chrono::seconds(90));
    EXPECT_TRUE(recorded("agent").substr(before) == c.bytes)
        << quoteQ(promptPreview(recorded("agent").substr(before)));
  }
}

// How a held prompt ended is told to the installed notifier (the page that asked may have been
// reloaded): delivered or given up, with the prompt's length and head to know it by; a text
// typed without submission tells nothing.
TEST_F(SendRoutesTest, HowAHeldPromptEndedIsTold) {
  SendTimings t = test::fastSendTimings();
  t.claudeReadyLimit = std::chrono::milliseconds(800);
  setSendTimings(t);
  startPane("w-1002", fakeAgentCommand("plain", "agent"));
  startSession("w-1003", fakeAgentCommand("claude", "agent3", "--ready-file /nonexistent"));
  addRow("w-1003:main.0", "claude");
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> told;
  setSendEndNotifier([&](const std::string& pane, const Json& end) {
    std::lock_guard lock(mu);
    told.emplace_back(pane, end);
  });
  struct Reset {
    ~Reset() { setSendEndNotifier(nullptr); }
  } reset;
  const std::string longText = test::repeatText("中", 250);
  struct Case {
    std::string name, body, pane;
    bool ok;
    int status;
    std::string error, head;
    size_t bytes;
  };
  const std::vector<Case> cases = {
      {"delivered", toJSON(Json{{"win_id", "w-1002:main.0"}, {"text", longText}}), "w-1002", true, 200, "",
       test::repeatText("中", 200), longText.size()},
      {"given up", R"({"win_id":"w-1003","text":"hello"})", "w-1003", false, 409,
       "pane w-1003 claude not ready for send", "hello", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      told.clear();
    }
    auto resp = send(c.body);
    EXPECT_EQ(resp.status, c.status) << resp.body;
    std::lock_guard lock(mu);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, c.pane);
    const Json& end = told[0].second;
    EXPECT_EQ(getString(end, "agent_id"), c.pane);
    EXPECT_EQ(getBool(end, "ok", !c.ok), c.ok);
    EXPECT_EQ(getInt(end, "status", 0), c.status);
    EXPECT_EQ(getString(end, "error"), c.error);
    EXPECT_EQ(getString(end, "text_head"), c.head);
    EXPECT_EQ(static_cast<size_t>(getInt(end, "text_bytes", 0)), c.bytes);
  }
  {
    std::lock_guard lock(mu);
    told.clear();
  }
  auto resp = send(R"({"win_id":"w-1002","text":"typed only","submit":false})");
  EXPECT_EQ(resp.status, 200);
  std::lock_guard lock(mu);
  EXPECT_TRUE(told.empty());
}

TEST_F(SendRoutesTest, TextWithNULIsRefused) {
  startPane("w-1002", fakeAgentCommand("plain", "agent"));
  for (bool submit : {true, false}) {
    Json body{{"win_id", "w-1002"}, {"text", std::string("ab\0cd", 5)}, {"submit", submit}};
    auto resp = send(toJSON(body));
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, "{\"detail\":\"text contains NUL\"}\n");
    auto direct = sendTextToPane("w-1002", std::string("ab\0cd", 5), submit);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().Message, "text contains NUL");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a stray send would show by now
  EXPECT_EQ(recorded("agent"), "");
}

// tmux matches a plain target by prefix and pattern and knows ":" as the current session:
// ids from requests name their session exactly or are refused. A prompt ("/api/tmux/send")
// goes to a pane's agent only; keys ("/api/tmux/send-keys", a terminal writer's right) go to a
// window of a pane's session, never to another session of the tmux server.
TEST_F(SendRoutesTest, TargetsNameTheirSessionExactly) {
  startPane("w-1002", fakeAgentCommand("plain", "agent"));
  startSession("mywork", fakeAgentCommand("plain", "mywork"));  // made by hand, no row
  startSession("w-77", fakeAgentCommand("plain", "w77"));       // named like a pane, no row
  ASSERT_TRUE(db()->run("DELETE FROM agent_config WHERE pane_id IN ('mywork:main.0', 'w-77:main.0')"));
  struct Case {
    std::string winID;
    int sendStatus, keysStatus;
  };
  const std::vector<Case> cases = {
      {"w", 400, 400},
      {"w-100", 400, 400},  // a pane's form, a prefix of w-1002, no row
      {"w-77", 400, 400},
      {"w-100?", 400, 400},
      {"w-*", 400, 400},
      {"w-100[0-9]", 400, 400},
      {":", 400, 400},
      {":main.0", 400, 400},
      {"w-1\n2026/12/14 00:00:00 [startup] x", 400, 400},
      {"w-1\x1b[2J", 400, 400},
      {"zanu-boot:0.0", 400, 400},  // another session of the server
      {"w-1002:0.0", 400, 200},     // the pane's session, another window
      {"w-1002:main.1", 400, 500},
      {"w-1002:@0", 400, 400},
      {"w-1002:%0", 400, 400},
      {"w-:main.0", 400, 400},
      {"w-1002x", 400, 400},
      {"mywork", 400, 400},
      {"mywork:0.0", 400, 400},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/api/tmux/send", "/api/tmux/send-keys"}) {
      const int want = std::string_view(path) == "/api/tmux/send" ? c.sendStatus : c.keysStatus;
      Json body{{"win_id", c.winID}, {"keys", "x"}};
      auto resp = post(path, toJSON(body));
      EXPECT_EQ(resp.status, want) << quoteQ(c.winID) << " " << path << " " << resp.body;
      if (want == 400) {
        const std::string detail = getString(parseJSON(resp.body).value_or(Json()), "detail");
        EXPECT_TRUE(detail == "invalid win_id" || detail.starts_with("not a pane of this server: "))
            << quoteQ(c.winID) << " " << path << " " << resp.body;
      }
    }
    auto text = send(toJSON(Json{{"win_id", c.winID}, {"text", "y"}, {"submit", false}}));
    EXPECT_EQ(text.status, c.sendStatus) << quoteQ(c.winID) << " " << text.body;
  }
  EXPECT_EQ(post("/api/tmux/send-keys", R"({"win_id":"mywork","keys":"m"})").status, 400);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a stray send would show by now
  EXPECT_EQ(recorded("agent"), "x");  // the one send-keys to w-1002:0.0
  EXPECT_EQ(recorded("mywork"), "");
  EXPECT_EQ(recorded("w77"), "");
  // No forged line: the refused id never reached the log.
  EXPECT_EQ(logText().find("\n2026/12/14 00:00:00"), std::string::npos);
}

TEST_F(SendRoutesTest, FailedTmuxCallsAnswerWithTheExitStatusAndLogTmuxsMessage) {
  startPane("w-1002", fakeAgentCommand("plain", "agent"));  // a server without w-9999
  addRow("w-9999:main.0", "");                              // a pane whose session is gone
  auto keys = post("/api/tmux/send-keys", R"({"win_id":"w-9999","keys":"a"})");
  EXPECT_EQ(keys.status, 500);
  EXPECT_EQ(keys.body, "{\"detail\":\"failed to send keys: exit status 1\"}\n");
  auto direct = send(R"({"win_id":"w-9999","text":"a","submit":false})");
  EXPECT_EQ(direct.status, 500);
  EXPECT_EQ(direct.body,
            "{\"detail\":\"failed to send text without submit: exit status 1\",\"pane_updated\":false,"
            "\"restore_input\":true}\n");
  auto submitted = send(R"({"win_id":"w-9999","text":"a"})");
  EXPECT_EQ(submitted.status, 500);
  EXPECT_TRUE(submitted.body.starts_with("{\"detail\":\"failed to send text: exit status 1\""))
      << submitted.body;
  EXPECT_NE(logText().find("can't find session: w-9999"), std::string::npos) << logText();
}

TEST_F(SendRoutesTest, LongUnsubmittedTextIsLoggedAsAPreview) {
  // No such session: the text is logged, then the first piece fails.
  addRow("w-9998:main.0", "");
  std::string big = test::repeatText("0123456789", 500000);
  auto resp = send(toJSON(Json{{"win_id", "w-9998"}, {"text", big}, {"submit", false}}));
  EXPECT_EQ(resp.status, 500);
  for (const auto& line : splitString(logText(), "\n")) {
    EXPECT_LE(line.size(), 4096u) << line.substr(0, 200);
  }
  EXPECT_NE(logText().find("mode=text-no-submit text=\"" + big.substr(0, 80) + "...\""),
            std::string::npos);
}

}  // namespace
}  // namespace zanu
