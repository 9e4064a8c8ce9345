#include "panes/send_text.h"
#include "support/tmux_cli.h"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "panes/send_pane_fixture.h"

namespace zanu {
namespace {

using test::repeatText;
using test::SendPaneTest;

TEST(SendTextPure, SplitTextByRunes) {
  struct Case {
    std::string text;
    int n;
    std::vector<std::string> want;
  };
  const std::string e = "é";
  const std::vector<Case> cases = {
      {"", 80, {""}},
      {"abc", 0, {"abc"}},
      {"abc", 3, {"abc"}},
      {"abcdefg", 3, {"abc", "def", "g"}},
      // Cuts fall between code points, never inside one.
      {repeatText(e, 5), 2, {repeatText(e, 2), repeatText(e, 2), e}},
      // An invalid byte is one code point of its own and kept as it is.
      {"a\xff" "b", 1, {"a", "\xff", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitTextByRunes(c.text, c.n), c.want) << c.text << " / " << c.n;
  }
  // 601 code points in pieces of 80: seven whole pieces and one of 41.
  auto pieces = splitTextByRunes(repeatText(e, 601), 80);
  ASSERT_EQ(pieces.size(), 8u);
  EXPECT_EQ(pieces.back(), repeatText(e, 41));
}

TEST(SendTextPure, PasteModeAndPreview) {
  struct ModeCase {
    std::string text;
    std::string mode;
  };
  const std::vector<ModeCase> modes = {
      {"hi", "literal"},
      {repeatText("é", 600), "literal"},  // counted in code points, not bytes
      {repeatText("x", 601), "chunked"},
      {"a\nb", "bracketed-paste"},
      {repeatText("x", 700) + "\n", "bracketed-paste"},
  };
  for (const auto& c : modes) EXPECT_EQ(promptPasteMode(c.text), c.mode) << c.text.size();

  EXPECT_EQ(promptPreview("  first line  \nsecond"), "first line");
  EXPECT_EQ(promptPreview(repeatText("é", 80)), repeatText("é", 80));
  EXPECT_EQ(promptPreview(repeatText("é", 81)), repeatText("é", 80) + "...");
}

TEST(SendTextPure, ConfirmationOnlyForConfirmingAgentsAtMainPane) {
  struct Case {
    const char* pane;
    const char* type;
    bool want;
  };
  const std::vector<Case> cases = {
      {"w-1003", "claude", true},          {"w-1003:main.0", "zanu-claude", true},
      {"w-1003:main.0", "codex", true},    {"w-1003:main.0", "openclaw", true},
      {"w-1003:main.0", "Claude Code", true},  // canonicalised first
      {"w-1003:main.1", "claude", false},  {"w-1003:shell.0", "codex", false},
      {"w-1003:main.0", "gemini", false},  {"w-1003:main.0", "cursor", false},
      {"w-1003:main.0", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldConfirmPromptBeforeEnter(c.pane, c.type), c.want) << c.pane << " " << c.type;
  }
}

TEST(SendTextPure, OnlyAgentsWithDetectorsWaitForReadiness) {
  SendTimings t;
  for (const char* type : {"claude", "zanu-claude", "openclaw"}) {
    EXPECT_TRUE(agentSendProfile(type, t).readyWait) << type;
  }
  EXPECT_EQ(agentSendProfile("claude", t).readyLimit, std::chrono::seconds(90));
  EXPECT_EQ(agentSendProfile("openclaw", t).readyLimit, std::chrono::seconds(150));
  // cursor and copilot have no detector: waiting for them could only end in a time-out.
  for (const char* type : {"", "codex", "gemini", "hermes", "kiro-cli", "opencode", "zanu",
                           "cursor", "copilot"}) {
    EXPECT_FALSE(agentSendProfile(type, t).readyWait) << type;
  }
}

// A session with no row here is no pane of this server (a user's own shell, say): nothing is
// typed into it. A pane whose row names no agent type is typed into as a plain shell.
TEST_F(SendPaneTest, PlainBashPaneRunsTheCommandASessionWithoutRowIsNotTypedInto) {
  startSession("w-1002", "bash --norc --noprofile");
  ASSERT_TRUE(db()->run("DELETE FROM agent_config WHERE pane_id='w-1002:main.0'"));
  auto refused = sendTextToPaneDirect("w-1002", "echo refused");
  EXPECT_FALSE(refused.has_value());
  EXPECT_NE(logText().find("[lazy-agent] \"w-1002:main.0\" lookup skipped: "), std::string::npos);
  EXPECT_EQ(capture("w-1002:main.0").find("refused"), std::string::npos) << capture("w-1002:main.0");

  addRow("w-1002:main.0", "");
  auto r = sendTextToPaneDirect("w-1002", "echo hi");
  ASSERT_TRUE(r.has_value()) << r.error().Message;
  EXPECT_TRUE(waitForScreen("w-1002:main.0", [](const std::string& s) {
    for (const auto& line : splitString(s, "\n")) {
      if (trimSpace(line) == "hi") return true;
    }
    return false;
  })) << capture("w-1002:main.0");
  auto send = traceStep("send-text");
  ASSERT_FALSE(send.empty());
  EXPECT_EQ(getString(send.back().fields, "mode"), "literal");
  EXPECT_EQ(send.back().text, "echo hi");
  auto done = traceStep("request-complete");
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back().fields["confirm_before_enter"], false);
  EXPECT_EQ(getString(done.back().fields, "pane_id"), "w-1002");
}

TEST_F(SendPaneTest, PasteModeFollowsTheTextShape) {
  // A worker pane (w-2…) also shows that a submitted prompt is noted for its masters.
  startSession("w-2001", fakeAgentCommand("plain", "rec"));
  struct Case {
    std::string text;
    std::string mode;
    int64_t chunks;
    std::string bytes;  // what the agent receives, Enter included
  };
  const std::string long601 = repeatText("é", 601);
  const std::string multi = repeatText("x", 300) + "\n" + repeatText("y", 300);
  const std::vector<Case> cases = {
      {repeatText("x", 600), "literal", 8, repeatText("x", 600) + "\r"},
      {long601, "chunked", 8, long601 + "\r"},
      {"a\r\nb", "bracketed-paste", 1, "\x1b[200~a\nb\x1b[201~\r"},
      // 601 code points over three paste pieces arrive whole and in order.
      {multi, "bracketed-paste", 8, "\x1b[200~" + multi + "\x1b[201~\r"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const size_t before = recorded("rec").size();
    auto r = sendTextToPaneDirect("w-2001", c.text);
    ASSERT_TRUE(r.has_value()) << r.error().Message;
    auto sends = traceStep("send-text");
    ASSERT_EQ(sends.size(), i + 1);
    EXPECT_EQ(getString(sends.back().fields, "mode"), c.mode) << i;
    EXPECT_EQ(getInt(sends.back().fields, "chunks"), c.chunks) << i;
    test::eventually([&] { return recorded("rec").size() >= before + c.bytes.size(); });
    EXPECT_EQ(recorded("rec").substr(before), c.bytes) << i;
  }
  EXPECT_NE(logText().find("[worker-complete] pending worker=w-2001 seq="), std::string::npos);
}


TEST_F(SendPaneTest, ClaudeThatBecomesReadyIsConfirmedBeforeAndAfterEnter) {
  const std::string readyFile = dir() + "/claude.ready";
  startSession("w-1003", fakeAgentCommand("claude", "claude", "--ready-file " + shellQuote(readyFile)));
  addRow("w-1003:main.0", "claude");

  auto delivery = std::async(std::launch::async, [] {
    return sendTextToPaneDirect("w-1003", "hello claude");
  });
  // Nothing is typed while the agent is still starting.
  ASSERT_TRUE(test::eventually([] { return hasStep("ready-wait-start"); }));
  ASSERT_TRUE(writeFileAtomic(readyFile, "").has_value());
  auto r = delivery.get();
  ASSERT_TRUE(r.has_value()) << r.error().Message;

  auto steps = traceSteps();
  EXPECT_EQ(steps.front(), "request");
  for (const char* step : {"ready-wait-start", "ready-wait-confirmed", "baseline-capture",
                           "send-text", "pre-submit-capture", "pre-submit-capture2",
                           "submit-enter", "post-submit-capture", "request-complete"}) {
    EXPECT_TRUE(hasStep(step)) << step;
  }
  EXPECT_FALSE(hasStep("lookup-skipped"));
  EXPECT_FALSE(hasStep("submit-warn"));

  auto pre = traceStep("pre-submit-capture");
  EXPECT_EQ(pre.back().fields["matched"], true);
  EXPECT_EQ(getString(pre.back().fields, "match_kind"), "matched-text");
  EXPECT_NE(pre.back().text.find("❯ hello claude"), std::string::npos);
  auto post = traceStep("post-submit-capture");
  EXPECT_EQ(post.back().fields["confirmed"], true);
  EXPECT_EQ(traceStep("submit-enter").size(), 1u);
  auto done = traceStep("request-complete");
  EXPECT_EQ(done[0].fields["confirm_before_enter"], true);
  EXPECT_EQ(getString(done[0].fields, "agent_type"), "claude");

  EXPECT_EQ(waitRecorded("claude", "hello claude\r"), "hello claude\r");
}

TEST_F(SendPaneTest, ClaudeThatNeverShowsTheSubmissionGetsFourEntersAndSucceeds) {
  startSession("w-1003", fakeAgentCommand("claude", "claude", "--no-proof"));
  addRow("w-1003:main.0", "claude");
  auto r = sendTextToPaneDirect("w-1003", "stubborn");
  ASSERT_TRUE(r.has_value()) << r.error().Message;

  auto enters = traceStep("submit-enter");
  ASSERT_EQ(enters.size(), 3u);
  EXPECT_EQ(getInt(enters[2].fields, "attempt"), 3);
  EXPECT_TRUE(hasStep("submit-timeout-enter-fallback"));
  // The fourth Enter gets a confirmation window of its own.
  bool fourth = false;
  for (const auto& rec : traceStep("post-submit-capture")) {
    if (getInt(rec.fields, "attempt") == 4) fourth = true;
  }
  EXPECT_TRUE(fourth);
  auto warn = traceStep("submit-warn");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(getString(warn[0].fields, "error"), "submit not confirmed for w-1003:main.0");
  EXPECT_EQ(getString(warn[0].fields, "treated_as"), "success");
  EXPECT_TRUE(hasStep("request-complete"));
  EXPECT_EQ(waitRecorded("claude", "stubborn\r\r\r\r"), "stubborn\r\r\r\r");
}

TEST_F(SendPaneTest, CodexWithoutProofOfSubmissionEndsInSoftTimeout) {
  startSession("w-1004", fakeAgentCommand("codex", "codex", "--no-proof"));
  ASSERT_TRUE(waitForScreen("w-1004:main.0", [](const std::string& s) {
    return s.find("OpenAI Codex") != std::string::npos;
  }));
  addRow("w-1004:main.0", "codex");
  auto r = sendTextToPaneDirect("w-1004", "hello codex");
  ASSERT_TRUE(r.has_value()) << r.error().Message;

  EXPECT_FALSE(hasStep("ready-wait-start"));  // codex is not waited for
  auto pre = traceStep("pre-submit-capture");
  ASSERT_FALSE(pre.empty());
  EXPECT_EQ(pre.back().fields["matched"], true);
  EXPECT_FALSE(hasStep("pre-submit-capture2"));  // no second look for codex
  EXPECT_EQ(traceStep("submit-enter").size(), 1u);
  auto soft = traceStep("submit-soft-timeout");
  ASSERT_EQ(soft.size(), 1u);
  EXPECT_NE(soft[0].text.find("› hello codex"), std::string::npos);
  EXPECT_FALSE(hasStep("submit-warn"));
  EXPECT_TRUE(hasStep("request-complete"));
  EXPECT_EQ(waitRecorded("codex", "hello codex\r"), "hello codex\r");
}

TEST_F(SendPaneTest, ClaudeAddressedByAnotherPaneIndexIsNotConfirmed) {
  startSession("w-1003", "bash --norc --noprofile");
  auto split = test::tmuxCli({"split-window", "-t", "w-1003:main", fakeAgentCommand("claude", "side")});
  ASSERT_TRUE(split.has_value()) << split.error().message;
  ASSERT_TRUE(waitForScreen("w-1003:main.1", [](const std::string& s) { return !s.empty(); }));
  addRow("w-1003:main.0", "claude");

  auto r = sendTextToPaneDirect("w-1003:main.1", "side prompt");
  ASSERT_TRUE(r.has_value()) << r.error().Message;
  for (const auto& step : traceSteps()) {
    EXPECT_FALSE(step.starts_with("pre-submit")) << step;
    EXPECT_FALSE(step.starts_with("baseline")) << step;
    EXPECT_FALSE(step.starts_with("post-submit")) << step;
  }
  auto done = traceStep("request-complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fields["confirm_before_enter"], false);
  EXPECT_EQ(getString(done[0].fields, "pane_id"), "w-1003:main.1");
  EXPECT_EQ(waitRecorded("side", "side prompt\r"), "side prompt\r");
}

TEST_F(SendPaneTest, CursorAndCopilotAreNotWaitedFor) {
  // The fake shows a screen no detector accepts; these types must not wait for it.
  for (const std::string type : {"cursor", "copilot"}) {
    const std::string session = type == "cursor" ? "w-1005" : "w-1006";
    startSession(session, fakeAgentCommand("claude", type, "--ready-file /nonexistent"));
    addRow(session + ":main.0", type);
    auto r = sendTextToPaneDirect(session, "go");
    ASSERT_TRUE(r.has_value()) << type << ": " << r.error().Message;
    EXPECT_EQ(waitRecorded(type, "go\r"), "go\r") << type;
  }
  EXPECT_FALSE(hasStep("ready-wait-start"));
  EXPECT_EQ(traceStep("request-complete").size(), 2u);
}

TEST_F(SendPaneTest, FailuresBeforeAnythingIsTyped) {
  startSession("w-1002", "bash --norc --noprofile");  // a tmux server to ask
  struct Case {
    std::string pane, text;
    int status;
    std::string messagePrefix;
  };
  const std::vector<Case> cases = {
      {"", "hi", 400, "win_id required"},
      {"w-1002", " \t\r\n ", 400, "text required"},
      {"w-1009", "hi", 500, "failed to send text: "},  // no such session
  };
  for (const auto& c : cases) {
    auto r = sendTextToPaneDirect(c.pane, c.text);
    ASSERT_FALSE(r.has_value()) << c.pane;
    EXPECT_EQ(r.error().StatusCode, c.status) << c.pane;
    EXPECT_TRUE(r.error().Message.starts_with(c.messagePrefix)) << r.error().Message;
    EXPECT_TRUE(r.error().RestoreInput);
    EXPECT_FALSE(r.error().PaneUpdated);
  }
  EXPECT_TRUE(hasStep("send-text-error"));
}

TEST_F(SendPaneTest, EchoCheckReportsCaptureFailures) {
  startSession("w-1002", "bash --norc --noprofile");
  SendTimings t = test::fastSendTimings();
  t.echoWindow = std::chrono::milliseconds(200);
  setSendTimings(t);
  auto kind = waitForPromptEchoBeforeEnter("w-1009:main.0", "claude", "x", "literal", nullptr, "");
  ASSERT_FALSE(kind.has_value());
  EXPECT_TRUE(kind.error().message.starts_with("prompt echo confirm failed for w-1009:main.0: "))
      << kind.error().message;
}

TEST_F(SendPaneTest, SendPaneTextTypesLineByLine) {
  startSession("w-1002", fakeAgentCommand("plain", "lines"));
  sendPaneText("w-1002", "one\ntwo");
  EXPECT_EQ(waitRecorded("lines", "one\rtwo\r"), "one\rtwo\r");
}

}  // namespace
}  // namespace zanu
