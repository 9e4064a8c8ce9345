#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zanu {

struct ProcessOptions {
  std::chrono::milliseconds timeout{0};  // 0: none; on expiry the child (and its group) is killed
  std::optional<std::string> cwd;
  // Extra or replaced variables on top of the inherited environment.
  std::map<std::string, std::string> env;
  // Inherited variables the child must not see (applied before env).
  std::vector<std::string> dropEnv;
  std::optional<std::string> stdinData;  // else /dev/null
  bool mergeStderr = false;              // stderr into out
  // Descriptors the child writes to directly (say the console or a log file) instead of a
  // captured pipe; -1 keeps the pipe. A daemon the child leaves behind cannot hold up the wait.
  int stdoutFd = -1;
  int stderrFd = -1;
  // When set, captured output is handed over as it arrives (1 or 2, the bytes) and out/err
  // stay empty.
  std::function<void(int stream, std::string_view bytes)> onOutput;
  // Polled while the child runs; once true the child's process group is killed and the
  // result's error is "cancelled".
  std::function<bool()> cancelled;
};

struct ProcessResult {
  int exitCode = -1;      // -1 when it could not start, was killed or timed out
  std::string out;
  std::string err;
  bool timedOut = false;
  std::string error;      // start failure or "timed out after ..."; empty on a normal exit
  bool ok() const { return error.empty() && exitCode == 0; }
};

// Runs argv[0] (searched in PATH) with the arguments as given: never through a shell.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// Full path of a program found in PATH, empty when none.
std::string lookPath(const std::string& name);

}  // namespace zanu
