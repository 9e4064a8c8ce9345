#include "core/state_paths.h"

#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"

namespace zanu {

namespace {
StatePaths g_paths;
}

const StatePaths& statePaths() { return g_paths; }

std::string resolveZanuPathSpec(const std::string& spec) {
  std::string trimmed = trimSpace(spec);
  if (trimmed.empty()) fatalf("[startup] zanu root path is empty");
  if (trimmed != "~" && !trimmed.starts_with("~/")) return trimmed;
  // Only $HOME: another home (the password entry's) would put the state somewhere the
  // user did not choose.
  std::string home = getEnv("HOME").value_or("");
  if (isBlank(home)) {
    fatalf("[startup] failed to resolve home directory for zanu root {}: {}", quoteQ(spec),
           "$HOME is not defined");
  }
  if (trimmed == "~") return home;
  return pathJoin({home, trimmed.substr(2)});
}

void initStatePaths() {
  StatePaths p;
  p.processStartTime = nowTime();
  p.stateRoot = resolveZanuPathSpec("~/zanu-ai");
  p.stateDBDir = pathJoin({p.stateRoot, "db"});
  p.runDir = pathJoin({p.stateRoot, "run"});
  p.pipeLogDir = pathJoin({p.stateRoot, "pipe-logs"});
  p.workersDir = pathJoin({p.stateRoot, "workers"});
  p.skillsDir = pathJoin({p.stateRoot, "skills"});
  p.globalJSONPath = pathJoin({p.stateRoot, "global.json"});
  p.logsDir = resolveZanuPathSpec("~/logs");
  p.nodeConfigPath = pathJoin({p.stateRoot, "zanu-node.json"});
  p.sharedWorkspaceDir = pathJoin({p.stateRoot, "shared-workspace"});
  p.ttsCacheDir = pathJoin({p.stateRoot, "tts"});
  g_paths = std::move(p);
}

std::string workspaceAssetsFilesDir(const std::string& workspace) {
  std::string ws = trimSpace(workspace);
  if (ws.empty()) return "assets";
  return pathJoin({ws, "assets"});
}

std::string workspaceLegacyAssetsFilesDir(const std::string& workspace) {
  return pathJoin({workspace, ".zanu", "assets", "files"});
}

std::string hostPathToFileRef(const std::string& hostPath) {
  std::string p = trimSpace(hostPath);
  if (p.empty()) return "";
  p = replaceAll(p, "\\", "/");
  size_t i = 0;
  while (i < p.size() && p[i] == '/') ++i;
  return "file://" + p.substr(i);
}

std::string builtinWorkerRuntimeDir(const std::string& worker) {
  return pathJoin({g_paths.workersDir, worker, ".zanu"});
}

}  // namespace zanu
