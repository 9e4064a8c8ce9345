#include "support/private_tmux.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

#include "base/env.h"
#include "base/files.h"
#include "base/process.h"
#include "support/server_process.h"

namespace zanu::test {

PrivateTmux::PrivateTmux() {
  std::string tmpl = tempDir() + "/zanu-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
  root_ = tmpl;
  home_ = root_ + "/home";
  tmux_ = root_ + "/tmux";
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(tmux_);
  std::filesystem::permissions(tmux_, std::filesystem::perms::owner_all);

  for (const char* name : {"HOME", "TMUX_TMPDIR", "TMUX"}) save(name);
  // Through the environment's lock: tasks of earlier tests may still read it.
  setEnv("HOME", home_);
  setEnv("TMUX_TMPDIR", tmux_);
  unsetEnv("TMUX");
}

void PrivateTmux::save(const char* name) {
  saved_.push_back({name, getEnv(name)});
}

PrivateTmux::~PrivateTmux() {
  // A tmux server a test left on the private socket would outlive the folder.
  killPrivateTmux(tmux_);
  for (const auto& v : saved_) {
    if (v.value) setEnv(v.name, *v.value);
    else unsetEnv(v.name);
  }
  // The panes' shells, told to end just now, may still be writing their history into it.
  removeTestDir(root_);
}

}  // namespace zanu::test
