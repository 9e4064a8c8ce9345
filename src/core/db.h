#pragma once
// The SQLite handle: a small pool of connections over one database file.
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "base/error.h"

namespace SQLite {
class Database;
}

namespace zanu {

enum class TxMode { Deferred, Immediate, Exclusive };

class DB {
 public:
  // dsn: a file path, or a complete "file:...?..." open string used as is.
  static Result<std::unique_ptr<DB>> open(const std::string& dsn, size_t poolSize = 4);
  ~DB();

  // Borrows a pooled connection for the duration of fn. SQLite::Exception thrown by fn
  // is caught and returned as the error.
  Status withConn(const std::function<void(SQLite::Database&)>& fn);
  // BEGIN <mode> ... COMMIT on one connection; rolled back when fn fails or throws.
  Status withTransaction(TxMode mode, const std::function<Status(SQLite::Database&)>& fn);

  // Convenience for one statement with text/integer parameters bound in order.
  // Returns the number of changed rows.
  Result<int64_t> exec(const std::string& sql, const std::vector<std::string>& params = {});

  const std::string& dsn() const { return dsn_; }

 private:
  DB() = default;
  struct Pool;
  std::unique_ptr<Pool> pool_;
  std::string dsn_;
};

// The process-wide database, nullptr before initDB().
DB* db();
// Opens the database (SQLITE_PATH, else <state>/db/data.db) and logs the driver line;
// a failure is fatal. Then Migrate() runs.
void initDB();
// Tests: forget the process-wide handle.
void resetDBForTests();
void Migrate();

// Statement texts for an insert that updates / ignores on conflict.
std::string Upsert(const std::string& table, const std::vector<std::string>& cols,
                   const std::vector<std::string>& conflictCols,
                   const std::vector<std::string>& updateCols);
std::string InsertIgnore(const std::string& table, const std::vector<std::string>& cols);

}  // namespace zanu
