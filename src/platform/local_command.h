#pragma once
// The process behind a browser terminal: a child on a pseudo-terminal whose screen output is
// read from the master side and whose keyboard input is written to it.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <sys/types.h>
#include "base/error.h"
#include "base/json.h"

namespace zanu::localcommand {

// The sizes a terminal may take. Larger than any screen shows, and small enough that the
// program behind it keeps up: tmux keeps every row of a window in memory, and a window of
// 65535 rows stalls its whole server for minutes.
inline constexpr int kMaxTerminalColumns = 3000;
inline constexpr int kMaxTerminalRows = 1000;

struct TerminalSize {
  int columns = 120;
  int rows = 32;
};
// The size cut to the bounds above; none when either side is below 1.
std::optional<TerminalSize> boundedTerminalSize(int columns, int rows);

struct Options {
  int CloseSignal = 0;
  int CloseTimeout = 0;  // seconds; negative: no time-out option is made
};

class LocalCommand;
using Option = std::function<void(LocalCommand&)>;
Option WithCloseSignal(int signal);
Option WithCloseTimeout(std::chrono::milliseconds timeout);

class LocalCommand {
 public:
  ~LocalCommand();
  LocalCommand(const LocalCommand&) = delete;
  LocalCommand& operator=(const LocalCommand&) = delete;

  // Sends the close signal to the child's process group (first call only), then waits until
  // the child has ended and the terminal is released, or the close time-out has passed.
  Status Close();
  // One read of screen output; end-of-stream once the child has ended.
  Result<size_t> Read(std::span<char> buf);
  // Nothing (and no error) once the child has ended. A side below 1 is refused with an error
  // and leaves the size as it was; larger sizes are cut to the bounds.
  Status ResizeTerminal(int width, int height);
  // {"command": ..., "argv": [...], "pid": N}
  Json WindowTitleVariables();
  // Keyboard input; the closed-pipe error once the child has ended.
  Result<size_t> Write(std::string_view bytes);

  pid_t Pid() const { return pid_; }
  // True once the child has ended and the terminal has been released.
  bool released();

  // What the child's waiter shares with this object (defined in the source file).
  struct State;

 private:
  friend Result<std::unique_ptr<LocalCommand>> New(const std::string&, const std::vector<std::string>&,
                                                   const std::vector<Option>&, TerminalSize);
  friend Option WithCloseSignal(int);
  friend Option WithCloseTimeout(std::chrono::milliseconds);
  LocalCommand() = default;

  std::string command_;
  std::vector<std::string> argv_;
  int closeSignal_ = 2;
  std::chrono::milliseconds closeTimeout_{10000};
  pid_t pid_ = -1;
  // Shared with the waiter task, which may outlive this object.
  std::shared_ptr<State> s_;
};

// Starts command (searched in PATH) with the arguments on a new pseudo-terminal of the given
// size (120x32 unless told; cut to the bounds), in a session and process group of its own.
Result<std::unique_ptr<LocalCommand>> New(const std::string& command, const std::vector<std::string>& argv,
                                          const std::vector<Option>& options, TerminalSize size = {});

class Factory {
 public:
  std::string Name() const { return "local command"; }
  // The factory's arguments plus, when params holds a non-empty "arg" list, those.
  Result<std::unique_ptr<LocalCommand>> New(const std::map<std::string, std::vector<std::string>>& params = {}) const;

  std::string command;
  std::vector<std::string> argv;
  Options options;
  std::vector<Option> opts;
  TerminalSize size;  // the terminal each start opens with
};

Factory NewFactory(std::string command, std::vector<std::string> argv, Options options);

// The child's environment: ours without TMUX and TMUX_PANE (and without the three names set
// next), then TERM, LANG and LC_ALL for a UTF-8 xterm.
std::vector<std::string> childEnvironment(const std::vector<std::string>& inherited);

// Children started here and not yet released.
size_t liveChildCount();
// Ends every child still running: the hang-up signal to its group, then after grace the kill
// signal to those left; returns once each is reaped (or a further two seconds passed). For the
// server's exit, so that no terminal's program outlives it.
void endAllChildren(std::chrono::milliseconds grace);

// Test seam: the next start fails with this cause before any process is made.
void failNextStartForTest(std::string cause);

}  // namespace zanu::localcommand
