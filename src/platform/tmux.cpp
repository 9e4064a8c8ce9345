#include "platform/tmux.h"

#include "base/process.h"
#include "base/strings.h"

namespace zanu {

TmuxRun runTmuxFull(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back("tmux");
  argv.insert(argv.end(), args.begin(), args.end());

  ProcessOptions opts;
  opts.timeout = timeout;
  // A tmux server started here passes its environment to every pane: the server's own
  // token must not reach an agent.
  opts.dropEnv = {"ZANU_API_TOKEN"};
  ProcessResult r = runProcess(argv, opts);

  TmuxRun run;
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
  std::string stderrText = trimSpace(r.err);
  if (!stderrText.empty()) msg += ": " + stderrText;
  run.err = Error(std::move(msg), r.timedOut ? ErrorKind::Timeout : ErrorKind::Internal);
  return run;
}

Result<std::string> runTmux(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  TmuxRun run = runTmuxFull(args, timeout);
  if (run.err) return std::unexpected(*run.err);
  return std::move(run.out);
}

}  // namespace zanu
