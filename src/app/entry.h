#pragma once
// Process entry: product identity, start-up switches, flags, port and bind rules, signals,
// and the liveness routes.
#include <string>
#include <vector>
#include "core/container_runtime.h"
#include "net/http.h"

namespace zanu {

inline constexpr const char* kProductName = "zanu-code";
inline constexpr const char* kProductVersion = "2.2.18";

// Set once during start-up, read-only afterwards.
struct StartupSwitches {
  bool devMode = false;
  bool labMode = false;
  bool previewMode = false;
  bool hotMode = false;
  bool cdnMode = false;
  bool localOnly = false;
  bool auditMode = false;
  bool helperMode = false;
  std::string portFlag;
  bool inContainer = false;
};
const StartupSwitches& startupSwitches();
StartupSwitches& mutableStartupSwitches();  // start-up code only

enum class FlagAction { Serve, Version, Help };
struct FlagResult {
  FlagAction action = FlagAction::Serve;
  StartupSwitches switches;
  bool setAuditEnv = false;   // AUDIT_MODE=1
  bool setHelperEnv = false;  // ZANU_HELPER=1
};
// Examines the arguments (without the program name) in order.
FlagResult parseFlags(const std::vector<std::string>& args);
std::string usageText(const std::string& defaultDBPath);

// The subcommand named by the first word, "" when none.
std::string subcommandWord(const std::vector<std::string>& args);

std::string choosePort(const std::string& portFlag, const std::string& envPort);
std::string chooseBindHost(bool inContainer, bool localOnly);

// SIGINT/SIGTERM end the process with status 0 after "[shutdown] stopping..."; SIGHUP is ignored.
void installSignalHandling();

void handleHealth(ResponseWriter& w, Request& r);
void handlePing(ResponseWriter& w, Request& r);
// Bytes of memory the process holds (resident set), from /proc/self/status.
uint64_t processMemoryBytes();

}  // namespace zanu
