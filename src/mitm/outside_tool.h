#pragma once
// Running the outside command-line tools that manage this machine's tunnels: by argv in their
// own process group, under a limit that also ends when the caller's request ends.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zanu {

// When a run must end: a deadline, and a test of whether the caller has gone.
struct RunLimit {
  std::chrono::steady_clock::time_point deadline;
  std::function<bool()> cancelled;

  static RunLimit after(std::chrono::milliseconds limit, std::function<bool()> cancelled = {});
  std::chrono::milliseconds remaining() const;
};

struct ToolRun {
  std::string output;                // standard output and error together, untrimmed
  std::optional<std::string> error;  // none when the tool ran and exited with status 0
};

// "~/.local/bin/<name>" when it exists and is not a directory, else <name> on the search
// path, else "" (not installed).
std::string homeLocalBinOrPath(const std::string& name);

// Runs bin with args under the limit. An empty bin is a tool that is not installed: no run,
// the error is notInstalled. A tool that outlives the limit is killed with its group.
ToolRun runOutsideTool(const std::string& bin, const std::string& notInstalled,
                       const std::vector<std::string>& args, const RunLimit& limit);

}  // namespace zanu
