#pragma once
// A private HOME (see PrivateTmux) with the state paths resolved under it, and optionally the
// process-wide database opened there; the database is closed at the end.
#include "support/private_tmux.h"

namespace zanu::test {

class TempHome : public PrivateTmux {
 public:
  TempHome();
  ~TempHome();

  std::string stateRoot() const { return home() + "/zanu-ai"; }

  // Opens and migrates the process-wide database under this home (closed at the end).
  void initDatabase();

 private:
  bool dbOpened_ = false;
};

}  // namespace zanu::test
