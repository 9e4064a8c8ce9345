#pragma once
#include <string>
#include "base/timeutil.h"

namespace zanu {

// Process-wide state paths, resolved once by initStatePaths() before anything else runs and
// read without a lock afterwards.
struct StatePaths {
  std::string stateRoot;          // ~/zanu-ai
  std::string stateDBDir;         // <root>/db
  std::string runDir;             // <root>/run: each pane's private environment
  std::string pipeLogDir;         // <root>/pipe-logs: the panes' output logs
  std::string workersDir;         // <root>/workers
  std::string skillsDir;          // <root>/skills
  std::string globalJSONPath;     // <root>/global.json
  std::string logsDir;            // ~/logs
  std::string nodeConfigPath;     // <root>/zanu-node.json
  std::string sharedWorkspaceDir; // <root>/shared-workspace
  std::string ttsCacheDir;        // <root>/tts: spoken texts, the server's alone (0700)
  TimePoint processStartTime;
};

const StatePaths& statePaths();
// Resolves every path from the current HOME (fatal when there is none). Tests call it again
// after pointing HOME at a temporary folder.
void initStatePaths();

// "~" and "~/..." expand to the home folder; anything else is returned as given.
std::string resolveZanuPathSpec(const std::string& spec);
std::string workspaceAssetsFilesDir(const std::string& workspace);
std::string workspaceLegacyAssetsFilesDir(const std::string& workspace);
std::string hostPathToFileRef(const std::string& hostPath);
std::string builtinWorkerRuntimeDir(const std::string& worker);

}  // namespace zanu
