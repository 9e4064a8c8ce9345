#include "provisioning/dotfiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>

#include "base/embedded.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "launch/start_modes.h"

namespace zanu {

namespace {

std::string_view embeddedText(std::string_view path) {
  for (const auto& f : embeddedFiles()) {
    if (f.path == path) return f.data;
  }
  fatalf("[startup] embedded file missing: {}", path);
}

std::string homeOrFatal(std::string_view what) {
  std::string home = homeDir();
  if (home.empty()) fatalf("[startup] failed to resolve home dir for {}: $HOME is not set", what);
  return home;
}

void chmodLogged(const std::string& path, mode_t mode, const char* modeText) {
  if (::chmod(path.c_str(), mode) != 0) {
    logf("[startup] failed to chmod {} to {}: {}", path, modeText, errnoText(errno));
  }
}

bool isSymlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Keeps a user's differing file: "<target>.bak", or when a different backup is already there,
// "<target>.bak.<unix seconds>" so no earlier copy is lost.
void backupDotfile(const std::string& target, std::string_view managed) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto old = readFile(target);  // own-place: the user's own settings files the server provisions, not an agent's place
  if (!old || old->empty() || *old == managed) return;
  std::string bak = target + ".bak";
  if (fileExists(bak)) {
    // own-place: the user's own settings files the server provisions, not an agent's place
    if (readFile(bak) == old) return;  // this very content is kept already
    for (std::time_t secs = std::time(nullptr);; ++secs) {
      bak = target + ".bak." + std::to_string(secs);
      if (!fileExists(bak)) break;
    }
  }
  // own-place: the user's own settings files the server provisions, not an agent's place
  if (!writeFileAtomic(bak, *old, 0644)) return;
  logf("[startup] backed up {} -> {}", target, bak);
}

void linkDotfileToWorkingCopy(const std::string& target, std::string_view name,
                              std::string_view managed) {
  std::string source(name);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr) source = pathJoin({cwd, name});
  if (::access(target.c_str(), F_OK) == 0 || isSymlink(target)) {
    if (isSymlink(target)) {
      char buf[PATH_MAX];
      ssize_t n = ::readlink(target.c_str(), buf, sizeof buf);
      if (n >= 0 && std::string_view(buf, static_cast<size_t>(n)) == source) return;
    } else {
      backupDotfile(target, managed);
    }
    ::unlink(target.c_str());
  }
  if (::symlink(source.c_str(), target.c_str()) != 0) {
    fatalf("[startup] failed to symlink {} -> {}: {}", target, source, errnoText(errno));
  }
  logf("[startup] dev: linked {} -> {}", target, source);
}

}  // namespace

std::string_view managedTmuxConf() { return embeddedText("embed/provisioning/tmux.conf"); }
std::string_view managedShellInit() { return embeddedText("embed/provisioning/zanu_shell_init"); }

void ensureManagedDotfile(std::string_view name, std::string_view content) {
  const std::string target = pathJoin({homeOrFatal(name), name});
  if (startModes().devMode) {
    linkDotfileToWorkingCopy(target, name, content);
    return;
  }
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    logf("[startup] installing {}", target);
  } else if (S_ISLNK(st.st_mode)) {
    ::unlink(target.c_str());
  } else {
    // own-place: the user's own settings files the server provisions, not an agent's place
    if (readFile(target) == std::string(content)) return;
    backupDotfile(target, content);
    ::unlink(target.c_str());
  }
  // own-place: the user's own settings files the server provisions, not an agent's place
  if (auto w = writeFileAtomic(target, content, 0644); !w) {
    fatalf("[startup] failed to write {}: {}", target, w.error().message);
  }
}

void ensureZanuShellInit() {
  const std::string home = homeDir();
  if (home.empty()) return;
  const std::string path = pathJoin({home, ".zanu_shell_init"});
  const std::string_view text = managedShellInit();
  // own-place: the user's own settings files the server provisions, not an agent's place
  if (readFile(path) == std::string(text)) return;
  // own-place: the user's own settings files the server provisions, not an agent's place
  (void)writeFileAtomic(path, text, 0644);
}

void ensureSSHKeyPair() {
  const std::string home = homeDir();
  if (home.empty()) fatalf("[startup] failed to resolve home dir for ssh key setup: $HOME is not set");
  const std::string dir = pathJoin({home, ".ssh"});
  // own-place: the user's own settings files the server provisions, not an agent's place
  if (auto st = mkdirAll(dir, 0700); !st) fatalf("[startup] failed to create {}: {}", dir, st.error().message);
  chmodLogged(dir, 0700, "0700");

  const std::string keygen = lookPath("ssh-keygen");
  if (keygen.empty()) {
    fatalf("[startup] ssh-keygen not found after base tool setup: exec: \"ssh-keygen\": executable file not found in $PATH");
  }
  const std::string key = pathJoin({dir, "id_rsa"});
  const std::string pub = key + ".pub";
  struct stat st {};
  if (::stat(key.c_str(), &st) != 0) {
    if (errno != ENOENT) fatalf("[startup] failed to inspect {}: {}", key, errnoText(errno));
    logf("[startup] generating missing SSH keypair at {}", key);
    ProcessOptions opts;
    opts.mergeStderr = true;
    ProcessResult r = runProcess({keygen, "-t", "rsa", "-b", "4096", "-N", "", "-f", key, "-q"}, opts);
    if (!r.out.empty()) {
      fmt::print("{}", r.out);
      std::fflush(stdout);
    }
    if (!r.ok()) {
      fatalf("[startup] failed to generate {}: {}", key,
             r.error.empty() ? "exit status " + std::to_string(r.exitCode) : r.error);
    }
    chmodLogged(key, 0600, "0600");
    chmodLogged(pub, 0644, "0644");
  } else {
    chmodLogged(key, 0600, "0600");
    if (!fileExists(pub)) {
      ProcessResult r = runProcess({keygen, "-y", "-f", key});
      if (!r.ok()) {
        fatalf("[startup] failed to regenerate {} from {}: {}", pub, key,
               r.error.empty() ? "exit status " + std::to_string(r.exitCode) : r.error);
      }
      // own-place: the user's own settings files the server provisions, not an agent's place
      if (auto w = writeFileAtomic(pub, r.out, 0644); !w) {
        fatalf("[startup] failed to write {}: {}", pub, w.error().message);
      }
      logf("[startup] regenerated {}", pub);
    }
    if (::chmod(pub.c_str(), 0644) != 0 && errno != ENOENT) {
      logf("[startup] failed to chmod {} to 0644: {}", pub, errnoText(errno));
    }
  }

  auto pubText = readFile(pub);  // own-place: the user's own settings files the server provisions, not an agent's place
  if (!pubText) fatalf("[startup] failed to read {}: {}", pub, errnoText(errno));
  const std::string publicKey = trimSpace(*pubText);
  if (publicKey.empty()) fatalf("[startup] {} is empty", pub);

  ensureSSHAuthKeysFile(pathJoin({dir, "authkeys"}), publicKey);
  ensureSSHAuthKeysFile(pathJoin({dir, "authorized_keys"}), publicKey);
  ensureSSHConfigFile(pathJoin({dir, "config"}));
}

namespace {

// The file's text; "" when it does not exist; the process ends on any other read failure.
std::string readOrEmpty(const std::string& path) {
  auto text = readFile(path);  // own-place: the user's own settings files the server provisions, not an agent's place
  if (text) return *text;
  if (errno == ENOENT) return "";
  fatalf("[startup] failed to read {}: {}", path, errnoText(errno));
}

}  // namespace

void ensureSSHAuthKeysFile(const std::string& path, std::string_view publicKey) {
  const std::string old = readOrEmpty(path);
  for (const auto& line : splitString(old, "\n")) {
    if (trimSpace(line) == publicKey) {
      chmodLogged(path, 0600, "0600");
      return;
    }
  }
  std::string next = old;
  if (!next.empty() && !next.ends_with('\n')) next += '\n';
  next += std::string(publicKey) + "\n";
  // own-place: the user's own settings files the server provisions, not an agent's place
  if (auto w = writeFileAtomic(path, next, 0600); !w) {
    fatalf("[startup] failed to write {}: {}", path, w.error().message);
  }
  chmodLogged(path, 0600, "0600");
  logf("[startup] ensured {} contains the local public key", path);
}

void ensureSSHConfigFile(const std::string& path) {
  const std::string old = readOrEmpty(path);
  if (containsStr(old, kManagedSSHBlock)) {
    chmodLogged(path, 0600, "0600");
    return;
  }
  std::string next;
  if (old.empty()) {
    next = std::string(kManagedSSHBlock);
  } else {
    next = old;
    if (!next.ends_with('\n')) next += '\n';
    next += "\n" + std::string(kManagedSSHBlock);
  }
  // own-place: the user's own settings files the server provisions, not an agent's place
  if (auto w = writeFileAtomic(path, next, 0600); !w) {
    fatalf("[startup] failed to write {}: {}", path, w.error().message);
  }
  chmodLogged(path, 0600, "0600");
  logf("[startup] ensured {} exists", path);
}

}  // namespace zanu
