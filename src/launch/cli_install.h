#pragma once
// The agent programs the browser can have installed: their table, detection with version and
// its cache, the npm registry choice, and the installation run with its progress events.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zanu {

struct cliInstallSpec {
  std::string agentType;
  std::string command;     // program name looked up on disk
  std::string label;       // shown to the user
  std::string npmPackage;  // "" when installed by installCmd
  std::string installCmd;  // bash command line when there is no npm package
};

struct cliInstallRecord {
  bool installed = false;
  std::string version;
  std::string path;
  std::string checkedAt;
};

struct CliDetection {
  bool found = false;
  std::string path;
  std::string version;
};

// The row of the agent type (after the alias normalisation); false when not installable.
std::pair<cliInstallSpec, bool> cliInstallSpecFor(std::string_view agentType);
// ~/.npm-global/bin, ~/.local/bin, ~/.opencode/bin: searched before PATH.
std::vector<std::string> cliBinDirs();
CliDetection detectCli(const cliInstallSpec& spec);
// First line of "<path> --version" (4 s, both outputs), at most 80 bytes; "" on any failure.
std::string cliVersion(const std::string& path);
// The time "--version" may take (tests on a busy machine give it longer).
void setCliVersionTimeout(std::chrono::milliseconds t);

// <state>/db/cli-installed.json, command -> record.
std::string cliInstallCachePath();
std::map<std::string, cliInstallRecord> loadCliInstallCache();
void writeCliInstallCache(const std::map<std::string, cliInstallRecord>& cache);
void setCliInstallRecord(const std::string& command, bool installed, const std::string& version,
                         const std::string& path, const std::string& checkedAt);

struct CliInstallStatus {
  cliInstallRecord record;
  cliInstallSpec spec;
  bool installable = false;
};
// A cached positive result is trusted; otherwise the program is looked up now and cached.
CliInstallStatus cliInstallStatus(std::string_view agentType);

// (registry URL, "official" or "mirror") for the user's choice; any other choice probes the
// official registry.
std::pair<std::string, std::string> resolveNpmRegistry(std::string_view choice);
bool probeURLReachable(const std::string& url, std::chrono::milliseconds timeout);

// The agent type of a request: the given one, else the agent type of the pane named by the id.
std::string installRequestAgentType(std::string_view agentType, std::string_view agentID);

using CliEventSink = std::function<void(const Json& event)>;
using CancelCheck = std::function<bool()>;

// Runs one installation, emitting "phase", "log", "done" and "error" events (not "end").
// One run per command at a time: a second one is refused with an "error" event.
void runCliInstall(const CliEventSink& sink, std::string_view registryChoice, const CancelCheck& cancelled,
                   const cliInstallSpec& spec);
// Runs the command in a login bash with the server's PATH, every output line to logLine; true
// on exit status 0. Cancellation kills the command's whole process group.
bool streamShellInstall(const std::function<void(const std::string&)>& logLine, const std::string& command,
                        const CancelCheck& cancelled);

std::string nowRFC3339();

}  // namespace zanu
