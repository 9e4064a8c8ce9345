// The fork route against real tmux and a real database, with a fake summariser on PATH, the
// fake agent started in the new pane and a recording stand-in for the built-in agent.
#include "lifecycle/pane_fork.h"

#include <cstdlib>
#include <mutex>
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "core/pane_ids.h"
#include "base/json.h"
#include "base/strings.h"
#include "lifecycle/route_fixture.h"
#include "panes/send_text.h"
#include "platform/msys.h"
#include "platform/tmux.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/paths.h"
#include "support/tmux_cli.h"

namespace zanu {
namespace {

struct Delivered {
  std::mutex mu;
  std::vector<std::tuple<std::string, std::string, std::string>> calls;
};

class PaneForkTest : public test::RouteTest {
 protected:
  void SetUp() override {
    home_.initDatabase();
    logs_.emplace();
    const std::string bin = home_.root() + "/bin";
    ASSERT_TRUE(mkdirAll(bin, 0755));
    // Modes: write (the summary), fail, empty (success, no file), hang.
    ASSERT_TRUE(writeFileDirect(bin + "/quillet",
                                "#!/bin/sh\n"
                                "echo \"$1\" >> \"$QUILLET_DIR/args\"\n"
                                "case \"$(cat \"$QUILLET_DIR/mode\")\" in\n"
                                "  write) printf 'the summary text\\n' > \"$QUILLET_DIR/out\"; echo wrote;;\n"
                                "  fail) echo broken >&2; exit 3;;\n"
                                "  hang) sleep 600;;\n"
                                "esac\n",
                                0755, true));
    oldPath_ = getEnv("PATH").value_or("");
    ::setenv("PATH", (bin + ":" + oldPath_).c_str(), 1);
    ::setenv("QUILLET_DIR", home_.root().c_str(), 1);
    ws_ = home_.root() + "/ws-src";
    ASSERT_TRUE(mkdirAll(ws_, 0755));
    ensureTmuxServer();
    SendTimings st;
    st.readyPoll = std::chrono::milliseconds(50);
    setSendTimings(st);
    ForkSettings fs;
    fs.readyPoll = std::chrono::milliseconds(50);
    fs.readySettle = std::chrono::milliseconds(10);
    fs.deliverZanu = [this](std::string_view s, std::string_view w, std::string_view t) {
      std::lock_guard lock(delivered_.mu);
      delivered_.calls.emplace_back(s, w, t);
      return true;
    };
    setForkSettings(fs);
    serve({{"/api/tmux/fork", handleForkPane}});
  }
  void TearDown() override {
    server_.reset();
    setForkSettings(ForkSettings{});
    setSendTimings(SendTimings{});
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("QUILLET_DIR");
    logs_.reset();
  }

  void mode(const std::string& m) {
    ASSERT_TRUE(writeFileDirect(home_.root() + "/mode", m, 0644, false));
    // The fake writes where the fork looks for the summary.
    ::unlink((home_.root() + "/out").c_str());
    ASSERT_TRUE(mkdirAll(ws_ + "/.zanu/history/summary", 0755));
    ::symlink((ws_ + "/.zanu/history/summary/current.md").c_str(), (home_.root() + "/out").c_str());
  }
  void source(const std::string& type, const std::string& extraCols = "",
              const std::vector<SqlValue>& extra = {}) {
    std::vector<SqlValue> params = {std::string("w-1002:main.0"), int64_t(7000), type, ws_,
                                    std::string("Src")};
    params.insert(params.end(), extra.begin(), extra.end());
    std::string marks;
    for (size_t i = 0; i < extra.size(); ++i) marks += ", ?";
    run("INSERT INTO agent_config (pane_id, termd_port, agent_type, workspace, title" + extraCols +
            ") VALUES (?, ?, ?, ?, ?" + marks + ")",
        params);
  }
  Json fork(const std::string& body, int status = 200) {
    auto r = request("POST", "/api/tmux/fork", body);
    EXPECT_EQ(r.status, status) << r.body;
    return parseJSON(r.body).value_or(Json("unparsable: " + r.body));
  }
  std::string scalar(const std::string& sql, const std::vector<SqlValue>& params = {}) {
    auto row = db()->queryRow(sql, params);
    return row && *row ? (*row)->text(0) : "<none>";
  }
  // Replaces whatever the new pane runs with the fake agent, recording what it receives.
  std::string startFakeAgent(const std::string& target, const std::string& kind) {
    const std::string record = home_.root() + "/record-" + kind;
    const std::string cmd = "python3 " + shellQuote(std::string(test::sourceRootPath()) +
                                                    "/tests/fixtures/fake_agents/fake_agent.py") +
                            " --kind " + kind + " --record " + shellQuote(record);
    EXPECT_TRUE(test::tmuxCli({"respawn-pane", "-k", "-t", target, cmd}).has_value());
    return record;
  }
  bool received(const std::string& record, const std::string& text) {
    return test::eventually([&] {
      return replaceAll(readFile(record).value_or(""), "\r", "").find(text) != std::string::npos;
    });
  }

  std::optional<test::LogCapture> logs_;
  std::string oldPath_, ws_;
  Delivered delivered_;
};

TEST_F(PaneForkTest, Refusals) {
  source("hermes");
  mode("fail");
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"{}", 400, "source_pane_id required"},
      {"not json", 400, "source_pane_id required"},
      {R"({"source_pane_id":"  "})", 400, "source_pane_id required"},
      {R"({"source_pane_id":"w-4040"})", 404, "source pane not found"},
      {R"({"source_pane_id":"w-1002"})", 500, "create fork failed: agent_type not allowed in current mode"},
  };
  for (const auto& [body, status, detail] : cases) {
    EXPECT_EQ(fork(body, status)["detail"], detail) << body;
  }
}

TEST_F(PaneForkTest, ClaudeForkInheritsTheSummary) {
  source("claude");
  mode("write");
  auto r = fork(R"({"source_pane_id":"w-1002"})");
  const std::string summary = ws_ + "/.zanu/history/summary/current.md";
  EXPECT_EQ(r["source_pane_id"], "w-1002:main.0");
  EXPECT_EQ(r["prompt_pending"], true);
  EXPECT_EQ(r["prompt_path"], summary);
  const std::string target = r.value("pane_id", "");
  ASSERT_TRUE(target.starts_with("w-100") && target.ends_with(":main.0")) << r;
  EXPECT_EQ(trimSpace(readFile(home_.root() + "/args").value_or("")), "w-1002");
  EXPECT_EQ(scalar("SELECT source_kind || ',' || source_ref || ',' || use_mitm || ',' || title "
                   "FROM agent_config WHERE pane_id=?", {target}),
            "fork,w-1002,1,Fork of Src");
  EXPECT_EQ(scalar("SELECT pane_id FROM pane_agents WHERE agent_name=?", {shortPaneID(target)}), "w-1001");
  EXPECT_TRUE(logs_->contains("[fork] w-1002 summary generated -> wrote ("));

  const std::string record = startFakeAgent(target, "claude");
  EXPECT_TRUE(received(record, "You are a fork of agent w-1002 — its continuation, not a fresh assistant."));
  EXPECT_TRUE(received(record, summary));
}

TEST_F(PaneForkTest, NoUsableSummaryGivesTheGenericPrompt) {
  source("claude", ", use_mitm", {int64_t(0)});
  mode("fail");
  // An earlier run's summary is not handed over.
  ASSERT_TRUE(writeFileDirect(ws_ + "/.zanu/history/summary/current.md", "stale", 0644, false));
  ASSERT_TRUE(mkdirAll(ws_ + "/.zanu/history", 0755));
  ASSERT_TRUE(writeFileDirect(ws_ + "/.zanu/history/current.json", "{}", 0644, false));
  auto r = fork(R"({"source_pane_id":"w-1002","title":" Mine ","master_pane_id":"w-1009"})");
  EXPECT_EQ(r["prompt_path"], "");
  const std::string target = r.value("pane_id", "");
  EXPECT_EQ(trimSpace(readFile(home_.root() + "/args").value_or("")), ws_ + "/.zanu/history/current.json");
  EXPECT_EQ(scalar("SELECT use_mitm || ',' || title FROM agent_config WHERE pane_id=?", {target}), "0,Mine");
  EXPECT_EQ(scalar("SELECT pane_id FROM pane_agents WHERE agent_name=?", {shortPaneID(target)}), "w-1009");
  EXPECT_TRUE(logs_->contains("[fork] quillet failed: exit status 3"));
  const std::string record = startFakeAgent(target, "claude");
  EXPECT_TRUE(received(record, "Hello, this is a fork. Please continue the work from the source agent."));
}

TEST_F(PaneForkTest, EmptyOrHangingSummariserMeansNoSummary) {
  source("claude");
  mode("empty");
  ASSERT_TRUE(writeFileDirect(ws_ + "/.zanu/history/summary/current.md", "", 0644, false));
  EXPECT_EQ(fork(R"({"source_pane_id":"w-1002"})")["prompt_path"], "");

  auto fs = forkSettings();
  fs.summaryTimeout = std::chrono::milliseconds(300);
  setForkSettings(fs);
  mode("hang");
  auto r = fork(R"({"source_pane_id":"w-1002"})");
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["prompt_path"], "");
  EXPECT_TRUE(logs_->contains("[fork] quillet failed: timed out"));
}

TEST_F(PaneForkTest, BuiltInAgentGetsTheContextDirectly) {
  source("zanu");
  mode("write");
  auto r = fork(R"({"source_pane_id":"w-1002"})");
  const std::string session = shortPaneID(r.value("pane_id", ""));
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(delivered_.mu);
    return delivered_.calls.size() == 1;
  }));
  {
    std::lock_guard lock(delivered_.mu);
    const auto& [s, w, text] = delivered_.calls[0];
    EXPECT_EQ(s, session);
    EXPECT_FALSE(w.empty());
    EXPECT_TRUE(text.starts_with("<fork-inherited-context>\nYou are a fork of agent w-1002")) << text;
    EXPECT_NE(text.find("\n\nthe summary text\n</fork-inherited-context>"), std::string::npos) << text;
  }
  EXPECT_TRUE(test::eventually([&] { return logs_->contains("zanu inherit context delivered (summary 16 bytes)"); }));

  mode("fail");
  fork(R"({"source_pane_id":"w-1002"})");
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(delivered_.mu);
    return delivered_.calls.size() == 2;
  }));
  std::lock_guard lock(delivered_.mu);
  EXPECT_EQ(std::get<2>(delivered_.calls[1]),
            "You are a fork of agent w-1002. No prior-conversation summary is available — wait for instructions.");
}

TEST_F(PaneForkTest, AgentThatNeverBecomesReadyIsNotTyped) {
  source("gemini");
  mode("write");
  auto fs = forkSettings();
  fs.readyLimit = std::chrono::milliseconds(500);
  setForkSettings(fs);
  auto r = fork(R"({"source_pane_id":"w-1002"})");
  const std::string target = r.value("pane_id", "");
  const std::string record = startFakeAgent(target, "plain");
  EXPECT_TRUE(test::eventually([&] { return logs_->contains("[fork] " + target + " timeout waiting for agent ready"); }));
  EXPECT_FALSE(logs_->contains("inherit prompt sent"));
  EXPECT_EQ(readFile(record).value_or(""), "");
}

}  // namespace
}  // namespace zanu
