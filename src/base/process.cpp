#include "base/process.h"
#include <algorithm>
#include "base/env.h"
#include "base/files.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "base/strings.h"
#include "base/timeutil.h"

extern char** environ;

namespace zanu {
namespace {


bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  ~Pipe() {
    closeFd(r);
    closeFd(w);
  }
};

std::vector<std::string> buildEnv(const std::map<std::string, std::string>& overrides,
                                  const std::vector<std::string>& drop) {
  std::vector<std::string> env;
  std::map<std::string, bool> used;
  withEnvReadLock([&] {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      size_t eq = kv.find('=');
      std::string key(kv.substr(0, eq));
      if (std::find(drop.begin(), drop.end(), key) != drop.end()) continue;
      if (isPrivateEnvLocked(key)) continue;
      auto it = overrides.find(key);
      if (it == overrides.end()) {
        env.emplace_back(kv);
      } else if (!used[key]) {
        env.push_back(key + "=" + it->second);
        used[key] = true;
      }
    }
  });
  for (const auto& [k, v] : overrides)
    if (!used[k]) env.push_back(k + "=" + v);
  return env;
}

// Blocks SIGPIPE on this thread while we write to the child's stdin, so a child that exits
// early turns the write into EPIPE instead of killing the whole server.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeGuard() {
    if (gotEpipe_ && !alreadyPending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      struct timespec zero {};
      while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void sawEpipe() { gotEpipe_ = true; }

 private:
  sigset_t old_;
  bool alreadyPending_ = false;
  bool gotEpipe_ = false;
};

// "signal: killed", as Go words a death by signal.
std::string signalText(int sig) {
  const char* d = sigdescr_np(sig);
  if (!d) return "signal " + std::to_string(sig);
  std::string s = d;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return "signal: " + s;
}

// Waits for the child to exit (without reaping it) until the deadline; false on expiry.
bool waitExit(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      int pr = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000)));
      if (pr > 0) break;
      if (pr < 0 && errno != EINTR) break;
    } else {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

}  // namespace

std::string lookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : "";
  std::string path = getEnv("PATH").value_or("");
  for (const std::string& dir : splitString(path, ":")) {
    // Programs in the working folder are never picked up through an empty or "." entry.
    if (dir.empty() || dir[0] != '/') continue;
    std::string full = dir + "/" + name;
    if (isExecutableFile(full)) return full;
  }
  return "";
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  ProcessResult res;
  if (argv.empty()) {
    res.error = "exec: no command";
    return res;
  }
  // A name with a slash is used as it is (relative to cwd when set, as the child resolves it).
  std::string prog = argv[0].find('/') != std::string::npos ? argv[0] : lookPath(argv[0]);
  if (prog.empty()) {
    res.error = "exec: " + quoteQ(argv[0]) + ": executable file not found in $PATH";
    return res;
  }

  Pipe outPipe, errPipe, inPipe;
  const bool captureOut = opts.stdoutFd < 0;
  const bool captureErr = opts.stderrFd < 0 && !opts.mergeStderr;
  if ((captureOut && !outPipe.open()) || (captureErr && !errPipe.open()) ||
      (opts.stdinData && !inPipe.open())) {
    res.error = "pipe: " + errnoText(errno);
    return res;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.stdinData)
    posix_spawn_file_actions_adddup2(&fa, inPipe.r, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const int childOut = captureOut ? outPipe.w : opts.stdoutFd;
  posix_spawn_file_actions_adddup2(&fa, childOut, 1);
  posix_spawn_file_actions_adddup2(
      &fa, opts.stderrFd >= 0 ? opts.stderrFd : (opts.mergeStderr ? childOut : errPipe.w), 2);
  if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());
  // Descriptors other threads opened without O_CLOEXEC must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);  // own group, so a time-out can kill its children too
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> envStrings = buildEnv(opts.env, opts.dropEnv);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args(argv);
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    struct stat st {};
    bool cwdBad = opts.cwd && (::stat(opts.cwd->c_str(), &st) != 0 || !S_ISDIR(st.st_mode));
    if (cwdBad)
      res.error = "chdir " + *opts.cwd + ": " + errnoText(rc);  // the child's chdir failed
    else
      res.error = "fork/exec " + prog + ": " + errnoText(rc);
    return res;
  }
  closeFd(outPipe.w);
  closeFd(errPipe.w);
  closeFd(inPipe.r);

  const std::string& input = opts.stdinData ? *opts.stdinData : std::string();
  size_t inputPos = 0;
  if (opts.stdinData) {
    ::fcntl(inPipe.w, F_SETFL, ::fcntl(inPipe.w, F_GETFL) | O_NONBLOCK);
    if (input.empty()) closeFd(inPipe.w);
  }

  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  bool timedOut = false;
  bool wasCancelled = false;
  {
    SigpipeGuard sigpipe;
    char buf[65536];
    while (outPipe.r >= 0 || errPipe.r >= 0) {
      pollfd fds[3];
      int n = 0;
      int outIdx = -1, errIdx = -1, inIdx = -1;
      if (outPipe.r >= 0) {
        outIdx = n;
        fds[n++] = {outPipe.r, POLLIN, 0};
      }
      if (errPipe.r >= 0) {
        errIdx = n;
        fds[n++] = {errPipe.r, POLLIN, 0};
      }
      if (inPipe.w >= 0) {
        inIdx = n;
        fds[n++] = {inPipe.w, POLLOUT, 0};
      }
      if (opts.cancelled && opts.cancelled()) {
        wasCancelled = true;
        break;
      }
      int waitMs = -1;
      if (opts.timeout.count() > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          timedOut = true;
          break;
        }
        // Round up so we never spin on a sub-millisecond remainder.
        waitMs = static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
      }
      if (opts.cancelled) waitMs = waitMs < 0 ? 100 : std::min(waitMs, 100);
      int pr = ::poll(fds, static_cast<nfds_t>(n), waitMs);
      if (pr < 0) {
        if (errno == EINTR) continue;
        break;
      }
      auto drain = [&](int idx, int& fd, std::string& into) {
        if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0 && opts.onOutput)
          opts.onOutput(&into == &res.out ? 1 : 2, std::string_view(buf, static_cast<size_t>(got)));
        else if (got > 0)
          into.append(buf, static_cast<size_t>(got));
        else if (got == 0 || (errno != EINTR && errno != EAGAIN))
          closeFd(fd);
      };
      drain(outIdx, outPipe.r, res.out);
      drain(errIdx, errPipe.r, res.err);
      if (inIdx >= 0 && fds[inIdx].revents) {
        if (fds[inIdx].revents & POLLOUT) {
          ssize_t put = ::write(inPipe.w, input.data() + inputPos, input.size() - inputPos);
          if (put > 0) {
            inputPos += static_cast<size_t>(put);
            if (inputPos == input.size()) closeFd(inPipe.w);
          } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
            if (errno == EPIPE) sigpipe.sawEpipe();
            closeFd(inPipe.w);
          }
        } else {
          closeFd(inPipe.w);  // the child closed its end
        }
      }
    }
    closeFd(inPipe.w);
  }

  // The outputs may close before the child exits: the time-out still holds for the exit.
  if (!timedOut && !wasCancelled && opts.cancelled) {
    while (true) {
      auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      if (opts.timeout.count() > 0) slice = std::min(slice, deadline);
      if (waitExit(pid, slice)) break;
      if (opts.cancelled()) {
        wasCancelled = true;
        break;
      }
      if (opts.timeout.count() > 0 && std::chrono::steady_clock::now() >= deadline) {
        timedOut = true;
        break;
      }
    }
  } else if (!timedOut && !wasCancelled && opts.timeout.count() > 0) {
    timedOut = !waitExit(pid, deadline);
  }
  if (timedOut || wasCancelled) ::kill(-pid, SIGKILL);
  int status = 0;
  pid_t w;
  while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (wasCancelled) {
    res.exitCode = -1;
    res.error = "cancelled";
    return res;
  }
  if (timedOut) {
    // Pick up whatever the group wrote before it died, without waiting on stray holders.
    char buf[65536];
    for (int* fd : {&outPipe.r, &errPipe.r}) {
      if (*fd < 0) continue;
      ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
      std::string& into = fd == &outPipe.r ? res.out : res.err;
      ssize_t got;
      while ((got = ::read(*fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<size_t>(got));
    }
    res.timedOut = true;
    res.exitCode = -1;
    res.error = "timed out after " + formatDuration(opts.timeout);
    return res;
  }
  if (w < 0) {
    res.error = "wait: " + errnoText(errno);
    return res;
  }
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.exitCode = -1;
    res.error = signalText(WTERMSIG(status));
  }
  return res;
}

}  // namespace zanu
