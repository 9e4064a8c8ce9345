#include "platform/tmux.h"

#include "base/process.h"
#include "base/strings.h"

namespace zanu {

namespace {
// tmux takes an argument "x;" as "x" and a command separator, and "x\;" as "x;": a
// backslash before the last ";" makes tmux hand on exactly the text given.
std::string tmuxLiteralArg(std::string_view arg) {
  std::string out(arg);
  if (!out.empty() && out.back() == ';') out.insert(out.size() - 1, 1, '\\');
  return out;
}
}  // namespace

TmuxRun runTmuxFull(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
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

Result<std::string> runTmux(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  TmuxRun run = runTmuxFull(args, timeout);
  if (run.err) return std::unexpected(*run.err);
  return std::move(run.out);
}

}  // namespace zanu
