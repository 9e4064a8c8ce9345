#pragma once
// The built-in workers created on a database's first start, the agent lists of the start-up
// modes, the worker counter rules and the start of the bound workers' agents.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "base/error.h"

namespace zanu {

struct builtinWorker {
  int64_t Port = 0;  // the worker number N: session w-N, pane w-N:main.0
  std::string AgentType;
  std::string Title;
  std::string RoleTemplate;
  bool Master = false;
  bool BindToPrimary = false;
};

// The ten built-in workers, w-1001 down to w-992 (a fresh copy each call).
std::vector<builtinWorker> officialRoleRoster();
// The single worker of helper mode.
builtinWorker helperWorker();
// The workers to create or start for the agent list under the current start modes.
std::vector<builtinWorker> selectedBuiltinWorkers(const std::vector<std::string>& agents);

// A comma list of agent types (or "all") as canonical types, each once.
Result<std::vector<std::string>> parseSelectedAgents(std::string_view text);
// The agent list of the current mode; ends the process on a value that does not parse.
std::vector<std::string> mustSelectedAgents();
// "all" in lab mode, else "claude" in dev mode, else "".
std::string selectionValue();
// Prints the default choice and returns ["claude"].
std::vector<std::string> selectAgents();

// The `worker_index` counter: raised to n, set to n, raised to the largest worker number.
void ensureWorkerIndexAtLeast(int64_t n);
void setWorkerIndex(int64_t n);
void syncWorkerIndexToExistingAgents();
// Gives empty (and, for w-1001, legacy) built-in titles their roster title.
void syncBuiltinAgentTitles(const std::vector<std::string>& agents);

// Creates the missing selected workers (printing a line for each) and binds those that belong
// under w-1001.
void createSelectedWorkers(const std::vector<std::string>& agents);
Status createBuiltinWorker(const builtinWorker& w);
// Starts the agents of the workers bound under w-1001 whose sessions are missing (built-in
// agent types run inside the server and are never started here).
void ensureBuiltinAgents(const std::vector<std::string>& agents);

}  // namespace zanu
