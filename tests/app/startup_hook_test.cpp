#include "app/startup_hook.h"

#include <gtest/gtest.h>

#include "audit/audit.h"
#include "core/db.h"
#include "hub/chat_hub.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

class StartupHook : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    theChatHub().resetForTests();
    // w-1002 works for w-1001; the inactive row for w-1003 must not be told.
    ASSERT_TRUE(db()->run("INSERT INTO pane_agents (pane_id, agent_name) VALUES ('w-1001', 'w-1002')"));
    ASSERT_TRUE(db()->run(
        "INSERT INTO pane_agents (pane_id, agent_name, status) VALUES ('w-1003', 'w-1002', 'removed')"));
    master_ = std::make_shared<chatClient>(nullptr, "w-1001", "c1");
    other_ = std::make_shared<chatClient>(nullptr, "w-1003", "c3");
    ASSERT_TRUE(theChatHub().registerClient(master_));
    ASSERT_TRUE(theChatHub().registerClient(other_));
  }
  void TearDown() override { theChatHub().resetForTests(); }

  static std::vector<Json> drain(chatClient& c) {
    std::vector<Json> out;
    ChatFrame f;
    while (c.send.take(f, std::chrono::steady_clock::now()) == ChatFrameQueue::Took::Frame) {
      out.push_back(parseJSON(*f).value_or(Json()));
    }
    return out;
  }
  static paneSt st(const char* status) {
    paneSt s;
    s.Status = status;
    return s;
  }

  test::TempHome home_;
  test::LogCapture logs_;
  std::shared_ptr<chatClient> master_, other_;
};

TEST_F(StartupHook, ThinkingToIdleTellsTheActiveMaster) {
  drain(*master_);
  drain(*other_);
  startupStatusHook("w-1002:main.0", st("thinking"), st("idle"));
  ASSERT_TRUE(logs_.contains("[hook] notified master w-1001 (chatbus): worker w-1002 idle"));
  auto frames = drain(*master_);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["type"], "worker_idle");
  const Json want = {{"protocol", "zanu/v1"},
                     {"from", "w-1002"},
                     {"type", "task_result"},
                     {"data",
                      {{"worker", "w-1002"},
                       {"status", "idle"},
                       {"message", "Worker w-1002 finished (thinking \u2192 idle)"}}}};
  EXPECT_EQ(frames[0]["data"], want);
  EXPECT_TRUE(drain(*other_).empty());
}

TEST_F(StartupHook, OtherChangesDoNothing) {
  drain(*master_);
  for (auto [from, to] : std::vector<std::pair<const char*, const char*>>{
           {"idle", "thinking"}, {"working", "idle"}, {"thinking", "compacting"}, {"", "idle"}}) {
    startupStatusHook("w-1002", st(from), st(to));
  }
  EXPECT_TRUE(drain(*master_).empty());
  EXPECT_FALSE(logs_.contains("[hook]"));
}

TEST_F(StartupHook, AuditEnabledOnlyForTrue) {
  auto store = [](const std::string& v) {
    ASSERT_TRUE(db()->run(
        "INSERT INTO global_vars (key_name, value) VALUES ('global_settings', ?) "
        "ON CONFLICT(key_name) DO UPDATE SET value=excluded.value",
        {v}));
  };
  EXPECT_FALSE(auditEnabled());
  for (auto [value, want] : std::vector<std::pair<std::string, bool>>{
           {R"({"audit_enabled":true})", true},
           {R"({"audit_enabled":"true"})", false},
           {R"({"audit_enabled":false})", false},
           {"[true]", false},
           {"", false},
           {"not json", false}}) {
    store(value);
    EXPECT_EQ(auditEnabled(), want) << value;
  }
}

}  // namespace
}  // namespace zanu
