#pragma once
// The live status of an agent pane read off its screen, the status-hook registry, and the
// watcher and tmux health loop that start with the server.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/json.h"

namespace zanu {

// The status record of one pane; a field without a value is written as null (four keys
// are left out instead, see paneStToJSON).
struct paneSt {
  std::string PaneID;
  bool Active = false;
  std::optional<std::string> AgentType;
  std::optional<std::string> Status;
  std::optional<bool> IsThink;
  std::optional<bool> IsWait;
  std::optional<bool> IsCompact;
  std::optional<bool> IsWaitSt;
  std::optional<bool> IsIdle;
  std::optional<int64_t> CtxUsage;
  std::optional<double> Credits;
  std::optional<int64_t> Elapsed;
  std::optional<std::string> Raw;
  std::optional<std::string> CurTask;
  std::optional<std::string> Guess;
  std::optional<bool> LogEx;
  std::optional<int64_t> LastUpd;
  int64_t CheckT = 0;
  std::optional<int64_t> TimeAgo;
  std::optional<std::string> Title;
  std::optional<std::string> Role;
  std::optional<std::string> DefModel;
  std::optional<std::string> TrustLvl;
};

// "log_exists", "role", "default_model" and "trust_level" are left out when null.
Json paneStToJSON(const paneSt& s);
// Lenient: a member of the wrong type stays unset.
paneSt paneStFromJSON(const Json& j);

// Caller settings: "agent_type", "title", "role", "default_model", "trust_level".
using PaneSettings = std::map<std::string, std::string, std::less<>>;

// Reads the pane ("w-1001" or "w-1001:main.0") and guesses its status.
paneSt checkPane(std::string_view pane, const PaneSettings& settings = {});
paneSt parsePane(std::string_view shortID, std::string_view agent, std::string_view lastFour,
                 std::string_view lastTwo, const std::vector<std::string>& lines);
// "kiro-cli", "opencode", "shell" or "unknown".
std::string guessAgent(std::string_view text, const std::vector<std::string>& lines);
// Whether a tmux session of exactly this name is listed.
bool sessExists(std::string_view pane, std::string_view session);

// The pane's pipe log ("pipe-w-1002_main_0.log" in the state folder's "pipe-logs"; a link, a
// pipe or another non-regular file there reads as no log), its last 32 KiB cleaned of terminal
// escapes and control characters; "" when it cannot be read.
std::string readPipeLog(std::string_view pane);
std::optional<int64_t> pipeMtime(std::string_view pane);
std::string pipeLogPath(std::string_view pane);

using HookFunc = std::function<void(const std::string& paneID, paneSt oldSt, paneSt newSt)>;
void RegisterHook(HookFunc hook);
// Runs each registered hook in a task of its own and returns at once.
void triggerHooks(const std::string& paneID, const paneSt& oldSt, const paneSt& newSt);
// Fires the hooks when the status word appeared or changed.
void diffStatus(const std::string& paneID, std::string_view oldJSON, std::string_view newJSON);

// The watcher is switched off: clears the stored status map and logs that.
void startWatcher();
// Logs its start, then runs healthCheck every 30 s for the life of the process.
void startTmuxHealth();
// One pass over the watcher's pane list; returns how many panes it looked at.
size_t healthCheck();

}  // namespace zanu
