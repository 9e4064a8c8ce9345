#include "platform/local_command.h"

#include "base/env.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/io_errors.h"
#include "base/log.h"
#include "base/process.h"
#include "base/tasks.h"

extern char** environ;

namespace zanu::localcommand {

struct LocalCommand::State {
  int master = -1;  // pty master: output is read from it, input written to it
  int wake = -1;    // eventfd that ends a pending read once the child has ended
  pid_t pid = -1;

  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;     // the child has ended; it stays unreaped while mu is held
  bool ptyClosed = false;  // the terminal has been released
  bool closeSent = false;
  int ioInProgress = 0;
  std::atomic<bool> closing{false};

  // Counts one read, write or resize; false once the child has ended.
  bool beginIO() {
    std::lock_guard lock(mu);
    if (closing.load()) return false;
    ioInProgress++;
    return true;
  }
  void endIO() {
    {
      std::lock_guard lock(mu);
      ioInProgress--;
    }
    cv.notify_all();
  }

  // The waiter: the child ends, writes and resizes are refused, the I/O in progress drains,
  // and the terminal counts as released. The master stays open until this state goes, so
  // output the child wrote just before it ended can still be read.
  void waitChild() {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      std::unique_lock lock(mu);
      exited = true;
      closing.store(true);
      // Reaped under the lock, so a signaller never aims at a recycled process id.
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      cv.notify_all();  // a shutdown waits for the reap, not for the readers
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
      cv.wait(lock, [&] { return ioInProgress == 0; });
      ptyClosed = true;
    }
    cv.notify_all();
  }

  ~State();
};

namespace {

// Every child started and not yet released, so that the server can end and reap them all
// before it exits. Holds no child longer than its state lives.
struct LiveChildren {
  std::mutex mu;
  std::map<const LocalCommand::State*, std::weak_ptr<LocalCommand::State>> byState;
};
LiveChildren& liveChildren() {
  static auto* l = new LiveChildren;  // used by the exit path: never destroyed
  return *l;
}

std::mutex gSeamMu;
std::optional<std::string> gFailNextStart;

std::optional<std::string> takeForcedFailure() {
  std::lock_guard lock(gSeamMu);
  auto v = std::move(gFailNextStart);
  gFailNextStart.reset();
  return v;
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Pty {
  int master = -1;
  int slave = -1;
  std::string name;  // the slave's path, which the child opens as its controlling terminal
};

// Both ends close on exec, so no other child of this process (tmux servers included) keeps
// the terminal open; only our own child gets the slave, as its standard streams.
Result<Pty> openPty(TerminalSize size) {
  Pty p;
  p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.master < 0) return fail("posix_openpt: " + errnoText(errno));
  char name[128];
  if (grantpt(p.master) != 0 || unlockpt(p.master) != 0 || ptsname_r(p.master, name, sizeof name) != 0) {
    int e = errno;
    ::close(p.master);
    return fail("pty set-up: " + errnoText(e));
  }
  p.name = name;
  p.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);  // own-place: the pseudo-terminal the kernel just handed out
  if (p.slave < 0) {
    int e = errno;
    ::close(p.master);
    return fail("open " + std::string(name) + ": " + errnoText(e));
  }
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(size.columns);
  ws.ws_row = static_cast<unsigned short>(size.rows);
  if (ioctl(p.slave, TIOCSWINSZ, &ws) != 0) {
    int e = errno;
    ::close(p.master);
    ::close(p.slave);
    return fail("TIOCSWINSZ: " + errnoText(e));
  }
  return p;
}

}  // namespace

std::optional<TerminalSize> boundedTerminalSize(int columns, int rows) {
  if (columns < 1 || rows < 1) return std::nullopt;
  return TerminalSize{std::min(columns, kMaxTerminalColumns), std::min(rows, kMaxTerminalRows)};
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& inherited) {
  std::vector<std::string> env;
  env.reserve(inherited.size() + 3);
  for (const auto& e : inherited) {
    if (hasPrefix(e, "TMUX=") || hasPrefix(e, "TMUX_PANE=")) continue;
    // getenv finds the first entry of a name, so an inherited value would hide ours.
    if (hasPrefix(e, "TERM=") || hasPrefix(e, "LANG=") || hasPrefix(e, "LC_ALL=")) continue;
    env.push_back(e);
  }
  env.push_back("TERM=xterm-256color");
  env.push_back("LANG=en_US.UTF-8");
  env.push_back("LC_ALL=en_US.UTF-8");
  return env;
}

void failNextStartForTest(std::string cause) {
  std::lock_guard lock(gSeamMu);
  gFailNextStart = std::move(cause);
}

Option WithCloseSignal(int signal) {
  return [signal](LocalCommand& c) { c.closeSignal_ = signal; };
}

Option WithCloseTimeout(std::chrono::milliseconds timeout) {
  return [timeout](LocalCommand& c) { c.closeTimeout_ = timeout; };
}

Result<std::unique_ptr<LocalCommand>> New(const std::string& command, const std::vector<std::string>& argv,
                                          const std::vector<Option>& options, TerminalSize size) {
  auto startError = [&](const std::string& cause) {
    return fail(fmt::format("failed to start command `{}` under pty: {}", command, cause));
  };
  if (auto forced = takeForcedFailure()) return startError(*forced);

  std::vector<std::string> inherited;
  withEnvReadLock([&] {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      if (isPrivateEnvLocked(kv.substr(0, kv.find('=')))) continue;  // the server's secrets stay here
      inherited.emplace_back(kv);
    }
  });
  std::vector<std::string> env = childEnvironment(inherited);

  std::string path = command.find('/') != std::string::npos ? command : lookPath(command);
  if (path.empty()) return startError(fmt::format("exec: \"{}\": executable file not found in $PATH", command));

  std::vector<std::string> args;
  args.push_back(command);
  args.insert(args.end(), argv.begin(), argv.end());
  auto cArgs = cStrings(args);
  auto cEnv = cStrings(env);

  auto bounded = boundedTerminalSize(size.columns, size.rows);
  if (!bounded) return startError(fmt::format("terminal size {}x{} out of range", size.columns, size.rows));
  auto pty = openPty(*bounded);
  if (!pty) return startError(pty.error().message);
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(pty->master);
    ::close(pty->slave);
    return startError("eventfd: " + errnoText(e));
  }

  // Started with posix_spawn, not fork: the server may run hundreds of threads over a large
  // heap, and a fork copies its whole page table (seconds on a busy machine, during which a
  // terminal closed at once still holds its thread, pty and socket). The child gets the
  // default handling of every signal, none blocked, a session of its own, and the terminal
  // as its standard streams: opened by name after setsid, it becomes the controlling terminal.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, pty->name.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, 0, 1);
  posix_spawn_file_actions_adddup2(&fa, 0, 2);
  // The terminal alone: a socket or file of the server kept open here would outlive the
  // server's own close of it (a browser's idle connection would never see its end).
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &fa, &attr, cArgs.data(), cEnv.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) {
    ::close(pty->master);
    ::close(pty->slave);
    ::close(wake);
    return startError("exec: " + errnoText(spawned));
  }
  // Without our copy of the slave, a read on the master fails once the child's side is gone.
  ::close(pty->slave);

  std::unique_ptr<LocalCommand> lc(new LocalCommand());
  lc->command_ = command;
  lc->argv_ = argv;
  lc->pid_ = pid;
  lc->s_ = std::make_shared<LocalCommand::State>();
  lc->s_->master = pty->master;
  lc->s_->wake = wake;
  lc->s_->pid = pid;
  for (const auto& opt : options) opt(*lc);
  auto state = lc->s_;
  {
    auto& live = liveChildren();
    std::lock_guard lock(live.mu);
    live.byState.emplace(state.get(), state);
  }
  spawnTask("pty-waiter", [state] { state->waitChild(); });
  return lc;
}

LocalCommand::State::~State() {
  {
    auto& live = liveChildren();
    std::lock_guard lock(live.mu);
    live.byState.erase(this);
  }
  if (master >= 0) ::close(master);
  if (wake >= 0) ::close(wake);
}

LocalCommand::~LocalCommand() = default;

size_t liveChildCount() {
  auto& live = liveChildren();
  std::lock_guard lock(live.mu);
  return live.byState.size();
}

void endAllChildren(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<LocalCommand::State>> states;
  {
    auto& live = liveChildren();
    std::lock_guard lock(live.mu);
    for (auto& [key, weak] : live.byState) {
      if (auto s = weak.lock()) states.push_back(std::move(s));
    }
  }
  // Unreaped while exited is false, so a group id still names our own child.
  auto signalAll = [&](int sig) {
    for (auto& s : states) {
      std::lock_guard lock(s->mu);
      if (!s->exited && ::kill(-s->pid, sig) != 0) ::kill(s->pid, sig);
    }
  };
  auto waitAll = [&](std::chrono::steady_clock::time_point until) {
    for (auto& s : states) {
      std::unique_lock lock(s->mu);
      s->cv.wait_until(lock, until, [&] { return s->exited; });
    }
  };
  signalAll(SIGHUP);
  waitAll(std::chrono::steady_clock::now() + grace);
  signalAll(SIGKILL);
  waitAll(std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

bool LocalCommand::released() {
  std::lock_guard lock(s_->mu);
  return s_->ptyClosed;
}

Status LocalCommand::Close() {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->closeSent) {
      s_->closeSent = true;
      // The child is unreaped while exited is false, so its group id is still its own; its
      // session was made before posix_spawn returned.
      if (!s_->exited && ::kill(-s_->pid, closeSignal_) != 0) ::kill(s_->pid, closeSignal_);
    }
  }
  std::unique_lock lock(s_->mu);
  auto released = [&] { return s_->ptyClosed; };
  if (closeTimeout_.count() < 0) s_->cv.wait(lock, released);
  else s_->cv.wait_for(lock, closeTimeout_, released);
  return {};
}

Result<size_t> LocalCommand::Read(std::span<char> buf) {
  // Once the child has ended only what it left in the terminal is read, then end-of-stream.
  auto drain = [&]() -> Result<size_t> {
    // Never blocks: a descendant that kept the terminal open must not hold the reader.
    pollfd p{s_->master, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return fail(kEndOfStream);
    ssize_t n = ::read(s_->master, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    return fail(kEndOfStream);  // EIO: every copy of the slave is closed and nothing is left
  };
  if (!s_->beginIO()) return drain();
  struct Done {
    State* s;
    ~Done() { s->endIO(); }
  } done{s_.get()};
  while (true) {
    pollfd fds[2] = {{s_->master, POLLIN, 0}, {s_->wake, POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail("read: " + errnoText(errno));
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(s_->master, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return fail(kEndOfStream);
    }
    if (fds[1].revents & POLLIN) return drain();
  }
}

Result<size_t> LocalCommand::Write(std::string_view bytes) {
  if (!s_->beginIO()) return fail(kClosedPipe);
  struct Done {
    State* s;
    ~Done() { s->endIO(); }
  } done{s_.get()};
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(s_->master, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write: " + errnoText(errno));
    }
    off += static_cast<size_t>(n);
  }
  return off;
}

Status LocalCommand::ResizeTerminal(int width, int height) {
  if (!s_->beginIO()) return {};
  struct Done {
    State* s;
    ~Done() { s->endIO(); }
  } done{s_.get()};
  auto size = boundedTerminalSize(width, height);
  if (!size) return fail(fmt::format("terminal size {}x{} out of range", width, height));
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(size->columns);
  ws.ws_row = static_cast<unsigned short>(size->rows);
  if (ioctl(s_->master, TIOCSWINSZ, &ws) != 0) return fail("TIOCSWINSZ failed: " + errnoText(errno));
  return {};
}

Json LocalCommand::WindowTitleVariables() {
  Json argv = Json::array();
  for (const auto& a : argv_) argv.push_back(a);
  return Json{{"command", command_}, {"argv", argv}, {"pid", pid_}};
}

Result<std::unique_ptr<LocalCommand>> Factory::New(const std::map<std::string, std::vector<std::string>>& params) const {
  std::vector<std::string> args = argv;
  if (auto it = params.find("arg"); it != params.end() && !it->second.empty())
    args.insert(args.end(), it->second.begin(), it->second.end());
  return localcommand::New(command, args, opts, size);
}

Factory NewFactory(std::string command, std::vector<std::string> argv, Options options) {
  Factory f;
  f.command = std::move(command);
  f.argv = std::move(argv);
  f.options = options;
  f.opts.push_back(WithCloseSignal(options.CloseSignal));
  if (options.CloseTimeout >= 0) f.opts.push_back(WithCloseTimeout(std::chrono::seconds(options.CloseTimeout)));
  return f;
}

}  // namespace zanu::localcommand
