#include "core/db.h"

#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/read_cache.h"
#include "core/state_paths.h"
#include "support/file_mode.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string sqliteCLI(const std::string& file, const std::string& command) {
  auto r = runProcess({"sqlite3", file, command}, {.timeout = std::chrono::seconds(20)});
  EXPECT_TRUE(r.ok()) << r.error << r.err;
  return trimSpace(r.out);
}

std::string queryOne(const std::string& sql) {
  std::string out;
  auto st = db()->withConn([&](SQLite::Database& c) {
    SQLite::Statement q(c, sql);
    if (q.executeStep()) out = q.getColumn(0).getString();
  });
  EXPECT_TRUE(st.has_value()) << st.error().message;
  return out;
}

std::vector<std::string> columnsOf(const std::string& table) {
  std::vector<std::string> cols;
  auto st = db()->withConn([&](SQLite::Database& c) {
    SQLite::Statement q(c, "PRAGMA table_info(" + table + ")");
    while (q.executeStep()) cols.push_back(q.getColumn(1).getString());
  });
  EXPECT_TRUE(st.has_value());
  return cols;
}

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("SQLITE_PATH"); }
  void TearDown() override { resetDBForTests(); }
  std::string dbPath() const { return home.stateRoot() + "/db/data.db"; }
  std::string allLogs() const { return logs.text(); }
  void clearLogs() { logs.clear(); }

  test::TempHome home;
  test::LogCapture logs;
};

TEST_F(DBTest, FreshStartCreatesSchemaSeedAndOwnerOnlyFiles) {
  initDB();
  Migrate();
  ASSERT_NE(db(), nullptr);
  EXPECT_EQ(db()->Driver(), "sqlite");

  auto tables = splitFields(sqliteCLI(dbPath(), ".tables"));
  EXPECT_EQ(std::set<std::string>(tables.begin(), tables.end()),
            (std::set<std::string>{"agent_config", "agent_groups", "agent_queue",
                                   "config_migrations", "global_vars", "group_windows",
                                   "im_accounts", "machines", "pane_agents", "tokens",
                                   "workflows"}));
  EXPECT_EQ(tables.size(), 11u);
  EXPECT_EQ(sqliteCLI(dbPath(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(sqliteCLI(dbPath(), "SELECT value FROM global_vars WHERE key_name='worker_index'"),
            "1001");
  EXPECT_EQ(sqliteCLI(dbPath(), "SELECT name FROM sqlite_master WHERE type='index' AND "
                                "name='idx_im_accounts_bound'"),
            "idx_im_accounts_bound");
  EXPECT_EQ(sqliteCLI(dbPath(), "SELECT name, length(applied_at) FROM config_migrations"),
            "use_custom_gateway_v1|19");

  auto cols = columnsOf("agent_config");
  ASSERT_GE(cols.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(cols.end() - 4, cols.end()),
            (std::vector<std::string>{"inspector_notes", "inspector_notes_updated_at",
                                      "project_template", "role_template"}));
  EXPECT_EQ(columnsOf("pane_agents").back(), "sort_order");
  EXPECT_EQ(columnsOf("agent_queue").back(), "employee_id");

  EXPECT_EQ(test::fileMode(dbPath()), 0600u);
  EXPECT_EQ(test::fileMode(home.stateRoot() + "/db"), 0700u);
  // WAL files exist while connections are open and copy the database file's mode.
  db()->exec("INSERT INTO global_vars (key_name, value) VALUES ('x', 'y')");
  for (const char* suffix : {"-wal", "-shm"}) {
    EXPECT_EQ(test::fileMode(dbPath() + suffix), 0600u) << suffix;
  }

  std::string log = allLogs();
  EXPECT_THAT(log, HasSubstr("[db] driver=sqlite dsn=" + dbPath() + "\n"));
  EXPECT_THAT(log, HasSubstr("[db] applied migration use_custom_gateway_v1"));
  EXPECT_THAT(log, Not(HasSubstr("error")));
}

TEST_F(DBTest, SecondStartChangesNothing) {
  initDB();
  Migrate();
  ASSERT_TRUE(db()->exec("UPDATE global_vars SET value='1007' WHERE key_name='worker_index'"));
  std::string schemaVersion = queryOne("PRAGMA schema_version");
  std::string appliedAt = queryOne("SELECT applied_at FROM config_migrations");
  resetDBForTests();
  clearLogs();

  initDB();
  Migrate();
  std::string log = allLogs();
  EXPECT_THAT(log, Not(HasSubstr("applied migration")));
  EXPECT_THAT(log, Not(HasSubstr("error")));
  // ALTER TABLE bumps the schema version; an untouched schema keeps it.
  EXPECT_EQ(queryOne("PRAGMA schema_version"), schemaVersion);
  EXPECT_EQ(queryOne("SELECT applied_at FROM config_migrations"), appliedAt);
  EXPECT_EQ(queryOne("SELECT value FROM global_vars WHERE key_name='worker_index'"), "1007");
}

TEST_F(DBTest, OldSchemaIsUpgraded) {
  ASSERT_TRUE(mkdirAll(home.stateRoot() + "/db"));
  {
    SQLite::Database old(dbPath(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(R"(CREATE TABLE agent_config (
      id INTEGER PRIMARY KEY AUTOINCREMENT, pane_id TEXT NOT NULL UNIQUE,
      termd_port INTEGER NOT NULL, agent_type TEXT DEFAULT '',
      use_official_auth INTEGER DEFAULT 0))");
    old.exec(R"(CREATE TABLE agent_queue (
      id INTEGER PRIMARY KEY AUTOINCREMENT, pane_id TEXT NOT NULL, message TEXT NOT NULL,
      type TEXT DEFAULT 'message', status TEXT DEFAULT 'pending', priority INTEGER DEFAULT 0,
      created_at TEXT DEFAULT (datetime('now')), sent_at TEXT))");
    old.exec(R"(CREATE TABLE pane_agents (
      id INTEGER PRIMARY KEY AUTOINCREMENT, pane_id TEXT NOT NULL, agent_name TEXT NOT NULL,
      status TEXT DEFAULT 'active', created_at TEXT DEFAULT (datetime('now')),
      updated_at TEXT DEFAULT (datetime('now')), UNIQUE(pane_id, agent_name)))");
    old.exec("INSERT INTO agent_config (pane_id, termd_port, agent_type, use_official_auth) "
             "VALUES ('official', 1, 'dispatcher', 1), ('gateway', 2, 'claude', 0)");
    old.exec("INSERT INTO agent_queue (pane_id, message) VALUES ('official', 'hi')");
  }
  ::chmod(dbPath().c_str(), 0644);

  initDB();
  Migrate();
  EXPECT_EQ(queryOne("SELECT employee_id FROM agent_queue WHERE pane_id='official'"), "");
  EXPECT_EQ(queryOne("SELECT typeof(employee_id) FROM agent_queue"), "text");
  EXPECT_EQ(queryOne("SELECT use_custom_gateway FROM agent_config WHERE pane_id='official'"), "0");
  EXPECT_EQ(queryOne("SELECT use_custom_gateway FROM agent_config WHERE pane_id='gateway'"), "1");
  EXPECT_EQ(queryOne("SELECT agent_type FROM agent_config WHERE pane_id='official'"), "zanu");
  EXPECT_EQ(queryOne("SELECT agent_type FROM agent_config WHERE pane_id='gateway'"), "claude");
  EXPECT_EQ(columnsOf("pane_agents").back(), "sort_order");
  EXPECT_EQ(columnsOf("agent_config").back(), "role_template");
  EXPECT_EQ(test::fileMode(dbPath()), 0600u);
  EXPECT_THAT(allLogs(), Not(HasSubstr("error")));

  // Later starts leave the gateway choice alone but keep renaming the legacy type.
  ASSERT_TRUE(db()->exec("UPDATE agent_config SET use_custom_gateway=1 WHERE pane_id='official'"));
  ASSERT_TRUE(db()->exec("UPDATE agent_config SET agent_type='dispatcher' WHERE pane_id='gateway'"));
  Migrate();
  EXPECT_EQ(queryOne("SELECT use_custom_gateway FROM agent_config WHERE pane_id='official'"), "1");
  EXPECT_EQ(queryOne("SELECT agent_type FROM agent_config WHERE pane_id='gateway'"), "zanu");
}

TEST_F(DBTest, FailedOneTimeMigrationIsRetriedAtNextStart) {
  initDB();
  Migrate();
  db()->runOnceMigration("broken_v1", "UPDATE no_such_table SET x=1");
  EXPECT_THAT(allLogs(), HasSubstr("[db] migration broken_v1 failed: no such table: no_such_table"));
  EXPECT_EQ(queryOne("SELECT count(*) FROM config_migrations WHERE name='broken_v1'"), "0");

  ASSERT_TRUE(db()->exec("CREATE TABLE no_such_table (x INTEGER)"));
  clearLogs();
  db()->runOnceMigration("broken_v1", "UPDATE no_such_table SET x=1");
  EXPECT_THAT(allLogs(), HasSubstr("[db] applied migration broken_v1"));
  EXPECT_EQ(queryOne("SELECT count(*) FROM config_migrations WHERE name='broken_v1'"), "1");
}

TEST_F(DBTest, FailingStatementsAreLoggedAndTheRestRuns) {
  initDB();
  Migrate();
  db()->ensureColumn("agent_config", "bad", "TEXT DEFAULT (");
  EXPECT_THAT(allLogs(), HasSubstr("[db] ensure column error: "));
  EXPECT_THAT(allLogs(), HasSubstr(" SQL: ALTER TABLE agent_config ADD COLUMN bad TEXT DEFAULT ("));
  // Column names compare exactly, case included.
  clearLogs();
  db()->ensureColumn("agent_config", "Role_Template", "TEXT");
  EXPECT_THAT(allLogs(), HasSubstr("duplicate column name: Role_Template"));
}

TEST_F(DBTest, CascadeAndForeignKeysOnEveryPooledConnection) {
  initDB();
  Migrate();
  const std::string insertWindow = InsertIgnore("group_windows", {"group_id", "win_id"});
  for (int g = 1; g <= 4; ++g) {
    ASSERT_TRUE(db()->exec("INSERT INTO agent_groups (id, name) VALUES (?, 'g')",
                           {std::to_string(g)}));
    ASSERT_TRUE(db()->exec(insertWindow, {std::to_string(g), "w1"}));
    ASSERT_TRUE(db()->exec(insertWindow, {std::to_string(g), "w2"}));
  }

  // Nested borrows hold four distinct connections; each deletes one group.
  std::vector<SQLite::Database*> held;
  std::function<void(int)> borrow = [&](int depth) {
    auto st = db()->withConn([&](SQLite::Database& c) {
      held.push_back(&c);
      if (depth < 4) return borrow(depth + 1);
      for (size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(held[i]->execAndGet("PRAGMA foreign_keys").getInt(), 1);
        held[i]->exec("DELETE FROM agent_groups WHERE id=" + std::to_string(i + 1));
      }
    });
    ASSERT_TRUE(st.has_value()) << st.error().message;
  };
  borrow(1);
  EXPECT_EQ(std::set<SQLite::Database*>(held.begin(), held.end()).size(), 4u);
  EXPECT_EQ(queryOne("SELECT count(*) FROM group_windows"), "0");

  auto r = db()->exec(insertWindow, {"999", "w1"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "FOREIGN KEY constraint failed");
}

TEST_F(DBTest, QueryHelpersBindAndReadRealTypes) {
  initDB();
  DB* d = db();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->run("CREATE TABLE t (k TEXT, n ANY, x ANY)").has_value());
  auto put = d->run("INSERT INTO t VALUES (?, ?, ?), (?, ?, ?)",
                    {"a", int64_t{5}, 1.5, "b", nullptr, "7"});
  ASSERT_TRUE(put.has_value()) << put.error().message;
  EXPECT_EQ(*put, 2);

  auto types = d->queryRow("SELECT typeof(n), typeof(x) FROM t WHERE k=?", {"a"});
  ASSERT_TRUE(types.has_value() && types->has_value());
  EXPECT_EQ((*types)->text(0), "integer");  // bound as a number, not as text
  EXPECT_EQ((*types)->text(1), "real");

  auto rows = d->query("SELECT k, n, x FROM t ORDER BY k");
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  const SqlRow& a = (*rows)[0];
  const SqlRow& b = (*rows)[1];
  EXPECT_EQ(a.text(0), "a");
  EXPECT_EQ(a.integer(1), 5);
  EXPECT_EQ(a.text(1), "5");
  EXPECT_TRUE(b.isNull(1));
  EXPECT_EQ(b.text(1), "");
  EXPECT_EQ(b.integer(1), 0);
  EXPECT_EQ(b.text(2), "7");
  EXPECT_EQ(b.integer(2), 7);
  EXPECT_TRUE(a.isNull(9));  // past the last column

  auto none = d->queryRow("SELECT k FROM t WHERE k='zz'");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto bad = d->query("SELECT nope FROM t");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("nope"), std::string::npos) << bad.error().message;
}

// A task that took the handle before a test reset can still use it.
TEST_F(DBTest, ResetKeepsTheHandleAliveForItsHolders) {
  initDB();
  DB* held = db();
  ASSERT_NE(held, nullptr);
  resetDBForTests();
  EXPECT_EQ(db(), nullptr);
  auto r = held->queryRow("SELECT 1");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)->integer(0), 1);
}

TEST_F(DBTest, TransactionsCommitRollBackAndLockAsAsked) {
  initDB();
  Migrate();
  const std::string put = Upsert("global_vars", "key_name", {"key_name", "value"}, {"value"});

  auto ok = db()->withTransaction(TxMode::Immediate, [&](SQLite::Database& c) -> Status {
    SQLite::Statement s(c, put);
    s.bind(1, "committed");
    s.bind(2, "1");
    s.exec();
    return {};
  });
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(queryOne("SELECT value FROM global_vars WHERE key_name='committed'"), "1");

  auto refused = db()->withTransaction(TxMode::Deferred, [&](SQLite::Database& c) -> Status {
    c.exec("UPDATE global_vars SET value='2' WHERE key_name='committed'");
    return fail("refused");
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "refused");
  auto thrown = db()->withTransaction(TxMode::Deferred, [&](SQLite::Database& c) -> Status {
    c.exec("UPDATE global_vars SET value='3' WHERE key_name='committed'");
    c.exec("INSERT INTO nowhere VALUES (1)");
    return {};
  });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_THAT(thrown.error().message, HasSubstr("no such table: nowhere"));
  EXPECT_EQ(queryOne("SELECT value FROM global_vars WHERE key_name='committed'"), "1");

  // IMMEDIATE and EXCLUSIVE take the write lock at BEGIN; DEFERRED waits for the first write.
  struct Case {
    TxMode mode;
    bool otherWriterBlocked;
  };
  for (const Case& tc : {Case{TxMode::Deferred, false}, Case{TxMode::Immediate, true},
                         Case{TxMode::Exclusive, true}}) {
    bool blocked = false;
    auto st = db()->withTransaction(tc.mode, [&](SQLite::Database&) -> Status {
      SQLite::Database other(dbPath(), SQLite::OPEN_READWRITE);  // no busy time-out
      try {
        other.exec("BEGIN IMMEDIATE");
        other.exec("ROLLBACK");
      } catch (const SQLite::Exception& e) {
        blocked = e.getErrorCode() == SQLITE_BUSY;
      }
      return {};
    });
    EXPECT_TRUE(st.has_value());
    EXPECT_EQ(blocked, tc.otherWriterBlocked) << static_cast<int>(tc.mode);
  }
}

TEST_F(DBTest, ConcurrentWritersShareThePool) {
  initDB();
  Migrate();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto r = db()->exec("INSERT INTO agent_queue (pane_id, message) VALUES (?, ?)",
                            {"p" + std::to_string(t), std::to_string(i)});
        if (!r) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(queryOne("SELECT count(*) FROM agent_queue"), "200");
}

TEST_F(DBTest, ReadersGoOnWhileAWriterHoldsItsTransaction) {
  initDB();
  Migrate();
  ASSERT_TRUE(db()->run("INSERT INTO global_vars (key_name, value) VALUES ('seen', 'before')"));
  std::promise<void> inside, finish;
  std::thread writer([&] {
    auto st = db()->withTransaction(TxMode::Immediate, [&](SQLite::Database& c) -> Status {
      c.exec("UPDATE global_vars SET value='after' WHERE key_name='seen'");
      inside.set_value();
      finish.get_future().wait();
      return {};
    });
    EXPECT_TRUE(st.has_value());
  });
  inside.get_future().wait();
  // Many readers at once, each on a connection of its own, while the write is open: none
  // waits for it, and none sees the uncommitted value.
  std::vector<std::future<std::string>> reads;
  for (int i = 0; i < 12; ++i) {
    reads.push_back(std::async(std::launch::async, [] {
      auto row = db()->queryRow("SELECT value FROM global_vars WHERE key_name=?", {"seen"});
      return row && *row ? (**row).text(0) : std::string("<error>");
    }));
  }
  for (auto& r : reads) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(r.get(), "before");
  }
  finish.set_value();
  writer.join();
  EXPECT_EQ(queryOne("SELECT value FROM global_vars WHERE key_name='seen'"), "after");
}

TEST_F(DBTest, MemoryStatisticsAreOff) {
  initDB();
  Migrate();
  ASSERT_TRUE(db()->query("SELECT * FROM global_vars"));
  // Kept statistics would count what the schema and the query allocated.
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

TEST_F(DBTest, DataMarkMovesWithEveryCommitFromAnyProcess) {
  const std::string file = home.root() + "/mark.db";
  auto opened = DB::open(file, 2);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  DB& d = **opened;
  ASSERT_TRUE(d.exec("CREATE TABLE t (x TEXT)"));
  auto mark = [&] {
    auto m = d.dataMark();
    EXPECT_TRUE(m.has_value());
    return m.value_or(DataMark{});
  };

  DataMark m0 = mark();
  ASSERT_TRUE(d.query("SELECT * FROM t"));
  EXPECT_EQ(mark(), m0) << "a read commits nothing";
  auto undone = d.withTransaction(TxMode::Immediate, [](SQLite::Database& c) -> Status {
    c.exec("INSERT INTO t VALUES ('rolled back')");
    return fail("undo");
  });
  ASSERT_FALSE(undone.has_value());
  EXPECT_EQ(mark(), m0) << "a rolled back write commits nothing";

  struct Step {
    const char* what;
    std::function<void()> write;
  };
  const std::vector<Step> steps = {
      {"this process", [&] { ASSERT_TRUE(d.exec("INSERT INTO t VALUES ('a')")); }},
      {"another process", [&] { sqliteCLI(file, "INSERT INTO t VALUES ('b')"); }},
      {"a write after the log starts over",
       [&] { sqliteCLI(file, "PRAGMA wal_checkpoint(TRUNCATE); INSERT INTO t VALUES ('c');"); }},
  };
  DataMark last = m0;
  for (const Step& step : steps) {
    step.write();
    DataMark now = mark();
    EXPECT_NE(now, last) << step.what;
    last = now;
  }

  for (const std::string& dsn : {std::string(":memory:"), "file:" + home.root() + "/mem.db?mode=memory"}) {
    auto other = DB::open(dsn, 1);
    ASSERT_TRUE(other.has_value()) << dsn;
    EXPECT_FALSE((*other)->dataMark().has_value()) << dsn;
  }
}

TEST_F(DBTest, ReadCacheKeepsAReadUntilTheNextCommit) {
  const std::string file = home.root() + "/cache.db";
  auto opened = DB::open(file, 2);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  DB& d = **opened;
  ASSERT_TRUE(d.exec("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT)"));
  ASSERT_TRUE(d.exec("INSERT INTO t VALUES ('a', '1'), ('b', '2')"));

  ReadCache<std::string> cache(2);
  int loads = 0;
  auto read = [&](DB& from, const std::string& key) {
    return cache.get(from, key, [&]() -> std::optional<std::string> {
      ++loads;
      auto row = from.queryRow("SELECT v FROM t WHERE k=?", {key});
      if (!row) return std::nullopt;
      return *row ? (*row)->text(0) : "<none>";
    });
  };

  EXPECT_EQ(read(d, "a"), "1");
  EXPECT_EQ(read(d, "a"), "1");
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(read(d, "z"), "<none>");
  EXPECT_EQ(read(d, "z"), "<none>");
  EXPECT_EQ(loads, 2) << "an absent row is kept as absent";

  sqliteCLI(file, "UPDATE t SET v='9' WHERE k='a'; INSERT INTO t VALUES ('z', 'new');");
  EXPECT_EQ(read(d, "a"), "9");
  EXPECT_EQ(read(d, "z"), "new");
  // Past the limit of kept keys every answer is still right.
  EXPECT_EQ(read(d, "b"), "2");
  EXPECT_EQ(read(d, "a"), "9");
  EXPECT_EQ(read(d, "z"), "new");

  // A failed read is not kept.
  int failures = 0;
  auto failing = [&]() -> std::optional<std::string> { ++failures; return std::nullopt; };
  EXPECT_FALSE(cache.get(d, "f", failing).has_value());
  EXPECT_FALSE(cache.get(d, "f", failing).has_value());
  EXPECT_EQ(failures, 2);

  // Another handle never gets this one's values, even at the same mark.
  auto second = DB::open(home.root() + "/cache2.db", 1);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE((*second)->exec("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT)"));
  ASSERT_TRUE((*second)->exec("INSERT INTO t VALUES ('a', 'other')"));
  EXPECT_EQ(read(**second, "a"), "other");
  EXPECT_EQ(read(d, "a"), "9");
}

TEST_F(DBTest, KeptStatementsGiveEachCallerItsOwnRows) {
  auto opened = DB::open(home.root() + "/many.db", 3);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  DB& d = **opened;
  ASSERT_TRUE(d.run("CREATE TABLE n (k INTEGER PRIMARY KEY, sq INTEGER)"));
  for (int64_t k = 0; k < 50; ++k) ASSERT_TRUE(d.run("INSERT INTO n VALUES (?, ?)", {k, k * k}));
  // Same texts on every thread, more threads than connections: a statement shared by two
  // borrowers would hand one of them the other's row.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        int64_t k = (t * 7 + i) % 50;
        auto row = d.queryRow("SELECT sq FROM n WHERE k=?", {k});
        if (!row || !*row || (**row).integer(0) != k * k) ++wrong;
        auto rows = d.query("SELECT k FROM n WHERE k<=? ORDER BY k", {k});
        if (!rows || rows->size() != static_cast<size_t>(k + 1)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // More distinct texts than are kept per connection still run.
  for (int i = 0; i < 300; ++i) {
    auto row = d.queryRow(fmt::format("SELECT sq + {} FROM n WHERE k=1", i));
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((**row).integer(0), 1 + i);
  }
}

TEST_F(DBTest, EachPooledConnectionHasOneBorrowerAtATime) {
  auto opened = DB::open(home.root() + "/pool.db", 2);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  DB& d = **opened;
  std::mutex mu;
  std::set<SQLite::Database*> inUse, seen;
  std::atomic<int> shared{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto st = d.withConn([&](SQLite::Database& c) {
          {
            std::lock_guard lock(mu);
            if (!inUse.insert(&c).second) ++shared;
            seen.insert(&c);
          }
          std::this_thread::yield();
          std::lock_guard lock(mu);
          inUse.erase(&c);
        });
        EXPECT_TRUE(st.has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.load(), 0);
  EXPECT_LE(seen.size(), 2u);
}

TEST_F(DBTest, ABorrowerThatThrowsGivesItsConnectionBack) {
  auto opened = DB::open(home.root() + "/one.db", 1);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  DB& d = **opened;
  for (int i = 0; i < 3; ++i) {
    auto st = d.withConn([](SQLite::Database&) { throw std::runtime_error("borrower failed"); });
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "borrower failed");
  }
  // With one connection, a slot kept by a failed borrower would make this wait for ever.
  auto row = d.queryRow("SELECT 7");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row).integer(0), 7);
}

TEST_F(DBTest, SqlitePathIsUsedAndAnOpenStringKeptAsGiven) {
  struct Case {
    std::string location;  // relative to the temporary folder
    std::string file;      // the file that must hold the database
  };
  const std::string base = home.root();
  for (const Case& tc : {Case{base + "/plain/sub/my.db", base + "/plain/sub/my.db"},
                         Case{"file:" + base + "/uri/x.db?cache=private", base + "/uri/x.db"}}) {
    clearLogs();
    ::setenv("SQLITE_PATH", tc.location.c_str(), 1);
    initDB();
    Migrate();
    EXPECT_THAT(allLogs(), HasSubstr("[db] driver=sqlite dsn=" + tc.location + "\n"));
    EXPECT_EQ(queryOne("SELECT value FROM global_vars WHERE key_name='worker_index'"), "1001");
    EXPECT_EQ(queryOne("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(queryOne("PRAGMA foreign_keys"), "1");
    EXPECT_EQ(sqliteCLI(tc.file, "SELECT count(*) FROM sqlite_master WHERE type='table' AND "
                                 "name='agent_config'"),
              "1");
    EXPECT_EQ(test::fileMode(tc.file), 0600u);
    resetDBForTests();
  }
  ::unsetenv("SQLITE_PATH");
}

TEST_F(DBTest, UnusableLocationIsFatal) {
  std::string blocker = home.root() + "/a-file";
  std::ofstream(blocker) << "x";
  ::setenv("SQLITE_PATH", (blocker + "/db/data.db").c_str(), 1);
  setLogSink(nullptr);  // the child's fatal line must reach standard error
  // The child forks from here and shares the fixture's folder: a re-run child would make one of
  // its own and, dying, leave it behind.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(initDB(), ::testing::ExitedWithCode(1), "\\[db\\] mkdir");
  ::unsetenv("SQLITE_PATH");
}

TEST_F(DBTest, CachedStatementIsRewoundAfterEveryUse) {
  auto opened = DB::open(home.root() + "/cache.db", 1);  // one connection: every use meets the same statement
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  DB& d = **opened;
  ASSERT_TRUE(d.exec("CREATE TABLE kv (k TEXT, v TEXT)"));
  ASSERT_TRUE(d.exec("INSERT INTO kv VALUES ('a','1'),('a','2'),('b','3')"));
  const std::string sql = "SELECT v FROM kv WHERE k=? ORDER BY v";
  auto firstRow = [&](std::optional<std::string> key) {
    std::string out = "<none>";
    auto st = d.withStatement(sql, [&](SQLite::Statement& q) {
      if (key) q.bind(1, *key);
      if (q.executeStep()) out = q.getColumn(0).getString();
    });
    EXPECT_TRUE(st.has_value());
    return out;
  };
  EXPECT_EQ(firstRow("a"), "1");  // left with a second row pending
  EXPECT_EQ(firstRow("b"), "3");
  EXPECT_EQ(firstRow(std::nullopt), "<none>");  // the earlier binding is gone

  auto thrown = d.withStatement(sql, [&](SQLite::Statement& q) {
    q.bind(1, "a");
    q.executeStep();
    throw std::runtime_error("midway");
  });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().message, "midway");
  // Nothing keeps a read open on the pooled connection.
  ASSERT_TRUE(d.withConn([&](SQLite::Database& c) {
    for (sqlite3_stmt* s = sqlite3_next_stmt(c.getHandle(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(c.getHandle(), s)) {
      EXPECT_EQ(sqlite3_stmt_busy(s), 0) << sqlite3_sql(s);
    }
  }));
  EXPECT_EQ(firstRow("a"), "1");
}

TEST(StatementText, UpsertAndInsertIgnore) {
  struct Case {
    std::string got, want;
  };
  for (const Case& tc : {
           Case{Upsert("global_vars", "key_name", {"key_name", "value"}, {"value"}),
                "INSERT INTO global_vars (key_name,value) VALUES (?,?) ON CONFLICT(key_name) DO "
                "UPDATE SET value=excluded.value"},
           Case{Upsert("machines", "machine_key", {"machine_key", "url", "token"}, {"url", "token"}),
                "INSERT INTO machines (machine_key,url,token) VALUES (?,?,?) ON "
                "CONFLICT(machine_key) DO UPDATE SET url=excluded.url,token=excluded.token"},
           Case{Upsert("t", "a", {"a"}, {"a"}),
                "INSERT INTO t (a) VALUES (?) ON CONFLICT(a) DO UPDATE SET a=excluded.a"},
           Case{InsertIgnore("group_windows", {"group_id", "win_id"}),
                "INSERT OR IGNORE INTO group_windows (group_id,win_id) VALUES (?,?)"},
           Case{InsertIgnore("t", {"a"}), "INSERT OR IGNORE INTO t (a) VALUES (?)"},
       }) {
    EXPECT_EQ(tc.got, tc.want);
  }
}

}  // namespace
}  // namespace zanu
