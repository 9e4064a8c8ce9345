// Lite profiles: defaults, the file over them, and the resolution of one agent.
#include "agent/lite_config.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "agent/employee_templates.h"
#include "base/files.h"
#include "core/db.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

const std::set<std::string> kCoordinate = {"todo_add", "todo_list", "todo_update", "agent_list", "agent_msg", "agent_capture"};

std::set<std::string> plus(std::set<std::string> s, std::initializer_list<std::string> more) {
  s.insert(more.begin(), more.end());
  return s;
}

TEST(LiteConfig, ExpandGroups) {
  auto groups = defaultLiteConfig().ToolGroups;
  EXPECT_EQ(expandGroups({"coordinate", " shell2 ", "", "shell"}, groups), plus(kCoordinate, {"shell2", "shell"}));
  EXPECT_EQ(expandGroups({}, groups), std::set<std::string>{});
  EXPECT_EQ(expandGroups({"handoff"}, groups), (std::set<std::string>{"agent_list", "agent_msg", "agent_capture"}));
}

class LiteResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    ws_ = home_.home() + "/Z";
    ASSERT_TRUE(mkdirAll(ws_).has_value());
    ASSERT_TRUE(mkdirAll(home_.stateRoot() + "/db").has_value());
  }
  void agents(const std::string& text) { ASSERT_TRUE(writeFileAtomic(ws_ + "/AGENTS.md", text).has_value()); }
  // A fresh modification time, so the cached file is read again.
  void writeStamped(const std::string& path, const std::string& text) {
    ASSERT_TRUE(writeFileAtomic(path, text).has_value());
    struct timespec ts[2] = {{0, UTIME_NOW}, {time(nullptr) + (++bumps_), 0}};
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
  }
  test::TempHome home_;
  std::string ws_;
  int bumps_ = 0;
};

TEST_F(LiteResolve, Table) {
  struct Case {
    const char* name;
    std::string agentsMD;
    std::string profile;
    std::set<std::string> enabled;
    bool external;
  };
  std::vector<Case> cases = {
      {"no front matter", "Be nice.", "dispatcher", kCoordinate, false},
      {"coordinate and shell", "---\ntools: [coordinate, shell]\n---\nx", "dispatcher", plus(kCoordinate, {"shell"}), false},
      {"assistant may not shell", "---\nprofile: assistant\ntools: [shell]\n---\n", "assistant", {}, false},
      {"empty list enables nothing", "---\ntools: []\n---\n", "dispatcher", {}, false},
      {"unknown profile falls back", "---\nprofile: nobody\n---\n", "dispatcher", kCoordinate, false},
      {"liaison is lower-cased and external", "---\nprofile: Liaison\n---\n", "liaison",
       {"a2a_status", "a2a_tasks_list", "a2a_task_get", "a2a_task_publish", "a2a_task_close", "a2a_msg_send", "a2a_thread_msgs",
        "a2a_threads", "a2a_inbox", "agent_list", "agent_msg", "agent_capture"},
       true},
  };
  for (const auto& c : cases) {
    agents(c.agentsMD);
    liteResolved r = resolveLiteConfig("w-3601", ws_);
    EXPECT_EQ(r.Profile, c.profile) << c.name;
    EXPECT_EQ(r.Enabled, c.enabled) << c.name;
    EXPECT_EQ(r.External, c.external) << c.name;
  }
  agents("Be nice.");
  liteResolved r = resolveLiteConfig("w-3601", ws_);
  EXPECT_EQ(r.System, resolveSystemBase("@dispatcher") + "\n\n# 角色说明\nBe nice.\n\n你自己的 AGENT_ID 是 w-3601。");
}

TEST_F(LiteResolve, GrantsCustomToolsAndEmployeeTools) {
  const std::string cfg = home_.stateRoot() + "/db/lite-config.json";
  writeStamped(cfg, R"({"customTools":{"echo2":{"argv":["/bin/echo"]}},
                        "grants":{"by_agent":{"w-3601":["echo2","shell"]}}})");
  agents("---\ntools: [coordinate, echo2]\n---\n");
  liteResolved r = resolveLiteConfig("w-3601", ws_);
  EXPECT_EQ(r.Enabled, plus(kCoordinate, {"echo2"}));
  ASSERT_EQ(r.CustomTools.size(), 1u);
  EXPECT_TRUE(r.CustomTools.contains("echo2"));
  // The grant alone enables nothing the chosen groups do not name; another agent has no grant.
  EXPECT_FALSE(r.Enabled.contains("shell"));
  EXPECT_FALSE(resolveLiteConfig("w-3602", ws_).Enabled.contains("echo2"));
  // The liaison profile ignores grants and custom tools.
  agents("---\nprofile: liaison\ntools: [handoff, echo2]\n---\n");
  r = resolveLiteConfig("w-3601", ws_);
  EXPECT_FALSE(r.Enabled.contains("echo2"));
  EXPECT_TRUE(r.CustomTools.empty());
  // Broken JSON brings the defaults back at the next resolution.
  writeStamped(cfg, "{broken");
  agents("---\ntools: [coordinate, echo2]\n---\n");
  EXPECT_EQ(resolveLiteConfig("w-3601", ws_).Enabled, kCoordinate);

  // The employee template's tools win over the front matter; its prompt replaces the body.
  ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, agent_type, workspace, role_template) VALUES ('w-3601:main.0', 1, 'zanu', ?, 'hr')",
                        {ws_})
                  .has_value());
  writeStamped(employeeTemplatesPath(), "templates:\n  hr:\n    tools: [coordinate, onboard]\n    prompt: \" persona \"\n");
  r = resolveLiteConfig("w-3601", ws_);
  EXPECT_EQ(r.Enabled, plus(kCoordinate, {"agent_online"}));
  EXPECT_TRUE(r.System.ends_with("\n\n# 角色说明\npersona\n\n你自己的 AGENT_ID 是 w-3601。")) << r.System;
}

TEST_F(LiteResolve, RoleBase) {
  ASSERT_TRUE(mkdirAll(home_.stateRoot() + "/memory/agents").has_value());
  ASSERT_TRUE(writeFileAtomic(home_.stateRoot() + "/memory/agents/客服.md", "---\nprofile: assistant\n---\n\n  Body text \n").has_value());
  EXPECT_EQ(resolveSystemBase("@role:客服"), "Body text");
  EXPECT_EQ(resolveSystemBase("@role:/"), "");
  EXPECT_EQ(resolveSystemBase("plain base"), "plain base");
}

}  // namespace
}  // namespace zanu
