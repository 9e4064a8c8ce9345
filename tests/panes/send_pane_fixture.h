#pragma once
// Shared by the delivery, worker and route tests: a private HOME with a database, tmux panes on
// a private socket running the fake agent program, and readers for the send trace, the bytes a
// fake agent received and the log.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/db.h"
#include "panes/send_text.h"
#include "panes/send_trace.h"
#include "platform/tmux.h"
#include "support/log_capture.h"
#include "support/paths.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "support/tmux_cli.h"

namespace zanu::test {

// One send-trace record with the text block that followed it, if any.
struct TraceRecord {
  Json fields;
  std::string text;
  std::string step() const { return getString(fields, "step"); }
};

// The real waits are for agents that take their time; the fake agents answer at once.
inline SendTimings fastSendTimings() {
  using ms = std::chrono::milliseconds;
  SendTimings t;
  t.claudeReadyLimit = ms(20000);
  t.openClawReadyLimit = ms(20000);
  t.readyPoll = ms(50);
  t.echoPoll = ms(50);
  t.echoPollCodex = ms(30);
  t.echoSecondLook = ms(50);
  t.submitWindow = ms(300);
  t.submitPoll = ms(50);
  t.submitWindowCodex = ms(300);
  t.submitPollCodex = ms(30);
  t.enterPause = ms(100);
  t.chunkedEnterPause = ms(100);
  return t;
}

class SendPaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    setSendTimings(fastSendTimings());
    logs_.emplace();
  }
  void TearDown() override {
    logs_.reset();
    setSendTimings(SendTimings{});
  }

  std::string dir() const { return home_.root(); }
  std::string recordPath(const std::string& name) const { return dir() + "/" + name + ".bin"; }

  static std::string fakeAgent() {
    return std::string(sourceRootPath()) + "/tests/fixtures/fake_agents/fake_agent.py";
  }

  // The fake agent's command line; its bytes go to recordPath(name).
  std::string fakeAgentCommand(const std::string& kind, const std::string& name,
                               const std::string& extra = "") const {
    return "python3 " + shellQuote(fakeAgent()) + " --kind " + kind + " --record " +
           shellQuote(recordPath(name)) + " " + extra;
  }

  // A pane of this server (a row without an agent type unless addRow gives one) whose session
  // has a window "main" running command; returns once the pane has drawn something.
  void startSession(const std::string& session, const std::string& command) {
    ASSERT_TRUE(db()->run("INSERT OR IGNORE INTO agent_config (pane_id, termd_port, agent_type) VALUES (?, 1, '')",
                          {session + ":main.0"}));
    auto r = test::tmuxCli({"new-session", "-d", "-s", session, "-n", "main", "-x", "160", "-y", "50",
                      command});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    waitForScreen(session + ":main.0", [](const std::string& s) { return !s.empty(); });
  }

  void addRow(const std::string& paneID, const std::string& agentType,
              const std::string& workspace = "") {
    auto r = db()->exec(
        "INSERT INTO agent_config (pane_id, termd_port, agent_type, workspace) VALUES (?,?,?,?) "
        "ON CONFLICT(pane_id) DO UPDATE SET agent_type=excluded.agent_type, workspace=excluded.workspace",
        {paneID, "1", agentType, workspace});
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }

  static std::string capture(const std::string& pane) {
    return test::tmuxCli({"capture-pane", "-t", pane, "-p", "-J", "-S", "-160"}).value_or("");
  }

  // Polls the screen until pred holds (a guard against hanging, not a timing check).
  static bool waitForScreen(const std::string& pane,
                            const std::function<bool(const std::string&)>& pred) {
    return test::eventually([&] { return pred(capture(pane)); });
  }

  std::string recorded(const std::string& name) const {
    return readFile(recordPath(name)).value_or("");
  }

  // Waits until the fake agent has received exactly want (or more than that).
  std::string waitRecorded(const std::string& name, const std::string& want) const {
    test::eventually([&] { return recorded(name).size() >= want.size(); });
    return recorded(name);
  }

  static std::vector<TraceRecord> traceRecords() {
    std::vector<TraceRecord> out;
    auto lines = splitString(readFile(tmuxSendTraceLogPath()).value_or(""), "\n");
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == "<<<" && !out.empty()) {
        std::vector<std::string> block;
        for (++i; i < lines.size() && lines[i] != ">>>"; ++i) block.push_back(lines[i]);
        out.back().text = joinStrings(block, "\n");
        continue;
      }
      if (lines[i].empty()) continue;
      auto parsed = parseJSON(lines[i]);
      if (parsed) out.push_back({*parsed, ""});
    }
    return out;
  }

  static std::vector<std::string> traceSteps() {
    std::vector<std::string> steps;
    for (const auto& r : traceRecords()) steps.push_back(r.step());
    return steps;
  }

  static std::vector<TraceRecord> traceStep(const std::string& step) {
    std::vector<TraceRecord> out;
    for (auto& r : traceRecords()) {
      if (r.step() == step) out.push_back(r);
    }
    return out;
  }

  static bool hasStep(const std::string& step) { return !traceStep(step).empty(); }

  static std::string logText() { return logs_->text(); }

  TempHome home_;
  // Static so that tests' plain lambdas can read it through logText().
  static inline std::optional<LogCapture> logs_;
};

inline std::string repeatText(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

}  // namespace zanu::test
