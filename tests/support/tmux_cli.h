#pragma once
// tmux run straight from a test, around the server's runner: fixtures make and inspect
// sessions the server itself never names (a user's own "w-9990", a pane without a row), and
// checks look at them. The server's code reaches tmux only through platform/tmux.h.
#include <chrono>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "platform/tmux.h"

namespace zanu::test {

inline TmuxRun tmuxCliFull(const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::vector<std::string> argv{"tmux"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions opts;
  opts.timeout = timeout;
  ProcessResult r = runProcess(argv, opts);
  invalidateTmuxSessions();  // the server's kept list may have missed a change made here
  TmuxRun run;
  run.out = trimSpace(r.out);
  if (!r.ok()) {
    run.errOutput = trimSpace(r.err);
    run.err = Error(r.timedOut ? "tmux timed out" : "exit status " + std::to_string(r.exitCode),
                    r.timedOut ? ErrorKind::Timeout : ErrorKind::Internal);
  }
  return run;
}

inline Result<std::string> tmuxCli(const std::vector<std::string>& args,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  TmuxRun run = tmuxCliFull(args, timeout);
  if (run.err) return std::unexpected(*run.err);
  return std::move(run.out);
}

}  // namespace zanu::test
