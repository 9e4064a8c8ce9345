#pragma once
// A private HOME for one test: a temporary folder with "home" and "tmux" inside, HOME and
// TMUX_TMPDIR pointed at them (TMUX unset, so tmux never reaches the caller's server), the
// state paths resolved again; everything restored and removed at the end.
#include <optional>
#include <string>
#include <vector>

namespace zanu::test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& root() const { return root_; }      // the temporary folder
  const std::string& home() const { return home_; }      // $HOME
  const std::string& tmuxTmpDir() const { return tmux_; } // $TMUX_TMPDIR
  std::string stateRoot() const { return home_ + "/zanu-ai"; }

  // Opens and migrates the process-wide database under this home (closed at the end).
  void initDatabase();

 private:
  struct SavedVar {
    std::string name;
    std::optional<std::string> value;
  };
  void save(const char* name);

  std::string root_, home_, tmux_;
  std::vector<SavedVar> saved_;
  bool dbOpened_ = false;
};

}  // namespace zanu::test
