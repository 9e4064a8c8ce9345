#include "support/temp_home.h"

#include "core/db.h"
#include "core/state_paths.h"

namespace zanu::test {

TempHome::TempHome() { initStatePaths(); }

void TempHome::initDatabase() {
  initDB();
  Migrate();
  dbOpened_ = true;
}

TempHome::~TempHome() {
  if (dbOpened_) resetDBForTests();
}

}  // namespace zanu::test
