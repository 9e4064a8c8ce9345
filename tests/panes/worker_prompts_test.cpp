#include "panes/worker_prompts.h"

#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <re2/re2.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "core/db.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class WorkerPrompts : public ::testing::Test {
 protected:
  void SetUp() override {
    home.initDatabase();
    addPane("w-1002:main.0", " Worker ");
    addPane("w-1003:main.0", "master");
    addPane("w-1005:main.0", std::nullopt);
    addPane("w-2001:main.0", std::nullopt);
    logs.clear();  // only what the test itself logs
  }

  static void addPane(const std::string& pane, std::optional<std::string> role) {
    auto r = role ? db()->exec("INSERT INTO agent_config (pane_id, termd_port, role) VALUES (?, 1, ?)",
                               {pane, *role})
                  : db()->exec("INSERT INTO agent_config (pane_id, termd_port) VALUES (?, 1)", {pane});
    ASSERT_TRUE(r) << r.error().message;
  }
  static void bind(const std::string& master, const std::string& agent, const std::string& status) {
    auto r = db()->exec("INSERT INTO pane_agents (pane_id, agent_name, status) VALUES (?, ?, ?)",
                        {master, agent, status});
    ASSERT_TRUE(r) << r.error().message;
  }
  std::vector<std::string> taken() { return logs.take(); }

  test::TempHome home;
  test::LogCapture logs;
};

TEST_F(WorkerPrompts, WhoIsAWorker) {
  struct Case {
    const char* pane;
    bool worker;
    const char* role;
  };
  const std::vector<Case> cases = {
      {"w-1002", true, "worker"},          // role " Worker " in its row
      {"w-1002:main.0", true, "worker"},
      {"w-2001", true, ""},                // the number alone makes a worker
      {"w-2999", true, ""},                // no row either
      {"w-1003", false, "master"},
      {"w-1004", false, ""},               // no row
      {"w-1005", false, ""},               // row without a role
      {"w-1002:1.0", false, ""},           // another window names no row
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isWorkerPane(c.pane), c.worker) << c.pane;
    EXPECT_EQ(paneRole(c.pane), c.role) << c.pane;
  }
}

TEST(WorkerPromptText, WhichPromptsAreTracked) {
  struct Case {
    const char* text;
    bool tracked;
  };
  const std::vector<Case> cases = {
      {"fix the build", true},
      {"  [w-2001] ✓ work done  ", false},
      {"[w-2001] work done please", true},
      {"[task] review this", true},
      {"done: [x] work done", true},  // does not begin with "["
      {"   \n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shouldTrackWorkerPrompt(c.text), c.tracked) << c.text;
}

TEST_F(WorkerPrompts, SubmittedPromptsAreLoggedWithSequence) {
  markWorkerPromptSubmitted("w-2001", "[w-2002] ✓ work done");  // a notice: not tracked
  markWorkerPromptSubmitted("w-1003", "plain text");            // not a worker
  EXPECT_TRUE(taken().empty());

  markWorkerPromptSubmitted("w-2001:main.0", "  [task] check \"this\"\n\tnow ");
  markWorkerPromptSubmitted("w-1002", "second");
  auto lines = taken();
  ASSERT_EQ(lines.size(), 2u);
  static const RE2 line(R"(\[worker-complete\] pending worker=(\S+) seq=(\d+) text=(.*))");
  std::string w1, w2, t1, t2;
  long long s1 = 0, s2 = 0;
  ASSERT_TRUE(RE2::PartialMatch(lines[0], line, &w1, &s1, &t1)) << lines[0];
  ASSERT_TRUE(RE2::PartialMatch(lines[1], line, &w2, &s2, &t2)) << lines[1];
  EXPECT_EQ(w1, "w-2001");
  EXPECT_EQ(t1, R"("[task] check \"this\"\n\tnow")");
  EXPECT_EQ(w2, "w-1002");
  EXPECT_EQ(t2, R"("second")");
  EXPECT_EQ(s2, s1 + 1);

  // Parallel senders never share a sequence number.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i] {
      for (int n = 0; n < 25; ++n) markWorkerPromptSubmitted("w-" + std::to_string(2001 + i), "go");
    });
  }
  for (auto& t : threads) t.join();
  std::set<long long> seqs;
  for (const auto& l : taken()) {
    long long seq = 0;
    ASSERT_TRUE(RE2::PartialMatch(l, line, nullptr, &seq)) << l;
    seqs.insert(seq);
  }
  ASSERT_EQ(seqs.size(), 100u);
  EXPECT_EQ(*seqs.begin(), s2 + 1);
  EXPECT_EQ(*seqs.rbegin(), s2 + 100);
}

TEST_F(WorkerPrompts, ReplyFinishedLogsMasters) {
  bind("w-1001", "w-2001", "active");
  bind("w-1003", "w-2001", "inactive");
  bind("w-1005", "w-2001", "active");
  bind("w-1001", "w-2002", "active");

  auto masters = listActiveMasterPanesForWorker("w-2001:main.0");
  ASSERT_TRUE(masters) << masters.error().message;
  EXPECT_EQ(*masters, (std::vector<std::string>{"w-1001", "w-1005"}));
  auto none = listActiveMasterPanesForWorker("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  notifyWorkerReplyFinished("w-2001:main.0", "  ");
  auto lines = taken();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("[hook] worker reply finished trigger worker=w-2001 "
                                  "status=completed active_masters=w-1001,w-1005"));
  EXPECT_THAT(lines[1], HasSubstr("[hook] worker reply finished push suppressed worker=w-2001 "
                                  "status=completed"));

  // Every pane, worker or not; a pane without masters lists none.
  notifyWorkerReplyFinished("w-1003", " failed ");
  lines = taken();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("trigger worker=w-1003 status=failed active_masters="));
  EXPECT_THAT(lines[0], Not(HasSubstr("w-1001")));

  notifyWorkerReplyFinished("", "completed");
  EXPECT_TRUE(taken().empty());

  // Masters are kept between turns until the database changes, by this process or another.
  ASSERT_TRUE(db()->exec("UPDATE pane_agents SET status='inactive' WHERE pane_id='w-1005'"));
  masters = listActiveMasterPanesForWorker("w-2001");
  ASSERT_TRUE(masters);
  EXPECT_EQ(*masters, (std::vector<std::string>{"w-1001"}));
  auto cli = runProcess({"sqlite3", home.stateRoot() + "/db/data.db",
                         "INSERT INTO pane_agents (pane_id, agent_name, status) VALUES ('w-1007', 'w-2001', 'active')"},
                        {.timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(cli.ok()) << cli.error << cli.err;
  masters = listActiveMasterPanesForWorker("w-2001");
  ASSERT_TRUE(masters);
  EXPECT_EQ(*masters, (std::vector<std::string>{"w-1001", "w-1007"}));

  ASSERT_TRUE(db()->exec("DROP TABLE pane_agents"));
  EXPECT_FALSE(listActiveMasterPanesForWorker("w-2001"));
  notifyWorkerReplyFinished("w-2001", "");
  lines = taken();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[hook] worker reply finished lookup failed worker=w-2001 "
                                  "status=completed err="));
}

}  // namespace
}  // namespace zanu
