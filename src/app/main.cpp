// zanu-code: entry point. Platform prep, subcommand dispatch, flags, start-up, serve.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/entry.h"
#include "agent/reseed_memory.h"
#include "agent/zanu_repl.h"
#include "app/startup.h"
#include "audit/verify.h"
#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "core/state_paths.h"
#include "mitm/cli.h"
#include "mitm/env_sanitize.h"
#include "platform/msys.h"
#include "skills/skill_cmd.h"

using namespace zanu;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The skill command runs in a process of its own, before any part of the server starts.
  if (!args.empty() && args[0] == "skill") return skillcmd::Run(std::vector<std::string>(args.begin() + 1, args.end()));
  std::string sub = subcommandWord(args);
  if (!sub.empty()) {
    // A subcommand prints only its own output: the server's platform start-up (and its log
    // line) is not run for it. The audit command finds the home itself and reports a missing
    // one in its own words; the others need the state paths set first.
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (sub == "audit") return audit::RunCLI(rest);
    initStatePaths();
    if (sub == "mitm") return mitm::RunCLI(rest);
    if (sub == "zanu-repl" || sub == "dispatcher-repl") return runZanuREPL(rest);
    return runReseedMemory(rest);  // the last word subcommandWord knows
  }
  initStatePaths();
  initPlatform();

  sanitizeAgentMitmProxyEnv();

  FlagResult flags = parseFlags(args);
  if (flags.action == FlagAction::Version) {
    std::printf("%s %s\n", kProductName, kProductVersion);
    return 0;
  }
  if (flags.action == FlagAction::Help) {
    std::string text = usageText(pathJoin({statePaths().stateDBDir, "data.db"}));
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  mutableStartupSwitches() = flags.switches;
  if (flags.setAuditEnv) setEnv("AUDIT_MODE", "1");
  if (flags.setHelperEnv) setEnv("ZANU_HELPER", "1");

  StartupResult started = runStartupSequence();
  Status served = serveHTTP(started);
  fatalf("{}", served ? std::string("server stopped") : served.error().message);
}
