// "zanu-code reseed-memory" on a real database and real workspaces.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/db.h"
#include "support/paths.h"
#include "support/server_process.h"

namespace zanu::test {
namespace {

namespace fs = std::filesystem;

class ReseedE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zanu-reseed-e2e-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    ASSERT_TRUE(mkdirAll(home_ + "/zanu-ai/db").has_value());
    auto d = DB::open(home_ + "/zanu-ai/db/data.db", 1);
    ASSERT_TRUE(d.has_value()) << d.error().message;
    db_ = std::move(*d);
    db_->Migrate();
    ASSERT_TRUE(mkdirAll(home_ + "/zanu-ai/memory/agents").has_value());
    ASSERT_TRUE(writeFileAtomic(home_ + "/zanu-ai/memory/global.md", "G {{AGENT_ID}}\n").has_value());
  }
  void TearDown() override {
    db_.reset();
    removeTestDir(home_);
  }
  void addPane(const std::string& id, const std::string& type, const std::string& ws, const std::string& role = "") {
    ASSERT_TRUE(db_->run("INSERT INTO agent_config (pane_id, termd_port, agent_type, workspace, role_template) VALUES (?, 1, ?, ?, ?)",
                         {id + ":main.0", type, ws, role})
                    .has_value());
  }
  RunResult reseed(std::vector<std::string> args) {
    args.insert(args.begin(), "reseed-memory");
    return runBinary(home_, args, {{"TMUX_TMPDIR", home_ + "/.tmux-tmp"}});
  }
  std::string home_;
  std::unique_ptr<DB> db_;
};

TEST_F(ReseedE2E, FlagsAndSelectors) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--ids", "w-1", "--all"}, {}, {"-ids=", "-offline=false"}}) {
    auto r = reseed(args);
    EXPECT_EQ(r.status, 2) << joinStrings(args, " ");
    EXPECT_NE(r.err.find("Usage: zanu-code reseed-memory (--ids w-1,w-2 | --offline | --all) [--dry-run]"), std::string::npos) << r.err;
  }
  EXPECT_EQ(reseed({"-h"}).status, 0);
  auto bogus = reseed({"--bogus"});
  EXPECT_EQ(bogus.status, 2);
  EXPECT_NE(bogus.err.find("flag provided but not defined: -bogus"), std::string::npos) << bogus.err;
  auto missing = reseed({"--ids", "w-9999"});
  EXPECT_EQ(missing.status, 0) << missing.err;
  EXPECT_NE(missing.err.find("reseed-memory: w-9999 not found in agent_config — skipped"), std::string::npos);
  EXPECT_EQ(missing.out, "reseed-memory: no matching agents\n");
}

TEST_F(ReseedE2E, RewritesOnceKeepsTheCustomTailAndBacksUp) {
  ASSERT_TRUE(mkdirAll(home_ + "/wc").has_value());
  addPane("w-3401", "claude", "~/wc");
  const std::string guide = home_ + "/wc/CLAUDE.md";
  ASSERT_TRUE(writeFileAtomic(guide, "X\n<!-- zanu:custom -->\nmine\n").has_value());
  auto r = reseed({"--ids", "w-3401,w-3401:main.0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "  w-3401: CLAUDE.md reseeded\nreseed-memory: 1/1 done (dry-run=false)\n");
  EXPECT_EQ(readFile(guide).value_or(""), "G w-3401\n\n<!-- zanu:custom -->\nmine\n");
  int backups = 0;
  for (const auto& e : fs::directory_iterator(home_ + "/wc/.zanu/memory-backups")) {
    ++backups;
    EXPECT_TRUE(e.path().filename().string().starts_with("CLAUDE.md.2")) << e.path();
    EXPECT_EQ(e.path().filename().string().size(), std::string("CLAUDE.md.20250301-142530").size());
    EXPECT_EQ(readFile(e.path().string()).value_or(""), "X\n<!-- zanu:custom -->\nmine\n");
  }
  EXPECT_EQ(backups, 1);
  auto again = reseed({"--ids", "w-3401"});
  EXPECT_EQ(again.out, "  w-3401: CLAUDE.md unchanged\nreseed-memory: 1/1 done (dry-run=false)\n");
}

TEST_F(ReseedE2E, ATemplateHoldingTheMarkerDoesNotStackMarkers) {
  const std::string role = readFile(std::string(sourceRootPath()) + "/embed/agent-roles/产品经理.md").value_or("");
  ASSERT_FALSE(role.empty());
  ASSERT_TRUE(writeFileAtomic(home_ + "/zanu-ai/memory/agents/产品经理.md", role).has_value());
  ASSERT_TRUE(mkdirAll(home_ + "/wz").has_value());
  addPane("w-3402", "zanu", home_ + "/wz", "产品经理");
  ASSERT_TRUE(writeFileAtomic(home_ + "/wz/AGENTS.md", "old\n<!-- zanu:custom -->\nmine\n").has_value());
  std::string last;
  for (int i = 0; i < 3; ++i) {
    auto r = reseed({"--all"});
    EXPECT_EQ(r.status, 0) << r.err;
    last = r.out;
  }
  EXPECT_EQ(last, "  w-3402: AGENTS.md unchanged\nreseed-memory: 1/1 done (dry-run=false)\n");
  std::string text = readFile(home_ + "/wz/AGENTS.md").value_or("");
  size_t markers = 0;
  for (size_t at = text.find("<!-- zanu:custom -->"); at != std::string::npos; at = text.find("<!-- zanu:custom -->", at + 1)) ++markers;
  EXPECT_EQ(markers, 1u) << text;
  EXPECT_TRUE(text.ends_with("\n\n<!-- zanu:custom -->\nmine\n")) << text;
  EXPECT_NE(text.find("产品经理 w-3402"), std::string::npos) << text;
}

TEST_F(ReseedE2E, PreviewAndFailures) {
  ASSERT_TRUE(mkdirAll(home_ + "/wc").has_value());
  addPane("w-3401", "claude", home_ + "/wc");
  addPane("w-3403", "hermes", home_ + "/wh");
  addPane("w-3404", "codex", "");
  const std::string preview = home_ + "/preview";
  auto r = reseed({"--all", "--dry-run", "--out-dir", preview});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile(preview + "/w-3401/CLAUDE.md").value_or(""), "G w-3401");
  EXPECT_FALSE(fs::exists(home_ + "/wc/CLAUDE.md"));
  EXPECT_NE(r.out.find("  w-3401: CLAUDE.md differs → " + preview + "/w-3401/CLAUDE.md\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("reseed-memory: 1/3 done (dry-run=true)\n")) << r.out;
  EXPECT_NE(r.err.find("reseed-memory: w-3403: agent_type \"hermes\" has no guidance file — skipped"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("reseed-memory: w-3404: no workspace configured"), std::string::npos) << r.err;
  auto dry = reseed({"--ids", "w-3401", "--dry-run"});
  EXPECT_EQ(dry.out, "  w-3401: would rewrite CLAUDE.md (backup first)\nreseed-memory: 1/1 done (dry-run=true)\n");
  EXPECT_FALSE(fs::exists(home_ + "/wc/CLAUDE.md"));
  // A missing guidance file is created without a backup.
  EXPECT_EQ(reseed({"--ids", "w-3401"}).status, 0);
  EXPECT_EQ(readFile(home_ + "/wc/CLAUDE.md").value_or(""), "G w-3401");
  EXPECT_FALSE(fs::exists(home_ + "/wc/.zanu/memory-backups"));
}

// "--offline" asks tmux for each agent's own session: a live w-1001 does not make w-100, whose
// session is gone, count as alive.
TEST_F(ReseedE2E, OfflineMatchesSessionNamesExactly) {
  addPane("w-100", "claude", home_ + "/w100");
  addPane("w-1001", "claude", home_ + "/w1001");
  ProcessOptions o;
  o.env = {{"TMUX_TMPDIR", home_ + "/.tmux-tmp"}};
  o.dropEnv = {"TMUX"};
  ASSERT_TRUE(mkdirAll(home_ + "/.tmux-tmp", 0700).has_value());
  auto started = runProcess({"tmux", "new-session", "-d", "-s", "w-1001", "sleep 600"}, o);
  ASSERT_EQ(started.exitCode, 0) << started.err;
  auto r = reseed({"--offline", "--dry-run"});
  (void)runProcess({"tmux", "kill-server"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "  w-100: would rewrite CLAUDE.md (backup first)\nreseed-memory: 1/1 done (dry-run=true)\n");
}

}  // namespace
}  // namespace zanu::test
