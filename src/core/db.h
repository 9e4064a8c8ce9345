#pragma once
// The SQLite handle: a small pool of connections over one database file.
#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include "base/error.h"

namespace SQLite {
class Database;
class Statement;
}

namespace zanu {

enum class TxMode { Deferred, Immediate, Exclusive };

// A value bound to a statement or read from a row, with its real type.
using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string>;

// One result row; a NULL reads as "" or 0.
struct SqlRow {
  std::vector<SqlValue> values;
  bool isNull(size_t i) const;
  std::string text(size_t i) const;
  int64_t integer(size_t i) const;
};

// What the database file held at one moment, as far as a kept copy of a read needs to know:
// two equal marks mean no write was committed in between, by this process or another.
struct DataMark {
  std::array<uint32_t, 12> words{};
  bool operator==(const DataMark&) const = default;
};

class DB {
 public:
  // dsn: a file path, or (when it holds "?") a complete open string used as is.
  // Fails when the first connection cannot be opened. poolSize 0: about one connection per core.
  static Result<std::unique_ptr<DB>> open(const std::string& dsn, size_t poolSize = 4);
  ~DB();

  // Borrows a pooled connection for the duration of fn; waits while all are in use.
  // An exception thrown by fn is caught and returned as the error.
  Status withConn(const std::function<void(SQLite::Database&)>& fn);
  // Runs fn with the connection's prepared statement for sql (prepared on first use, kept for
  // the connection's life); bindings are cleared and the statement reset when fn returns.
  Status withStatement(const std::string& sql, const std::function<void(SQLite::Statement&)>& fn);
  // BEGIN <mode> ... COMMIT on one connection; rolled back when fn fails or throws.
  // Inside fn use only the connection given: another borrow would not see the transaction.
  Status withTransaction(TxMode mode, const std::function<Status(SQLite::Database&)>& fn);

  // One statement with its values bound as text parameters in order (column affinity turns
  // "5" into 5 for INTEGER columns). Returns the number of changed rows.
  Result<int64_t> exec(const std::string& sql, const std::vector<std::string>& params = {});

  // One statement with its values bound with their types: the number of changed rows.
  Result<int64_t> run(const std::string& sql, const std::vector<SqlValue>& params = {});
  // Every row of a query, and its first row (nothing when there is none).
  Result<std::vector<SqlRow>> query(const std::string& sql, const std::vector<SqlValue>& params = {});
  Result<std::optional<SqlRow>> queryRow(const std::string& sql,
                                         const std::vector<SqlValue>& params = {});

  // Creates and upgrades the schema; every failure is logged and the next step runs.
  void Migrate();
  // Adds table.column with the declaration when the table lacks it.
  void ensureColumn(const std::string& table, const std::string& column, const std::string& decl);
  // Runs stmt once per database; recorded in config_migrations only when it succeeded.
  void runOnceMigration(const std::string& name, const std::string& stmt);

  // The mark of what is committed now: the header SQLite keeps in the file's "-shm" index and
  // advances on every commit. Nothing when it cannot be told (not a WAL file, or a writer is
  // between the header's two copies): the caller then reads afresh.
  std::optional<DataMark> dataMark() const;
  // Unique among the handles of this process, so kept reads of one never serve another.
  uint64_t id() const { return id_; }

  const std::string& dsn() const { return dsn_; }
  const std::string& Driver() const { return driver_; }

  struct Pool;  // the connections, defined in db.cpp

 private:
  DB();
  void mapWalIndex(const std::string& file);
  std::unique_ptr<Pool> pool_;
  // The header of the WAL index, mapped read-only; unmapped before the connections close, as
  // the last close may remove the file.
  const void* walIndex_ = nullptr;
  size_t walIndexLen_ = 0;
  uint64_t id_ = 0;
  std::string dsn_;
  std::string driver_ = "sqlite";
};

// The process-wide database, nullptr before initDB(). Once opened a handle lives until the
// process ends, so a task still holding it never sees it freed.
DB* db();
// Opens the database (SQLITE_PATH, else <state>/db/data.db) and logs the driver line;
// a failure is fatal. Does not migrate: start-up calls Migrate() next.
void initDB();
// The database file initDB opens (SQLITE_PATH, else data.db in the state db folder); "" in memory.
std::string databaseFile();
// Migrate() on the process-wide database.
void Migrate();
// Tests: stop handing out the process-wide handle (it stays alive: tasks may still use it).
void resetDBForTests();

// Statement texts, built without touching the database; values go as "?" in column order.
// Upsert("global_vars", "key_name", {"key_name", "value"}, {"value"}) gives
// INSERT INTO global_vars (key_name,value) VALUES (?,?) ON CONFLICT(key_name) DO UPDATE SET value=excluded.value
std::string Upsert(const std::string& table, const std::string& conflictColumn,
                   const std::vector<std::string>& columns,
                   const std::vector<std::string>& updateColumns);
std::string InsertIgnore(const std::string& table, const std::vector<std::string>& columns);

}  // namespace zanu
