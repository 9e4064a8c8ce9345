#include "core/db.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/state_paths.h"

namespace zanu {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// The creating statements, in the order Migrate runs them.
const char* const kSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS machines (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  machine_key TEXT NOT NULL UNIQUE,
  label TEXT DEFAULT '',
  host TEXT DEFAULT '',
  port INTEGER DEFAULT 8008,
  url TEXT NOT NULL DEFAULT '',
  token TEXT DEFAULT '',
  status TEXT DEFAULT 'unknown',
  last_seen_at TEXT,
  capabilities_json TEXT DEFAULT '{}',
  created_at TEXT DEFAULT (datetime('now')),
  updated_at TEXT DEFAULT (datetime('now'))
))",
    R"(CREATE TABLE IF NOT EXISTS workflows (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL,
  description TEXT DEFAULT '',
  status TEXT DEFAULT 'pending',
  created_by TEXT DEFAULT '',
  created_at TEXT DEFAULT (datetime('now')),
  updated_at TEXT DEFAULT (datetime('now')),
  completed_at TEXT
))",
    R"(CREATE TABLE IF NOT EXISTS agent_config (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  pane_id TEXT NOT NULL UNIQUE,
  node_url TEXT DEFAULT '',
  title TEXT,
  termd_port INTEGER NOT NULL,
  workspace TEXT,
  init_script TEXT,
  proxy TEXT,
  tg_token TEXT,
  tg_chat_id TEXT,
  tg_enable INTEGER DEFAULT 0,
  created_at TEXT DEFAULT (datetime('now')),
  updated_at TEXT DEFAULT (datetime('now')),
  termd_pid INTEGER,
  active INTEGER NOT NULL DEFAULT 1,
  private_mode INTEGER DEFAULT 0,
  allowed_users TEXT,
  proxy_enable INTEGER DEFAULT 0,
  agent_duty TEXT,
  preview TEXT,
  config TEXT,
  termd_preview TEXT,
  agent_type TEXT DEFAULT '',
  common_prompt TEXT,
  role TEXT,
  default_model TEXT,
  trust_level TEXT,
  allow_all_actions INTEGER DEFAULT 0,
  reply_in_chinese INTEGER DEFAULT 0,
  use_official_auth INTEGER DEFAULT 0,
  use_custom_gateway INTEGER DEFAULT 1,
  use_mitm INTEGER DEFAULT 1,
  machine_id INTEGER,
  source_kind TEXT DEFAULT 'local',
  source_ref TEXT DEFAULT ''
))",
    R"(CREATE TABLE IF NOT EXISTS agent_groups (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  description TEXT DEFAULT '',
  created_at TEXT DEFAULT (datetime('now')),
  updated_at TEXT DEFAULT (datetime('now'))
))",
    R"(CREATE TABLE IF NOT EXISTS agent_queue (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  pane_id TEXT NOT NULL,
  message TEXT NOT NULL,
  type TEXT DEFAULT 'message',
  status TEXT DEFAULT 'pending',
  priority INTEGER DEFAULT 0,
  created_at TEXT DEFAULT (datetime('now')),
  sent_at TEXT,
  step_kind TEXT DEFAULT 'message',
  workflow_id INTEGER,
  parent_id INTEGER,
  step_index INTEGER DEFAULT 0,
  title TEXT DEFAULT '',
  result_summary TEXT DEFAULT '',
  result_payload TEXT DEFAULT '',
  target_machine_id INTEGER,
  target_pane_id TEXT DEFAULT '',
  created_by TEXT DEFAULT '',
  completed_at TEXT,
  workspace_id TEXT DEFAULT '',
  work_item_id TEXT DEFAULT '',
  artifact_id TEXT DEFAULT '',
  handoff_id TEXT DEFAULT '',
  employee_id TEXT DEFAULT ''
))",
    R"(CREATE TABLE IF NOT EXISTS global_vars (
  key_name TEXT PRIMARY KEY,
  value TEXT
))",
    R"(CREATE TABLE IF NOT EXISTS group_windows (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL,
  win_id TEXT NOT NULL,
  win_type TEXT NOT NULL DEFAULT 'agent_termd',
  ref_id TEXT,
  pos_x REAL NOT NULL DEFAULT 20,
  pos_y REAL NOT NULL DEFAULT 20,
  width REAL NOT NULL DEFAULT 480,
  height REAL NOT NULL DEFAULT 320,
  z_index INTEGER NOT NULL DEFAULT 1,
  created_at TEXT DEFAULT (datetime('now')),
  UNIQUE(group_id, win_id),
  FOREIGN KEY(group_id) REFERENCES agent_groups(id) ON DELETE CASCADE
))",
    R"(CREATE TABLE IF NOT EXISTS pane_agents (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  pane_id TEXT NOT NULL,
  agent_name TEXT NOT NULL,
  status TEXT DEFAULT 'active',
  created_at TEXT DEFAULT (datetime('now')),
  updated_at TEXT DEFAULT (datetime('now')),
  UNIQUE(pane_id, agent_name)
))",
    R"(CREATE TABLE IF NOT EXISTS tokens (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  token TEXT NOT NULL UNIQUE,
  group_id INTEGER,
  pane_id TEXT,
  perms TEXT NOT NULL,
  note TEXT,
  expires_at TEXT,
  created_at TEXT DEFAULT (datetime('now'))
))",
    R"(CREATE TABLE IF NOT EXISTS im_accounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  platform TEXT NOT NULL,
  name TEXT DEFAULT '',
  secret TEXT DEFAULT '',
  config TEXT DEFAULT '{}',
  enabled INTEGER DEFAULT 1,
  state TEXT DEFAULT 'pending',
  state_detail TEXT DEFAULT '',
  bound_pane_id TEXT DEFAULT '',
  inbound_to_agent INTEGER DEFAULT 1,
  created_at TEXT DEFAULT (datetime('now')),
  updated_at TEXT DEFAULT (datetime('now'))
))",
    "CREATE INDEX IF NOT EXISTS idx_im_accounts_bound ON im_accounts(bound_pane_id)",
};

constexpr const char* kConfigMigrationsTable =
    "CREATE TABLE IF NOT EXISTS config_migrations (name TEXT PRIMARY KEY, applied_at TEXT)";

struct ColumnSpec {
  const char* table;
  const char* column;
  const char* decl;
};

const ColumnSpec kColumnsBeforeGateway[] = {
    {"agent_config", "machine_id", "INTEGER"},
    {"agent_config", "source_kind", "TEXT DEFAULT 'local'"},
    {"agent_config", "source_ref", "TEXT DEFAULT ''"},
    {"agent_config", "allow_all_actions", "INTEGER DEFAULT 0"},
    {"agent_config", "reply_in_chinese", "INTEGER DEFAULT 0"},
    {"agent_config", "use_official_auth", "INTEGER DEFAULT 0"},
    {"agent_config", "use_custom_gateway", "INTEGER DEFAULT 1"},
    {"agent_config", "use_mitm", "INTEGER DEFAULT 1"},
};

const ColumnSpec kColumnsAfterGateway[] = {
    {"agent_config", "inspector_notes", "TEXT DEFAULT ''"},
    {"agent_config", "inspector_notes_updated_at", "TEXT"},
    {"agent_config", "project_template", "TEXT DEFAULT ''"},
    {"agent_config", "role_template", "TEXT DEFAULT ''"},
    {"pane_agents", "sort_order", "INTEGER DEFAULT 0"},
    {"agent_queue", "step_kind", "TEXT DEFAULT 'message'"},
    {"agent_queue", "workflow_id", "INTEGER"},
    {"agent_queue", "parent_id", "INTEGER"},
    {"agent_queue", "step_index", "INTEGER DEFAULT 0"},
    {"agent_queue", "title", "TEXT DEFAULT ''"},
    {"agent_queue", "result_summary", "TEXT DEFAULT ''"},
    {"agent_queue", "result_payload", "TEXT DEFAULT ''"},
    {"agent_queue", "target_machine_id", "INTEGER"},
    {"agent_queue", "target_pane_id", "TEXT DEFAULT ''"},
    {"agent_queue", "created_by", "TEXT DEFAULT ''"},
    {"agent_queue", "completed_at", "TEXT"},
    {"agent_queue", "workspace_id", "TEXT DEFAULT ''"},
    {"agent_queue", "work_item_id", "TEXT DEFAULT ''"},
    {"agent_queue", "artifact_id", "TEXT DEFAULT ''"},
    {"agent_queue", "handoff_id", "TEXT DEFAULT ''"},
    {"agent_queue", "employee_id", "TEXT DEFAULT ''"},
};

bool isOpenString(const std::string& dsn) { return dsn.find('?') != std::string::npos; }

// The file an open string names ("" for an in-memory database), so its folder can be made
// and its modes set.
std::string databaseFilePath(const std::string& dsn) {
  if (!isOpenString(dsn)) return dsn == ":memory:" ? "" : dsn;
  std::string s = dsn.substr(0, dsn.find('?'));
  if (s.starts_with("file:")) {
    s.erase(0, 5);
    if (s.starts_with("//")) {  // file://host/path
      size_t slash = s.find('/', 2);
      s = slash == std::string::npos ? "" : s.substr(slash);
    }
  }
  if (s.empty() || s == ":memory:") return "";
  return s;
}

// SQLite reads the parameters of an open string only in its URI form.
std::string sqliteOpenName(const std::string& dsn) {
  if (isOpenString(dsn) && !dsn.starts_with("file:")) return "file:" + dsn;
  return dsn;
}

// The file holds access tokens and secrets: create it owner-only so SQLite's -wal and -shm,
// which copy the database file's mode, are owner-only too.
void restrictDatabaseFiles(const std::string& path, bool createFirst) {
  if (path.empty()) return;
  if (createFirst && !fileExists(path)) {
    // own-place: the database folder, the server's alone (0700)
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string p = path + suffix;
    if (fileExists(p)) ::chmod(p.c_str(), 0600);
  }
}

// For statements whose failure changes nothing for the caller (settings, a rollback).
void execIgnoringFailure(SQLite::Database& conn, const char* sql) {
  try {
    conn.exec(sql);
  } catch (const std::exception&) {
  }
}

std::string joinCols(const std::vector<std::string>& cols) { return joinStrings(cols, ","); }

std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

struct ProcessDB {
  std::mutex mu;
  std::unique_ptr<DB> handle;
  // What db() hands out, read without the lock: every query of every request asks for it.
  std::atomic<DB*> current{nullptr};
  std::vector<std::unique_ptr<DB>> retired;  // reset by tests, kept for tasks still using them
};

ProcessDB& processDB() {
  static ProcessDB p;
  return p;
}

}  // namespace

constexpr size_t kMaxKeptStatements = 256;

// A pooled connection with the statements prepared on it, used only by its borrower.
struct PooledConn {
  std::unique_ptr<SQLite::Database> db;
  // Declared after the connection: finalized before it closes.
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements;
};

// Borrowers take a free slot with one atomic exchange, so a borrower that the scheduler
// stops while it holds a connection never holds up the others (a pool-wide mutex would make
// every request queue behind it). Only when every slot is busy does a borrower sleep.
struct DB::Pool {
  std::string openName;
  bool addSettings = true;  // busy time-out and WAL on each connection (not for open strings)

  struct alignas(64) Slot {
    std::atomic<bool> busy{false};
    std::unique_ptr<PooledConn> conn;  // opened by the first borrower of the slot
  };
  size_t size = 0;
  std::unique_ptr<Slot[]> slots;

  std::mutex mu;  // only for sleeping while every slot is busy
  std::condition_variable cv;
  std::atomic<int> sleepers{0};

  void resize(size_t n) {
    size = std::max<size_t>(n, 1);
    slots = std::make_unique<Slot[]>(size);
  }

  std::unique_ptr<SQLite::Database> connect() {
    // One borrower at a time uses a connection, so SQLite's own per-connection lock is not
    // needed.
    auto conn = std::make_unique<SQLite::Database>(
        openName,
        SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX,
        addSettings ? kBusyTimeoutMs : 0);
    if (addSettings) execIgnoringFailure(*conn, "PRAGMA journal_mode=WAL");
    // Foreign keys are a per-connection switch.
    execIgnoringFailure(*conn, "PRAGMA foreign_keys=ON");
    return conn;
  }

  // The index of a slot now owned by the caller, or nullopt when all are busy.
  std::optional<size_t> tryTake() {
    for (size_t i = 0; i < size; ++i) {
      Slot& s = slots[i];
      if (!s.busy.load(std::memory_order_relaxed) && !s.busy.exchange(true)) return i;
    }
    return std::nullopt;
  }

  bool anyFree() const {
    for (size_t i = 0; i < size; ++i) {
      if (!slots[i].busy.load()) return true;
    }
    return false;
  }

  size_t acquire() {
    std::optional<size_t> got = tryTake();
    while (!got) {
      {
        std::unique_lock lock(mu);
        sleepers.fetch_add(1);
        cv.wait(lock, [&] { return anyFree(); });
        sleepers.fetch_sub(1);
      }
      got = tryTake();
    }
    Slot& s = slots[*got];
    if (!s.conn) {
      try {
        auto pc = std::make_unique<PooledConn>();
        pc->db = connect();
        s.conn = std::move(pc);
      } catch (...) {
        giveBack(*got);
        throw;
      }
    }
    return *got;
  }

  void giveBack(size_t i) {
    slots[i].busy.store(false);
    // Seen after the store: a sleeper either sees the free slot or is woken here.
    if (sleepers.load() > 0) {
      std::lock_guard lock(mu);
      cv.notify_one();
    }
  }

  void release(size_t i) {
    PooledConn& conn = *slots[i].conn;
    // A connection left inside a transaction would hold its locks for the next borrower.
    if (sqlite3_get_autocommit(conn.db->getHandle()) == 0) execIgnoringFailure(*conn.db, "ROLLBACK");
    giveBack(i);
  }
};

namespace {

// Before SQLite initialises: its memory statistics take a process-wide lock on every
// allocation, which every connection would queue on.
void configureSQLiteOnce() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// Readers work side by side under WAL: about one connection per core.
size_t machinePoolSize() {
  size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 4, 32);
}

// Returns the connection to the pool however the borrower leaves.
struct Borrowed {
  DB::Pool& pool;
  size_t slot;
  PooledConn& conn;
  explicit Borrowed(DB::Pool& p) : pool(p), slot(p.acquire()), conn(*p.slots[slot].conn) {}
  ~Borrowed() { pool.release(slot); }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
};

}  // namespace

DB::DB() {
  static std::atomic<uint64_t> next{1};
  id_ = next.fetch_add(1);
}

DB::~DB() {
  if (walIndex_) ::munmap(const_cast<void*>(walIndex_), walIndexLen_);
}

namespace {
// The WAL index header (sqlite.org/walformat.html): 48 bytes, kept twice. A committing writer
// fills the second copy, then the first; a reader that finds both equal has a whole header.
constexpr size_t kWalHeaderBytes = 48;
constexpr size_t kWalHeaderWords = kWalHeaderBytes / 4;
constexpr uint32_t kWalIndexVersion = 3007000;
constexpr size_t kWalIsInitByte = 12;
}  // namespace

// Only for a plain file in WAL mode whose index this process holds open through its first
// connection (kept for the handle's life): no other opener then truncates the index, which
// would turn a read of the mapping into a fault.
void DB::mapWalIndex(const std::string& file) {
  if (file.empty() || !pool_->addSettings) return;
  std::string mode, opened;
  try {
    SQLite::Database& first = *pool_->slots[0].conn->db;
    mode = toLowerASCII(first.execAndGet("PRAGMA journal_mode").getString());
    // A read opens the index when the mode was only just set.
    first.execAndGet("SELECT count(*) FROM sqlite_master");
    if (const char* name = sqlite3_db_filename(first.getHandle(), "main")) opened = name;
  } catch (const std::exception&) {
    return;
  }
  if (mode != "wal" || opened.empty()) return;
  // own-place: the database folder, the server's alone (0700)
  int fd = ::open((opened + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(2 * kWalHeaderBytes)) {
    void* p = ::mmap(nullptr, 2 * kWalHeaderBytes, PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
      walIndex_ = p;
      walIndexLen_ = 2 * kWalHeaderBytes;
    }
  }
  ::close(fd);
}

std::optional<DataMark> DB::dataMark() const {
  if (!walIndex_) return std::nullopt;
  // Another process writes this memory: read it word by word, as SQLite does, never cached.
  const auto* words = static_cast<const uint32_t*>(walIndex_);
  DataMark m;
  for (size_t i = 0; i < kWalHeaderWords; ++i) m.words[i] = __atomic_load_n(&words[i], __ATOMIC_RELAXED);
  std::atomic_thread_fence(std::memory_order_acquire);
  for (size_t i = 0; i < kWalHeaderWords; ++i) {
    if (__atomic_load_n(&words[kWalHeaderWords + i], __ATOMIC_RELAXED) != m.words[i]) return std::nullopt;
  }
  unsigned char isInit = 0;
  std::memcpy(&isInit, reinterpret_cast<const unsigned char*>(m.words.data()) + kWalIsInitByte, 1);
  if (m.words[0] != kWalIndexVersion || isInit == 0) return std::nullopt;
  return m;
}

Result<std::unique_ptr<DB>> DB::open(const std::string& dsn, size_t poolSize) {
  configureSQLiteOnce();
  std::unique_ptr<DB> d(new DB());
  d->dsn_ = dsn;
  d->pool_ = std::make_unique<Pool>();
  d->pool_->openName = sqliteOpenName(dsn);
  d->pool_->addSettings = !isOpenString(dsn);
  d->pool_->resize(poolSize == 0 ? machinePoolSize() : poolSize);

  std::string file = databaseFilePath(dsn);
  restrictDatabaseFiles(file, true);
  try {
    auto first = std::make_unique<PooledConn>();
    first->db = d->pool_->connect();
    execIgnoringFailure(*first->db, "PRAGMA journal_mode=WAL");
    d->pool_->slots[0].conn = std::move(first);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  d->mapWalIndex(file);
  restrictDatabaseFiles(file, false);
  return d;
}

Status DB::withConn(const std::function<void(SQLite::Database&)>& fn) {
  try {
    Borrowed b(*pool_);
    fn(*b.conn.db);
    return {};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Status DB::withStatement(const std::string& sql,
                         const std::function<void(SQLite::Statement&)>& fn) {
  try {
    Borrowed b(*pool_);
    auto& kept = b.conn.statements;
    auto it = kept.find(sql);
    std::unique_ptr<SQLite::Statement> oneOff;
    SQLite::Statement* stmt = nullptr;
    if (it != kept.end()) {
      stmt = it->second.get();
    } else if (kept.size() < kMaxKeptStatements) {
      stmt = kept.emplace(sql, std::make_unique<SQLite::Statement>(*b.conn.db, sql))
                 .first->second.get();
    } else {
      // Texts built with values in them would otherwise grow the cache without end.
      oneOff = std::make_unique<SQLite::Statement>(*b.conn.db, sql);
      stmt = oneOff.get();
    }
    // Reset however fn leaves, so no read transaction stays open on the pooled connection.
    struct Rewind {
      SQLite::Statement& s;
      ~Rewind() {
        s.tryReset();
        try {
          s.clearBindings();
        } catch (const std::exception&) {
        }
      }
    } rewind{*stmt};
    fn(*stmt);
    return {};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Status DB::withTransaction(TxMode mode, const std::function<Status(SQLite::Database&)>& fn) {
  const char* begin = mode == TxMode::Immediate   ? "BEGIN IMMEDIATE"
                      : mode == TxMode::Exclusive ? "BEGIN EXCLUSIVE"
                                                  : "BEGIN DEFERRED";
  Status result;
  Status borrowed = withConn([&](SQLite::Database& c) {
    c.exec(begin);
    try {
      result = fn(c);
    } catch (const std::exception& e) {
      result = fail(e.what());
    }
    if (!result) {
      execIgnoringFailure(c, "ROLLBACK");
      return;
    }
    try {
      c.exec("COMMIT");
    } catch (const std::exception& e) {
      result = fail(e.what());
      execIgnoringFailure(c, "ROLLBACK");
    }
  });
  if (!borrowed) return borrowed;
  return result;
}

Result<int64_t> DB::exec(const std::string& sql, const std::vector<std::string>& params) {
  int64_t changed = 0;
  Status st = withStatement(sql, [&](SQLite::Statement& stmt) {
    for (size_t i = 0; i < params.size(); ++i) stmt.bind(static_cast<int>(i + 1), params[i]);
    changed = stmt.exec();
  });
  if (!st) return std::unexpected(st.error());
  return changed;
}

namespace {

void bindValues(SQLite::Statement& stmt, const std::vector<SqlValue>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    int at = static_cast<int>(i + 1);
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            stmt.bind(at);
          } else {
            stmt.bind(at, v);
          }
        },
        params[i]);
  }
}

SqlRow readRow(SQLite::Statement& stmt) {
  SqlRow row;
  int n = stmt.getColumnCount();
  row.values.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    SQLite::Column c = stmt.getColumn(i);
    if (c.isNull()) row.values.emplace_back(nullptr);
    else if (c.isInteger()) row.values.emplace_back(c.getInt64());
    else if (c.isFloat()) row.values.emplace_back(c.getDouble());
    else row.values.emplace_back(c.getString());
  }
  return row;
}

}  // namespace

bool SqlRow::isNull(size_t i) const {
  return i >= values.size() || std::holds_alternative<std::nullptr_t>(values[i]);
}

std::string SqlRow::text(size_t i) const {
  if (i >= values.size()) return "";
  const SqlValue& v = values[i];
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return "";
}

int64_t SqlRow::integer(size_t i) const {
  if (i >= values.size()) return 0;
  const SqlValue& v = values[i];
  if (const auto* n = std::get_if<int64_t>(&v)) return *n;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&v)) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

Result<int64_t> DB::run(const std::string& sql, const std::vector<SqlValue>& params) {
  int64_t changed = 0;
  Status st = withStatement(sql, [&](SQLite::Statement& stmt) {
    bindValues(stmt, params);
    changed = stmt.exec();
  });
  if (!st) return std::unexpected(st.error());
  return changed;
}

Result<std::vector<SqlRow>> DB::query(const std::string& sql, const std::vector<SqlValue>& params) {
  std::vector<SqlRow> rows;
  Status st = withStatement(sql, [&](SQLite::Statement& stmt) {
    bindValues(stmt, params);
    while (stmt.executeStep()) rows.push_back(readRow(stmt));
  });
  if (!st) return std::unexpected(st.error());
  return rows;
}

Result<std::optional<SqlRow>> DB::queryRow(const std::string& sql,
                                           const std::vector<SqlValue>& params) {
  std::optional<SqlRow> row;
  Status st = withStatement(sql, [&](SQLite::Statement& stmt) {
    bindValues(stmt, params);
    if (stmt.executeStep()) row = readRow(stmt);
  });
  if (!st) return std::unexpected(st.error());
  return row;
}

void DB::Migrate() {
  std::vector<std::string> statements(std::begin(kSchema), std::end(kSchema));
  statements.push_back(fmt::format(
      "INSERT OR IGNORE INTO global_vars (key_name, value) VALUES ('worker_index', '{}')", 1001));
  for (const auto& sql : statements) {
    auto r = exec(sql);
    if (!r) logf("[db] migrate error: {}\nSQL: {}", r.error().message, sql.substr(0, 100));
  }

  for (const auto& c : kColumnsBeforeGateway) ensureColumn(c.table, c.column, c.decl);
  runOnceMigration("use_custom_gateway_v1",
                   "UPDATE agent_config SET use_custom_gateway = CASE WHEN "
                   "COALESCE(use_official_auth, 0) = 1 THEN 0 ELSE 1 END");
  for (const auto& c : kColumnsAfterGateway) ensureColumn(c.table, c.column, c.decl);
  // Every runtime event looks up the newest task of its pane; without this it scans the queue.
  auto indexed = exec(
      "CREATE INDEX IF NOT EXISTS idx_agent_queue_target_pane ON agent_queue(target_pane_id, id)");
  if (!indexed) logf("[db] migrate error: {}", indexed.error().message);
  // A pane's waiting rows are looked up on every dispatch and by the page's queue list: without
  // this each look scans every row the pane was ever sent.
  auto byPane = exec("CREATE INDEX IF NOT EXISTS idx_agent_queue_pane_status ON agent_queue(pane_id, status)");
  if (!byPane) logf("[db] migrate error: {}", byPane.error().message);

  auto renamed = exec("UPDATE agent_config SET agent_type='zanu' WHERE agent_type='dispatcher'");
  if (!renamed) logf("[migrate] rename agent_type dispatcher→zanu: {}", renamed.error().message);
}

void DB::ensureColumn(const std::string& table, const std::string& column,
                      const std::string& decl) {
  bool found = false;
  Status st = withConn([&](SQLite::Database& c) {
    SQLite::Statement q(c, "PRAGMA table_info(" + table + ")");
    while (q.executeStep()) {
      if (q.getColumnCount() < 2) continue;
      if (q.getColumn(1).getString() == column) {
        found = true;
        return;
      }
    }
  });
  if (!st || found) return;
  std::string sql = fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, decl);
  auto r = exec(sql);
  if (!r) logf("[db] ensure column error: {} SQL: {}", r.error().message, sql);
}

void DB::runOnceMigration(const std::string& name, const std::string& stmt) {
  (void)exec(kConfigMigrationsTable);
  bool applied = false;
  Status st = withConn([&](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT applied_at FROM config_migrations WHERE name=?");
    q.bind(1, name);
    if (q.executeStep()) {
      auto col = q.getColumn(0);
      applied = col.isText() && !col.getString().empty();
    }
  });
  (void)st;  // an unreadable record counts as not applied, like an absent one
  if (applied) return;
  auto r = exec(stmt);
  if (!r) {
    logf("[db] migration {} failed: {}", name, r.error().message);
    return;
  }
  (void)exec("INSERT INTO config_migrations(name, applied_at) VALUES(?, datetime('now'))", {name});
  logf("[db] applied migration {}", name);
}

DB* db() { return processDB().current.load(std::memory_order_acquire); }

namespace {
std::string databaseLocation() {
  std::string env = getEnv("SQLITE_PATH").value_or("");
  return !env.empty() ? env : pathJoin({statePaths().stateDBDir, "data.db"});
}
}  // namespace

std::string databaseFile() { return databaseFilePath(databaseLocation()); }

void initDB() {
  bool custom = !getEnv("SQLITE_PATH").value_or("").empty();
  std::string location = databaseLocation();

  std::string file = databaseFilePath(location);
  if (!file.empty()) {
    std::string dir = pathDir(file);
    // own-place: the database folder, the server's alone (0700)
    if (auto st = mkdirAll(dir, 0700); !st) fatalf("[db] mkdir {}: {}", dir, st.error().message);
    // The folder holds the secrets' database: owner-only even when an older start made it.
    if (!custom) ::chmod(dir.c_str(), 0700);
  }
  auto opened = DB::open(location, 0);
  if (!opened) fatalf("[db] open {}: {}", location, opened.error().message);
  {
    auto& p = processDB();
    std::lock_guard lock(p.mu);
    if (p.handle) p.retired.push_back(std::move(p.handle));
    p.handle = std::move(*opened);
    p.current.store(p.handle.get(), std::memory_order_release);
  }
  logf("[db] driver=sqlite dsn={}", location);
}

void Migrate() {
  if (DB* d = db()) d->Migrate();
}

void resetDBForTests() {
  auto& p = processDB();
  std::lock_guard lock(p.mu);
  p.current.store(nullptr, std::memory_order_release);
  if (p.handle) p.retired.push_back(std::move(p.handle));
}

std::string Upsert(const std::string& table, const std::string& conflictColumn,
                   const std::vector<std::string>& columns,
                   const std::vector<std::string>& updateColumns) {
  std::vector<std::string> sets;
  sets.reserve(updateColumns.size());
  for (const auto& c : updateColumns) sets.push_back(c + "=excluded." + c);
  return fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT({}) DO UPDATE SET {}", table,
                     joinCols(columns), placeholders(columns.size()), conflictColumn,
                     joinCols(sets));
}

std::string InsertIgnore(const std::string& table, const std::vector<std::string>& columns) {
  return fmt::format("INSERT OR IGNORE INTO {} ({}) VALUES ({})", table, joinCols(columns),
                     placeholders(columns.size()));
}

}  // namespace zanu
