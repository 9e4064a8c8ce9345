#include "platform/tmux.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/process.h"
#include "base/strings.h"
#include "base/tasks.h"

namespace zanu {

namespace {
// tmux takes an argument "x;" as "x" and a command separator, and "x\;" as "x;": a
// backslash before the last ";" makes tmux hand on exactly the text given.
std::string tmuxLiteralArg(std::string_view arg) {
  std::string out(arg);
  if (!out.empty() && out.back() == ';') out.insert(out.size() - 1, 1, '\\');
  return out;
}

// tmux commands (and their aliases) that create, rename or end sessions; ending the last
// window or pane of a session ends it too.
bool changesSessions(const std::vector<std::string>& args) {
  static const std::set<std::string, std::less<>> kCommands = {
      "new-session", "new",  "kill-session", "kill-server", "rename-session", "rename",
      "kill-window", "killw", "kill-pane",   "killp",       "unlink-window",  "unlinkw"};
  // Commands stand first and after each separator; a stray match only costs one listing.
  for (size_t i = 0; i < args.size(); ++i) {
    if ((i == 0 || args[i - 1] == ";") && kCommands.contains(args[i])) return true;
  }
  return false;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An option cluster ("-t", "-dt") that holds "t": the untargeted form never carries a target.
bool targetOption(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return false;
  for (char c : arg.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return arg.find('t', 1) != std::string_view::npos;
}

// The start folder ("-c") of a command that starts a shell: tmux expands formats there, so a
// "#(...)" in a folder would run before the shell does. The folder follows the option, or is
// glued to it ("-c/dir"), also at the end of a cluster ("-dc").
std::optional<std::string> startFolderRefusal(std::string_view command, const std::vector<std::string>& rest) {
  static const std::set<std::string, std::less<>> kStarters = {
      "new-session", "new", "new-window", "neww", "split-window", "splitw",
      "respawn-pane", "respawnp", "respawn-window", "respawnw"};
  if (!kStarters.contains(command)) return std::nullopt;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
    // The letters before "c" are flags; a glued value of another option ("-F#{...}") is not.
    size_t c = 1;
    while (c < a.size() && a[c] != 'c' && ((a[c] >= 'a' && a[c] <= 'z') || (a[c] >= 'A' && a[c] <= 'Z'))) ++c;
    if (c >= a.size() || a[c] != 'c') continue;
    std::string_view folder;
    if (c + 1 < a.size()) {
      folder = std::string_view(a).substr(c + 1);
    } else if (i + 1 < rest.size()) {
      folder = rest[i + 1];
    }
    if (folder.find('#') != std::string_view::npos) {
      return "start folder " + quoteQ(folder) + ": must not contain \"#\"";
    }
  }
  return std::nullopt;
}

// The names a command hands tmux: the values of "-s" and "-n" of the commands that make
// sessions and windows, and the new name of a rename.
std::optional<std::string> namesRefusal(std::string_view command, const std::vector<std::string>& rest) {
  static const std::set<std::string, std::less<>> kMakers = {"new-session", "new", "new-window", "neww"};
  static const std::set<std::string, std::less<>> kRenames = {"rename-window", "renamew", "rename-session",
                                                              "rename"};
  const bool maker = kMakers.contains(command);
  const bool rename = kRenames.contains(command);
  if (auto why = startFolderRefusal(command, rest)) return why;
  if (!maker && !rename) return std::nullopt;
  for (size_t i = 0; i + 1 < rest.size(); ++i) {
    if (rest[i] == "--") break;
    if (maker && (rest[i] == "-s" || rest[i] == "-n")) {
      if (auto why = tmuxNameRefusal(rest[i + 1])) return "name " + quoteQ(rest[i + 1]) + ": " + *why;
    }
  }
  if (rename) {
    if (rest.empty()) return "rename without a name";
    if (auto why = tmuxNameRefusal(rest.back())) return "name " + quoteQ(rest.back()) + ": " + *why;
  }
  return std::nullopt;
}

TmuxRun refused(std::string why) {
  TmuxRun run;
  run.err = Error(std::move(why), ErrorKind::BadRequest);
  return run;
}

TmuxRun runChecked(const std::vector<std::string>& args, std::chrono::milliseconds timeout);

using Clock = std::chrono::steady_clock;
constexpr auto kSessionsRefreshAfter = std::chrono::milliseconds(500);
constexpr auto kSessionsMaxAge = std::chrono::seconds(2);

// The kept session list. `generation` moves on at each invalidation: a listing begun before
// it is never kept, so a change made by this process shows on the next call.
struct SessionList {
  std::mutex mu;
  std::string socket;
  uint64_t generation = 0;
  bool valid = false;
  bool refreshing = false;
  Clock::time_point listedAt{};
  std::set<std::string> names;
};

SessionList& sessionList() {
  static auto* s = new SessionList();  // never destroyed: background listings may end after main
  return *s;
}

// Which tmux server a listing reaches.
std::string tmuxSocketKey() {
  const char* dir = std::getenv("TMUX_TMPDIR");
  const char* tmux = std::getenv("TMUX");
  return std::string(dir ? dir : "") + '\n' + (tmux ? tmux : "");
}

std::set<std::string> listSessionNames() {
  std::set<std::string> names;
  auto out = runTmux({"list-sessions", "-F", "#{session_name}"});
  if (!out) return names;  // no server: no sessions
  for (auto& name : splitString(*out, "\n")) {
    std::string t = trimSpace(name);
    if (!t.empty()) names.insert(std::move(t));
  }
  return names;
}

// Keeps a listing begun at `began` for `socket` in `generation`, unless something newer is
// kept or the list was dropped meanwhile. Called with the lock held.
void keepListing(SessionList& s, const std::string& socket, uint64_t generation, Clock::time_point began,
                 std::set<std::string> names) {
  if (s.generation != generation || s.socket != socket) return;
  if (s.valid && s.listedAt >= began) return;
  s.names = std::move(names);
  s.listedAt = began;
  s.valid = true;
}

}  // namespace

std::set<std::string> liveTmuxSessions() {
  SessionList& s = sessionList();
  const std::string socket = tmuxSocketKey();
  uint64_t generation;
  {
    std::lock_guard lock(s.mu);
    if (s.socket != socket) {
      s.socket = socket;
      s.generation++;
      s.valid = false;
    }
    const auto age = Clock::now() - s.listedAt;
    if (s.valid && age < kSessionsMaxAge) {
      if (age >= kSessionsRefreshAfter && !s.refreshing) {
        s.refreshing = true;
        spawnTask("tmux-sessions", [&s, socket, generation = s.generation] {
          const auto began = Clock::now();
          auto names = listSessionNames();
          std::lock_guard lock(s.mu);
          s.refreshing = false;
          if (tmuxSocketKey() == socket) keepListing(s, socket, generation, began, std::move(names));
        });
      }
      return s.names;
    }
    generation = s.generation;
  }
  const auto began = Clock::now();
  auto names = listSessionNames();
  std::lock_guard lock(s.mu);
  keepListing(s, socket, generation, began, names);
  return names;
}

void invalidateTmuxSessions() {
  SessionList& s = sessionList();
  std::lock_guard lock(s.mu);
  s.generation++;
  s.valid = false;
}

TmuxTarget::TmuxTarget(std::string session, std::string_view window, std::string_view pane)
    : session_(std::move(session)) {
  text_ = "=" + session_ + ":";
  if (window.empty()) return;
  text_ += allDigits(window) ? std::string(window) : "=" + std::string(window);
  if (!pane.empty()) text_ += "." + std::string(pane);
}

std::optional<std::string> tmuxNameRefusal(std::string_view name) {
  if (name.empty()) return "must not be empty";
  if (name.front() == '-') return "must not begin with \"-\"";
  if (name.find('#') != std::string_view::npos) return "must not contain \"#\"";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "must not contain control characters";
  }
  return std::nullopt;
}

TmuxRun runTmuxFull(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  for (const auto& a : args) {
    if (a == "--") break;
    if (targetOption(a)) return refused("tmux target given as text: " + quoteQ(a));
  }
  if (!args.empty()) {
    if (auto why = namesRefusal(args.front(), {args.begin() + 1, args.end()})) return refused(std::move(*why));
  }
  return runChecked(args, timeout);
}

TmuxRun runTmuxFull(std::string_view command, const TmuxTarget& target, const std::vector<std::string>& rest,
                    std::chrono::milliseconds timeout) {
  for (const auto& a : rest) {
    if (a == "--") break;
    if (targetOption(a)) return refused("a second tmux target: " + quoteQ(a));
  }
  if (auto why = namesRefusal(command, rest)) return refused(std::move(*why));
  std::vector<std::string> args;
  args.reserve(rest.size() + 3);
  args.emplace_back(command);
  args.emplace_back("-t");
  args.push_back(target.text());
  args.insert(args.end(), rest.begin(), rest.end());
  return runChecked(args, timeout);
}

Result<std::string> runTmux(std::string_view command, const TmuxTarget& target, const std::vector<std::string>& rest,
                            std::chrono::milliseconds timeout) {
  TmuxRun run = runTmuxFull(command, target, rest, timeout);
  if (run.err) return std::unexpected(*run.err);
  return std::move(run.out);
}

Result<TmuxTarget> tmuxNewSession(const std::string& name, const std::string& window, const std::string& dir) {
  std::vector<std::string> args = {"new-session", "-d", "-s", name, "-n", window};
  if (!dir.empty()) {
    args.push_back("-c");
    args.push_back(dir);
  }
  TmuxRun run = runTmuxFull(args);
  if (run.err) return std::unexpected(*run.err);
  return TmuxTarget(name, {}, {});
}

TmuxAttachCommand tmuxAttachCommand(const TmuxTarget& target, bool readOnly) {
  if (!readOnly) return {"tmux", {"attach", "-t", target.text()}};
  return {"tmux", {"attach", "-f", "read-only,ignore-size", "-t", target.text()}};
}

namespace {

TmuxRun runChecked(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  TmuxRun run;
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back("tmux");
  for (const auto& a : args) {
    // An argument list cannot carry NUL: tmux would see a shortened text.
    if (a.find('\0') != std::string::npos) {
      run.err = Error("tmux argument contains NUL", ErrorKind::BadRequest);
      return run;
    }
    argv.push_back(tmuxLiteralArg(a));
  }

  ProcessOptions opts;
  opts.timeout = timeout;
  // A tmux server started here passes its environment to every pane: the server's own
  // token must not reach an agent.
  opts.dropEnv = {"ZANU_API_TOKEN"};
  ProcessResult r = runProcess(argv, opts);
  // After the run, whatever its outcome: a listing begun before this point may miss the change.
  if (changesSessions(args)) invalidateTmuxSessions();

  run.out = trimSpace(r.out);
  if (r.ok()) return run;

  std::string msg;
  if (r.timedOut) {
    msg = "tmux timed out after " + std::to_string(timeout.count()) + "ms";
  } else if (!r.error.empty()) {
    msg = r.error;
  } else {
    msg = "exit status " + std::to_string(r.exitCode);
  }
  run.errOutput = trimSpace(r.err);
  run.err = Error(std::move(msg), r.timedOut ? ErrorKind::Timeout : ErrorKind::Internal);
  return run;
}

}  // namespace

Result<std::string> runTmux(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  TmuxRun run = runTmuxFull(args, timeout);
  if (run.err) return std::unexpected(*run.err);
  return std::move(run.out);
}

}  // namespace zanu
