#include "core/permissions.h"

#include <algorithm>
#include <map>

namespace zanu {

namespace {
using Perms = std::vector<std::string>;
const Perms kRead = {"termd_read", "termd_write"};
const Perms kReadOrPrompt = {"termd_read", "termd_write", "prompt"};
const Perms kWrite = {"termd_write"};
const Perms kPrompt = {"prompt"};
const Perms kPane = {"pane_manage"};
const Perms kApp = {"app_manage"};
const Perms kAgent = {"agent_manage"};
const Perms kVoice = {"voice_to_text"};
const Perms kFull = {};

// pattern -> (GET/HEAD, other methods). Patterns not listed need "api_full".
const std::map<std::string, RoutePermission>& table() {
  static const std::map<std::string, RoutePermission> t = {
      // tokens: minting and deleting need api_full
      {"/api/auth/tokens", {kFull, kFull}},
      {"/api/auth/tokens/", {kFull, kFull}},
      // event hub
      {"/api/chat/ws", {kReadOrPrompt, kReadOrPrompt}},
      {"/api/poll", {kReadOrPrompt, kReadOrPrompt}},
      {"/api/chat/clients", {kRead, kFull}},
      {"/api/chat/push", {kFull, kFull}},
      {"/api/chat/ping-client", {kFull, kFull}},
      {"/api/chat/exec-js", {kFull, kFull}},
      {"/api/chat/code-open", {kFull, kFull}},
      {"/api/chat/debug", {kFull, kFull}},
      {"/api/chat/webhook", {kFull, kFull}},
      // settings reads, file-exists, translation
      {"/api/settings", {kApp, kFull}},
      {"/api/settings/global", {kApp, kFull}},
      {"/api/file-exists", {kApp, kApp}},
      {"/api/utils/file/exists", {kApp, kApp}},
      {"/api/utils/translateText", {kApp, kApp}},
      {"/api/correctEnglish", {kApp, kApp}},
      // prompts and queue
      {"/api/tmux/send", {kPrompt, kPrompt}},
      {"/api/queue", {kPrompt, kPrompt}},
      {"/api/workers/queue", {kPrompt, kPrompt}},
      {"/api/queue/push", {kPrompt, kPrompt}},
      {"/api/queue/list", {kPrompt, kPrompt}},
      {"/api/queue/", {kPrompt, kPrompt}},
      {"/api/workers/queue/", {kPrompt, kPrompt}},
      // terminal input
      {"/api/tmux/send-keys", {kWrite, kWrite}},
      {"/api/tmux/mouse", {kRead, kWrite}},
      {"/api/tmux/mouse/on", {kWrite, kWrite}},
      {"/api/tmux/mouse/off", {kWrite, kWrite}},
      {"/api/tmux/mouse/status", {kRead, kRead}},
      {"/api/tmux/client-trace", {kReadOrPrompt, kReadOrPrompt}},
      // reading panes, captures, the tree and lists
      {"/api/tmux/capture", {kRead, kRead}},
      {"/api/tmux/capture_pane", {kRead, kRead}},
      {"/api/tmux/windows", {kRead, kRead}},
      {"/api/tmux/tree", {kRead, kRead}},
      {"/api/tmux/status", {kRead, kRead}},
      {"/api/tmux/list", {kRead, kRead}},
      {"/api/tmux/termd/status", {kRead, kRead}},
      {"/api/tmux/termd/status/", {kRead, kRead}},
      // browser terminals (the handlers check the token themselves)
      {"/termd/", {kRead, kRead}},
      {"/termd-shell/", {kRead, kRead}},
      // model gateway: no token, loopback peers only
      {"/api/ai-gateway/", {kFull, kFull}},
      // panes: reading, then create, update, delete, restart, fork
      {"/api/panes", {kRead, kPane}},
      {"/api/tmux/panes", {kRead, kPane}},
      {"/api/panes/", {kRead, kPane}},
      {"/api/tmux/panes/", {kRead, kPane}},
      {"/api/panes/create", {kPane, kPane}},
      {"/api/tmux/create", {kPane, kPane}},
      {"/api/panes/restart-all", {kPane, kPane}},
      {"/api/tmux/restart_all", {kPane, kPane}},
      {"/api/tmux/fork", {kPane, kPane}},
      {"/api/tmux/clear", {kPane, kPane}},
      // window groups
      {"/api/groups", {{"pane_manage", "app_manage"}, {"pane_manage", "app_manage"}}},
      {"/api/groups/", {{"pane_manage", "app_manage"}, {"pane_manage", "app_manage"}}},
      // agents, providers, installs
      {"/api/agents/install", {kAgent, kAgent}},
      {"/api/agents/install-status", {kAgent, kAgent}},
      {"/api/providers", {kAgent, kAgent}},
      {"/api/providers/", {kAgent, kAgent}},
      // host resources
      {"/api/system/resources", {kReadOrPrompt, kFull}},
      // speech
      {"/api/stt", {kVoice, kVoice}},
      {"/api/tts", {kVoice, kVoice}},
  };
  return t;
}

bool holds(const Perms& perms, const std::string& name) {
  return std::find(perms.begin(), perms.end(), name) != perms.end();
}
}  // namespace

const std::vector<std::string>& allPermissionNames() {
  static const std::vector<std::string> names = {
      "api_full",     "termd_read",     "termd_write", "prompt",     "pane_manage",  "app_manage",
      "agent_manage", "desktop_manage", "vnc_read",    "vnc_manage", "voice_to_text"};
  return names;
}

RoutePermission routePermission(const std::string& pattern) {
  auto it = table().find(pattern);
  if (it == table().end()) return {};
  return it->second;
}

bool permsAllow(const std::vector<std::string>& perms, const RoutePermission& need,
                const std::string& method) {
  if (holds(perms, kPermAPIFull)) return true;
  const Perms& any = (method == "GET" || method == "HEAD") ? need.read : need.write;
  for (const auto& p : any) {
    if (holds(perms, p)) return true;
  }
  return false;
}

bool permsCover(const std::vector<std::string>& holder, const std::vector<std::string>& wanted) {
  if (holds(holder, kPermAPIFull)) return true;
  for (const auto& w : wanted) {
    if (!holds(holder, w)) return false;
  }
  return true;
}

std::vector<std::string> permissionTablePatterns() {
  std::vector<std::string> out;
  for (const auto& [k, v] : table()) out.push_back(k);
  return out;
}

}  // namespace zanu
