#include "queue/dispatch.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <SQLiteCpp/SQLiteCpp.h>

#include "base/timeutil.h"
#include "core/db.h"
#include "panes/send_pane_fixture.h"
#include "agent/fake_gateway.h"
#include "agent/zanu_session.h"
#include "support/fake_peer.h"
#include "support/tmux_cli.h"

namespace zanu {
namespace {

class DispatchTest : public test::SendPaneTest {
 protected:
  void SetUp() override {
    test::SendPaneTest::SetUp();
    setDispatchPause([this](std::chrono::milliseconds d) {
      {
        std::lock_guard lk(mu_);
        pauses_.push_back(d);
      }
      std::this_thread::sleep_for(d);
    });
  }
  void TearDown() override {
    setDispatchPause(nullptr);
    test::SendPaneTest::TearDown();
  }

  // A waiting row for pane (target form); returns its id.
  static int64_t queueRow(const std::string& pane, const std::string& message,
                          const std::string& type = "message", int64_t priority = 0,
                          std::optional<int64_t> machine = std::nullopt,
                          std::optional<int64_t> id = std::nullopt) {
    auto r = db()->queryRow(
        "INSERT INTO agent_queue (id, pane_id, message, type, priority, target_machine_id) "
        "VALUES (?,?,?,?,?,?) RETURNING id",
        {id ? SqlValue(*id) : SqlValue(nullptr), pane, message, type, priority,
         machine ? SqlValue(*machine) : SqlValue(nullptr)});
    EXPECT_TRUE(r && *r);
    return (*r)->integer(0);
  }

  static std::string status(int64_t id) {
    auto r = db()->queryRow("SELECT status, sent_at FROM agent_queue WHERE id=?", {id});
    if (!r || !*r) return "missing";
    std::string s = (*r)->text(0);
    // A sent row always carries its time.
    if (s == "sent" && (*r)->isNull(1)) s += " without sent_at";
    return s;
  }

  static int64_t addMachine(const std::string& key, const std::string& url,
                            const std::string& token) {
    auto r = db()->queryRow(
        "INSERT INTO machines (machine_key, url, token) VALUES (?,?,?) RETURNING id",
        {key, url, token});
    EXPECT_TRUE(r && *r);
    return (*r)->integer(0);
  }

  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard lk(mu_);
    return pauses_;
  }

  // The screen's lines that are exactly one of the words, in screen order.
  static std::vector<std::string> linesAmong(const std::string& screen,
                                             const std::vector<std::string>& words) {
    std::vector<std::string> out;
    for (const auto& line : splitString(screen, "\n")) {
      std::string t = trimSpace(line);
      if (std::find(words.begin(), words.end(), t) != words.end()) out.push_back(t);
    }
    return out;
  }

  static size_t occurrences(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos;
         pos = hay.find(needle, pos + needle.size())) {
      ++n;
    }
    return n;
  }

  std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(DispatchTest, RowsGoInPriorityOrderWithAPauseBetweenDeliveries) {
  startSession("w-1002", "bash --norc --noprofile");
  queueRow("w-1002:main.0", "echo r10", "message", 0, std::nullopt, 10);
  queueRow("w-1002:main.0", "echo r11", "message", 5, std::nullopt, 11);
  queueRow("w-1002:main.0", "echo r12", "message", 5, std::nullopt, 12);
  int64_t other = queueRow("w-1003:main.0", "echo other");  // another pane's row stays
  ASSERT_TRUE(db()->run("INSERT INTO agent_queue (pane_id, message, status) VALUES (?,?,'sent')",
                        {"w-1002:main.0", "echo r13"}));

  dispatchQueue("w-1002:main.0");

  const std::vector<std::string> words = {"r10", "r11", "r12", "r13"};
  EXPECT_TRUE(waitForScreen("w-1002:main.0", [&](const std::string& s) {
    return linesAmong(s, words).size() == 3;
  })) << capture("w-1002:main.0");
  EXPECT_EQ(linesAmong(capture("w-1002:main.0"), words),
            (std::vector<std::string>{"r11", "r12", "r10"}));
  for (int64_t id : {10, 11, 12}) EXPECT_EQ(status(id), "sent") << id;
  EXPECT_EQ(status(other), "pending");

  // A pause after each delivery but the last.
  EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>{kDispatchPause, kDispatchPause}));
  std::vector<TimePoint> starts;
  for (const auto& r : traceStep("request")) {
    auto t = parseRFC3339(getString(r.fields, "ts"));
    ASSERT_TRUE(t) << r.fields.dump();
    starts.push_back(*t);
  }
  ASSERT_EQ(starts.size(), 3u);
  for (size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - starts[i - 1], kDispatchPause) << i;
  }
  EXPECT_NE(logText().find("[queue] dispatched 3 msg(s) to w-1002\n"), std::string::npos)
      << logText();

  // Nothing left: a second dispatch delivers nothing and logs nothing.
  logs_->clear();
  dispatchQueue("w-1002:main.0");
  EXPECT_EQ(logText().find("[queue]"), std::string::npos) << logText();
}

TEST_F(DispatchTest, CommandRowsAreKeysForTheirOwnPaneOnly) {
  startSession("w-1007", "bash --norc --noprofile");
  ASSERT_TRUE(test::tmuxCli({"send-keys", "-t", "w-1007:main.0", "sleep 100", "Enter"}));
  ASSERT_TRUE(test::eventually([] {
    return test::tmuxCli({"display-message", "-p", "-t", "w-1007:main.0", "#{pane_current_command}"})
               .value_or("") == "sleep";
  }));
  int64_t interrupt = queueRow("w-1007:main.0", "C-c", "command", 1);
  int64_t echo = queueRow("w-1007:main.0", "echo alive", "command", 0);
  dispatchQueue("w-1007:main.0");
  EXPECT_TRUE(waitForScreen("w-1007:main.0", [&](const std::string& s) {
    return linesAmong(s, {"alive"}).size() == 1;
  })) << capture("w-1007:main.0");
  EXPECT_EQ(status(interrupt), "sent");
  EXPECT_EQ(status(echo), "sent");

  // A message that looks like tmux options is typed as it stands, into its own pane.
  startSession("w-1008", fakeAgentCommand("plain", "own"));
  startSession("w-1009", fakeAgentCommand("plain", "other"));
  int64_t dashed = queueRow("w-1008:main.0", "-t w-1009 x", "command");
  dispatchQueue("w-1008:main.0");
  EXPECT_EQ(waitRecorded("own", "-t w-1009 x\r"), "-t w-1009 x\r");
  EXPECT_EQ(recorded("other"), "");
  EXPECT_EQ(status(dashed), "sent");

  // No such pane: the row waits and the failure is logged.
  int64_t lost = queueRow("w-1099:main.0", "C-c", "command");
  dispatchQueue("w-1099:main.0");
  EXPECT_EQ(status(lost), "pending");
  EXPECT_NE(logText().find("[queue] failed to dispatch msg id=" + std::to_string(lost) +
                           " to w-1099: "),
            std::string::npos)
      << logText();
  EXPECT_NE(logText().find("[queue] dispatched 1 msg(s) to w-1099\n"), std::string::npos);
}

TEST_F(DispatchTest, OverlappingDispatchesDeliverEachRowOnce) {
  startSession("w-1004", fakeAgentCommand("plain", "agent"));
  const std::vector<std::string> messages = {"first-row", "second-row", "third-row"};
  for (const auto& m : messages) queueRow("w-1004:main.0", m);

  std::thread a([] { dispatchQueue("w-1004:main.0"); });
  std::thread b([] { dispatchQueue("w-1004:main.0"); });
  a.join();
  b.join();

  // Both dispatches have returned, so every delivery they made has reached the pane.
  std::string got = waitRecorded("agent", "first-row\rsecond-row\rthird-row\r");
  for (const auto& m : messages) EXPECT_EQ(occurrences(got, m), 1u) << m << " in " << got;
  EXPECT_EQ(got, "first-row\rsecond-row\rthird-row\r");
}

TEST_F(DispatchTest, APromptThatCannotBeDeliveredWaitsAndTheNextRowFollowsAtOnce) {
  SendTimings t = test::fastSendTimings();
  t.claudeReadyLimit = std::chrono::milliseconds(300);
  setSendTimings(t);
  addRow("w-1005:main.0", "claude");
  startSession("w-1005", fakeAgentCommand("claude", "agent", "--ready-file /nonexistent"));
  int64_t prompt = queueRow("w-1005:main.0", "never-typed", "message", 1);
  int64_t key = queueRow("w-1005:main.0", "Escape", "command", 0);

  dispatchQueue("w-1005:main.0");

  EXPECT_EQ(status(prompt), "pending");
  EXPECT_EQ(status(key), "sent");
  EXPECT_TRUE(pauses().empty());  // no pause after a failure, none after the last row
  EXPECT_NE(logText().find("[queue] failed to dispatch msg id=" + std::to_string(prompt) +
                           " to w-1005: "),
            std::string::npos)
      << logText();
  EXPECT_NE(logText().find("[queue] dispatched 2 msg(s) to w-1005\n"), std::string::npos);
  EXPECT_EQ(recorded("agent").find("never-typed"), std::string::npos);
}

TEST_F(DispatchTest, RowsForAnotherMachineAreForwardedWithThatMachinesToken) {
  test::FakePeer peer;
  peer.answer(200, "{\"success\":true}");
  startSession("w-1002", fakeAgentCommand("plain", "local"));
  addMachine("decoy", "http://127.0.0.1:1", "decoy-token");
  int64_t machine = addMachine("peer", peer.url("/"), "peer-token");
  int64_t fwd = queueRow("w-1002:main.0", "to the peer", "command", 0, machine);

  dispatchQueue("w-1002:main.0");

  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/workers/queue");
  EXPECT_EQ(reqs[0].authorization, "Bearer peer-token");
  EXPECT_EQ(parseJSON(reqs[0].body).value_or(Json()),
            (Json{{"pane_id", "w-1002"}, {"message", "to the peer"}, {"type", "command"}}));
  EXPECT_EQ(status(fwd), "sent");
  EXPECT_EQ(recorded("local"), "");
}

TEST_F(DispatchTest, AFailedForwardWaitsAndIsNeverDeliveredHere) {
  test::FakePeer peer;
  peer.answer(500, "peer is down\n");
  startSession("w-1002", fakeAgentCommand("plain", "local"));
  int64_t noURL = addMachine("no-url", "", "t");
  int64_t refusing = addMachine("refusing", peer.url(), "t");
  struct Case {
    int64_t machine;
    std::string why;
  };
  const std::vector<Case> cases = {
      {noURL, "machine " + std::to_string(noURL) + " missing url"},
      {refusing, "remote queue push failed: peer is down"},
      {999, ""},  // no such machine
  };
  std::vector<int64_t> rows;
  for (const auto& c : cases) rows.push_back(queueRow("w-1002:main.0", "echo x", "message", 0, c.machine));

  dispatchQueue("w-1002:main.0");

  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(status(rows[i]), "pending") << cases[i].machine;
    std::string line = "[queue] failed to forward msg id=" + std::to_string(rows[i]) +
                       " to machine " + std::to_string(cases[i].machine) + ": " + cases[i].why;
    EXPECT_NE(logText().find(line), std::string::npos) << line << "\n" << logText();
  }
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_TRUE(pauses().empty());
  EXPECT_EQ(recorded("local"), "");
  EXPECT_NE(logText().find("[queue] dispatched 3 msg(s) to w-1002\n"), std::string::npos);
}

TEST_F(DispatchTest, RowsForTheBuiltInAgentAreHandedOverNotTyped) {
  // The built-in agent's turn goes to this stand-in of the gateway route.
  test::FakeGateway gateway;
  startSession("w-1010", fakeAgentCommand("plain", "zanu"));
  addRow("w-1010:main.0", "zanu", home_.root());
  int64_t prompt = queueRow("w-1010:main.0", "hello agent");

  dispatchQueue("w-1010:main.0");

  EXPECT_EQ(status(prompt), "sent");
  ASSERT_TRUE(test::eventually([&] { return gateway.hits() == 1; }));
  EXPECT_EQ(gateway.seen()[0].body["messages"].back()["content"][0]["text"], "hello agent");
  // The turn ends before the gateway and the home go away.
  EXPECT_TRUE(test::eventually([&] { return !getZanuSession("w-1010", home_.root())->busyNow(); }));
  EXPECT_EQ(recorded("zanu"), "");
}

// A pane's waiting rows are found through an index, whatever the pane was sent before: the
// dispatch's look-up and the page's pending list never scan the delivered rows.
TEST_F(DispatchTest, WaitingRowsAreFoundThroughAnIndex) {
  for (const char* sql : {"SELECT id, message, type, target_machine_id FROM agent_queue "
                          "WHERE pane_id=? AND status IN ('pending','queued') ORDER BY priority DESC, id ASC",
                          "SELECT id FROM agent_queue q WHERE q.pane_id = ? AND q.status = ?"}) {
    std::string plan;
    ASSERT_TRUE(db()->withConn([&](SQLite::Database& c) {
      SQLite::Statement q(c, std::string("EXPLAIN QUERY PLAN ") + sql);
      q.bind(1, "w-1001:main.0");
      if (q.getBindParameterCount() > 1) q.bind(2, "pending");
      while (q.executeStep()) plan += q.getColumn(3).getString() + "\n";
    }));
    EXPECT_NE(plan.find("INDEX idx_agent_queue_pane_status"), std::string::npos) << sql << "\n" << plan;
  }
}

}  // namespace
}  // namespace zanu
