#include "mitm/outside_tool.h"

#include "base/files.h"
#include "base/process.h"

namespace zanu {

RunLimit RunLimit::after(std::chrono::milliseconds limit, std::function<bool()> cancelled) {
  return RunLimit{std::chrono::steady_clock::now() + limit, std::move(cancelled)};
}

std::chrono::milliseconds RunLimit::remaining() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

std::string homeLocalBinOrPath(const std::string& name) {
  if (std::string home = homeDir(); !home.empty()) {
    std::string local = pathJoin({home, ".local", "bin", name});
    if (fileExists(local) && !isDirectory(local)) return local;
  }
  return lookPath(name);
}

ToolRun runOutsideTool(const std::string& bin, const std::string& notInstalled,
                       const std::vector<std::string>& args, const RunLimit& limit) {
  if (bin.empty()) return ToolRun{"", notInstalled};
  auto left = limit.remaining();
  // A zero timeout would mean none: a spent limit runs nothing.
  if (left.count() <= 0) return ToolRun{"", "context deadline exceeded"};
  std::vector<std::string> argv{bin};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions opts;
  opts.timeout = left;
  opts.mergeStderr = true;
  opts.cancelled = limit.cancelled;
  ProcessResult res = runProcess(argv, opts);
  ToolRun run{std::move(res.out), std::nullopt};
  if (!res.error.empty()) {
    run.error = res.error;
  } else if (res.exitCode != 0) {
    run.error = "exit status " + std::to_string(res.exitCode);
  }
  return run;
}

}  // namespace zanu
