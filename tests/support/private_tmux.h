#pragma once
// A private HOME and tmux socket folder for one test: a temporary folder with "home" and "tmux"
// inside, HOME and TMUX_TMPDIR pointed at them (TMUX unset, so tmux never reaches the caller's
// server); the tmux server on that socket is killed and everything restored at the end.
#include <optional>
#include <string>
#include <vector>

namespace zanu::test {

class PrivateTmux {
 public:
  PrivateTmux();
  ~PrivateTmux();
  PrivateTmux(const PrivateTmux&) = delete;
  PrivateTmux& operator=(const PrivateTmux&) = delete;

  const std::string& root() const { return root_; }       // the temporary folder
  const std::string& home() const { return home_; }       // $HOME
  const std::string& tmuxTmpDir() const { return tmux_; } // $TMUX_TMPDIR

 private:
  struct SavedVar {
    std::string name;
    std::optional<std::string> value;
  };
  void save(const char* name);

  std::string root_, home_, tmux_;
  std::vector<SavedVar> saved_;
};

}  // namespace zanu::test
