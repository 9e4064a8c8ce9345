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
// What a route does among panes for a token held to one pane; an entry that names none is
// Shared for both: such a token is refused there.
constexpr PaneReach kShared = PaneReach::Shared;
constexpr PaneReach kNamed = PaneReach::Named;
constexpr PaneReach kNone = PaneReach::None;

// pattern -> (GET/HEAD, other methods). Patterns not listed need "api_full".
const std::map<std::string, RoutePermission>& table() {
  static const std::map<std::string, RoutePermission> t = {
      // tokens: minting and deleting need api_full
      {"/api/auth/tokens", {kFull, kFull}},
      {"/api/auth/tokens/", {kFull, kFull}},
      // event hub
      {"/api/chat/ws", {kReadOrPrompt, kReadOrPrompt, kNamed, kNamed}},
      {"/api/poll", {kReadOrPrompt, kReadOrPrompt, kNamed, kNamed}},
      {"/api/chat/clients", {kRead, kFull, kNamed, kNamed}},
      {"/api/chat/push", {kFull, kFull}},
      {"/api/chat/ping-client", {kFull, kFull}},
      {"/api/chat/exec-js", {kFull, kFull}},
      {"/api/chat/code-open", {kFull, kFull}},
      {"/api/chat/debug", {kFull, kFull}},
      {"/api/chat/webhook", {kFull, kFull}},
      // settings reads, file-exists, translation
      {"/api/settings", {kApp, kFull, kNone, kShared}},
      {"/api/settings/global", {kApp, kFull, kNone, kShared}},
      {"/api/file-exists", {kApp, kApp}},
      {"/api/utils/file/exists", {kApp, kApp}},
      {"/api/utils/translateText", {kApp, kApp, kNone, kNone}},
      {"/api/correctEnglish", {kApp, kApp, kNone, kNone}},
      // prompts and queue
      {"/api/tmux/send", {kPrompt, kPrompt, kNamed, kNamed}},
      {"/api/queue", {kPrompt, kPrompt, kNamed, kNamed}},
      {"/api/workers/queue", {kPrompt, kPrompt, kNamed, kNamed}},
      {"/api/queue/push", {kPrompt, kPrompt, kNamed, kNamed}},
      {"/api/queue/list", {kPrompt, kPrompt, kNamed, kNamed}},
      {"/api/queue/", {kPrompt, kPrompt, kNamed, kNamed}},
      {"/api/workers/queue/", {kPrompt, kPrompt, kNamed, kNamed}},
      // terminal input
      {"/api/tmux/send-keys", {kWrite, kWrite, kNamed, kNamed}},
      {"/api/tmux/mouse", {kWrite, kWrite}},  // a GET switches the mouse on
      {"/api/tmux/mouse/on", {kWrite, kWrite}},
      {"/api/tmux/mouse/off", {kWrite, kWrite}},
      {"/api/tmux/mouse/status", {kRead, kRead, kNone, kNone}},
      {"/api/tmux/client-trace", {kReadOrPrompt, kReadOrPrompt, kNone, kNone}},
      // reading panes, captures, the tree and lists
      {"/api/tmux/capture", {kRead, kRead, kNamed, kNamed}},
      {"/api/tmux/capture_pane", {kRead, kRead, kNamed, kNamed}},
      {"/api/tmux/windows", {kRead, kWrite, kNamed, kNamed}},  // select, create, rename, kill windows
      {"/api/tmux/tree", {kRead, kRead, kNamed, kNamed}},
      {"/api/tmux/status", {kRead, kRead, kNone, kNone}},
      {"/api/tmux/list", {kRead, kRead, kNamed, kNamed}},
      {"/api/tmux/termd/status", {kRead, kRead, kNamed, kNamed}},
      {"/api/tmux/termd/status/", {kRead, kRead, kNamed, kNamed}},
      // browser terminals (the handlers check the token themselves)
      {"/termd/", {kRead, kRead, kNamed, kNamed}},
      {"/termd-shell/", {kRead, kRead, kNamed, kNamed}},
      // model gateway: no token, loopback peers only
      {"/api/ai-gateway/", {kFull, kFull}},
      // panes: reading, then create, update, delete, restart, fork
      {"/api/panes", {kRead, kPane, kNamed, kNamed}},
      {"/api/tmux/panes", {kRead, kPane, kNamed, kNamed}},
      {"/api/panes/", {kRead, kPane, kNamed, kNamed}},
      {"/api/tmux/panes/", {kRead, kPane, kNamed, kNamed}},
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
      {"/api/agents/install-status", {kAgent, kAgent, kNone, kShared}},
      {"/api/providers", {kAgent, kAgent, kNone, kShared}},
      {"/api/providers/", {kAgent, kAgent, kNone, kShared}},
      // host resources
      {"/api/system/resources", {kReadOrPrompt, kFull, kNone, kShared}},
      // speech
      {"/api/stt", {kVoice, kVoice, kNone, kNone}},
      {"/api/tts", {kVoice, kVoice, kNone, kNone}},
      // model gateway extras: messages into OpenClaw are prompts, its set-up is the agents'
      {"/api/openclaw/message/send", {kPrompt, kPrompt, kNamed, kNamed}},
      {"/api/openclaw/gateway", {kAgent, kAgent}},
      {"/api/openclaw/provider/", {kFull, kFull}},  // no token: loopback peers only
      {"/api/tmux/reply_text", {kRead, kRead, kNamed, kNamed}},
      {"/api/tmux/chat_history", {kRead, kRead, kNamed, kNamed}},
      // an agent's history, replies and usage: reading what its pane shows
      {"/api/agents/inspector/", {kRead, kRead, kNamed, kNamed}},
      {"/api/agents/current-history/", {kRead, kRead, kNamed, kNamed}},
      {"/api/agents/usage-log/", {kRead, kRead, kNamed, kNamed}},
      {"/api/agents/usage-analysis/", {kRead, kRead, kNamed, kNamed}},
      {"/api/agents/usage-block/", {kRead, kRead, kNamed, kNamed}},
      {"/api/agents/current-history-tool/", {kRead, kRead, kNamed, kNamed}},
      {"/api/agents/history-ids/", {kRead, kRead, kNamed, kNamed}},
      {"/api/agents/current-reply/", {kRead, kRead, kNamed, kNamed}},
      {"/api/agents/current-reply-batch", {kRead, kRead, kNamed, kNamed}},
      {"/api/agents/history-turn/", {kRead, kRead, kNamed, kNamed}},
      {"/api/agents/history-sync/", {kRead, kRead, kNamed, kNamed}},
      {"/api/agents/history-view/", {kRead, kRead, kNamed, kNamed}},
      // team coordination: what pane agents (agent_manage) work with
      {"/api/memory/templates", {kAgent, kAgent, kNone, kShared}},
      {"/api/memory/templates/", {kAgent, kAgent, kNamed, kNamed}},
      {"/api/todo/list", {kAgent, kAgent, kNamed, kNamed}},
      {"/api/todo/add", {kAgent, kAgent, kNamed, kNamed}},
      {"/api/todo/counts", {kAgent, kAgent, kNamed, kNamed}},
      {"/api/todo/", {kAgent, kAgent, kNamed, kNamed}},
      {"/api/agents/by-pane", {kAgent, kAgent, kNamed, kNamed}},
      {"/api/agents/by-pane/", {kAgent, kAgent, kNamed, kNamed}},
      {"/api/agents/pane/", {kAgent, kAgent, kNamed, kNamed}},
      {"/api/agents/greeting/", {kAgent, kAgent, kNamed, kNamed}},
      {"/api/agents/bind", {kAgent, kAgent, kNamed, kNamed}},
      {"/api/agents/unbind", {kAgent, kAgent, kNamed, kNamed}},
      {"/api/agents/unbind/", {kAgent, kAgent, kNamed, kNamed}},
      {"/api/agents/reorder", {kAgent, kAgent, kNamed, kNamed}},
      {"/api/collab/steps", {kAgent, kAgent, kNamed, kNamed}},
      {"/api/collab/steps/", {kAgent, kAgent, kNamed, kNamed}},
      {"/api/collab/workflows", {kAgent, kAgent, kNamed, kNamed}},
      {"/api/collab/workflows/", {kAgent, kAgent, kNamed, kNamed}},
      {"/api/shared-workspace", {kAgent, kAgent}},
      {"/api/shared-workspace/work-items", {kAgent, kAgent}},
      {"/api/shared-workspace/work-items/", {kAgent, kAgent}},
      {"/api/shared-workspace/artifacts", {kAgent, kAgent}},
      {"/api/shared-workspace/artifacts/", {kAgent, kAgent}},
      {"/api/shared-workspace/handoffs", {kAgent, kAgent}},
      {"/api/shared-workspace/handoffs/", {kAgent, kAgent}},
      // the built-in agent: its chat is loopback-only; steering a reply is prompting
      {"/api/zanu/chat", {kPrompt, kPrompt, kNamed, kNamed}},
      {"/api/dispatcher/chat", {kPrompt, kPrompt, kNamed, kNamed}},
      {"/api/zanu/history", {kPrompt, kPrompt, kNamed, kNamed}},
      {"/api/zanu/cancel", {kPrompt, kPrompt, kNamed, kNamed}},
      {"/api/zanu/retry", {kPrompt, kPrompt, kNamed, kNamed}},
      {"/api/zanu/clear", {kPrompt, kPrompt, kNamed, kNamed}},
      // messaging: accounts are application settings, messages out are prompts
      {"/api/im/", {kApp, kApp}},
      {"/api/tg/send", {kPrompt, kPrompt, kNamed, kNamed}},
      {"/api/tg/photo", {kPrompt, kPrompt, kNamed, kNamed}},
      // audit: events, policy and alert channels stay with api_full
      {"/api/audit/events", {kFull, kFull}},
      {"/api/audit/events/", {kFull, kFull}},
      {"/api/audit/triage", {kFull, kFull}},
      {"/api/audit/snapshot", {kFull, kFull}},
      {"/api/audit/stats", {kFull, kFull}},
      {"/api/audit/agents", {kFull, kFull}},
      {"/api/audit/ingest", {kFull, kFull}},
      {"/api/audit/allowlist/content", {kFull, kFull}},
      {"/api/audit/policy", {kFull, kFull}},
      {"/api/audit/policy/agents/", {kFull, kFull}},
      {"/api/audit/policy/effective/", {kFull, kFull}},
      {"/api/audit/readiness", {kFull, kFull}},
      {"/api/audit/notify", {kFull, kFull}},
      {"/api/audit/channels/test", {kFull, kFull}},
      {"/api/audit/decisions", {kFull, kFull}},
      {"/api/audit/decisions/run", {kFull, kFull}},
      {"/api/audit/decisions/explain/", {kFull, kFull}},
      {"/api/audit/decisions/revert/", {kFull, kFull}},
      {"/api/audit/decisions/", {kFull, kFull}},
      {"/api/im/wechat/prompt", {kFull, kFull}},
      // skills go into agents' folders; the Google sign-in is an application setting
      {"/api/skills", {kAgent, kAgent, kNone, kShared}},
      {"/api/skills/run", {kAgent, kAgent, kNamed, kNamed}},
      {"/api/skill-market", {kAgent, kAgent, kNone, kShared}},
      {"/api/skill-market/", {kAgent, kAgent, kNone, kShared}},
      {"/api/skill-registries", {kAgent, kAgent, kNone, kShared}},
      {"/api/skill-registries/", {kAgent, kAgent, kNone, kShared}},
      {"/api/local-registry", {kAgent, kAgent, kNone, kShared}},
      {"/api/local-registry/", {kAgent, kAgent, kNone, kShared}},
      {"/api/skill-config/google", {kApp, kApp}},
      {"/api/skill-config/google/connect", {kApp, kApp}},
      {"/api/skill-config/google/device-connect", {kApp, kApp}},
      {"/api/skill-config/google/device-poll", {kApp, kApp}},
      {"/api/skill-config/google/callback", {kFull, kFull}},  // no token: the sign-in state
      {"/registry/", {kFull, kFull}},                         // the registry's own bearer
      // workspace files: reading like a terminal reader, changing like a terminal writer
      {"/api/fs/roots", {kRead, kRead, kNamed, kNamed}},
      {"/api/fs/list", {kRead, kRead, kNamed, kNamed}},
      {"/api/fs/read", {kRead, kRead, kNamed, kNamed}},
      {"/api/fs/stat", {kRead, kRead, kNamed, kNamed}},
      {"/api/fs/search", {kRead, kRead, kNamed, kNamed}},
      {"/api/fs/grep", {kRead, kRead, kNamed, kNamed}},
      {"/api/fs/diff", {kRead, kRead, kNamed, kNamed}},
      {"/api/fs/download", {kRead, kRead, kNamed, kNamed}},
      {"/api/fs/watch", {kRead, kRead, kNamed, kNamed}},
      {"/api/fs/favorites/list", {kRead, kRead, kNamed, kNamed}},
      {"/api/fs/write", {kWrite, kWrite, kNamed, kNamed}},
      {"/api/fs/rename", {kWrite, kWrite, kNamed, kNamed}},
      {"/api/fs/delete", {kWrite, kWrite, kNamed, kNamed}},
      {"/api/fs/mkdir", {kWrite, kWrite, kNamed, kNamed}},
      {"/api/fs/touch", {kWrite, kWrite, kNamed, kNamed}},
      {"/api/fs/upload", {kWrite, kWrite, kNamed, kNamed}},
      {"/api/fs/favorites/add", {kWrite, kWrite, kNamed, kNamed}},
      {"/api/fs/favorites/remove", {kWrite, kWrite, kNamed, kNamed}},
      {"/api/fs/send-path", {kFull, kFull}},  // drives a browser client, as the chat pushes do
      {"/api/zanu/files", {kRead, kWrite, kNamed, kNamed}},
      {"/api/zanu/file", {kRead, kWrite, kNamed, kNamed}},
      {"/assets/files", {kRead, kWrite, kNamed, kNamed}},
      {"/assets/files/", {kRead, kWrite, kNamed, kNamed}},
      {"/api/notify", {kReadOrPrompt, kPrompt, kNamed, kNamed}},
      {"/api/notify/stream", {kReadOrPrompt, kReadOrPrompt, kNamed, kNamed}},
      {"/api/runtime/flags", {kRead, kFull, kNone, kShared}},
      // machines, remote nodes and pairing reach other hosts: api_full, reading is app_manage
      {"/api/nodes", {kFull, kFull}},
      {"/api/nodes/exec", {kFull, kFull}},
      {"/api/machines", {kApp, kFull}},
      {"/api/machines/register", {kFull, kFull}},
      {"/api/machines/sync", {kFull, kFull}},
      {"/api/machines/", {kApp, kFull}},
      {"/api/pair", {kFull, kFull}},
      {"/api/tmux/pair", {kFull, kFull}},
      // the runtime API: instances like machines, sessions and tasks like panes' prompts
      {"/api/runtime/instances", {kApp, kFull}},
      {"/api/runtime/instances/register", {kFull, kFull}},
      {"/api/runtime/sessions/", {kReadOrPrompt, kPrompt, kNamed, kNamed}},
      {"/api/runtime/tasks", {kReadOrPrompt, kPrompt, kNamed, kNamed}},
      {"/api/runtime/tasks/", {kReadOrPrompt, kPrompt, kNamed, kNamed}},
      {"/api/runtime/artifacts", {kReadOrPrompt, kPrompt, kNamed, kNamed}},
      // outside proxy, SSH-proxy and tunnel programs: managed applications
      {"/api/proxy/list", {kApp, kApp}},
      {"/api/proxy/test", {kApp, kApp}},
      {"/api/proxy/status", {kApp, kApp}},
      {"/api/proxy/lifecycle", {kApp, kApp}},
      {"/api/proxy/bind-mode", {kApp, kApp}},
      {"/api/proxy/export", {kApp, kApp}},
      {"/api/proxy/exit-info", {kApp, kApp}},
      {"/api/proxy/select", {kApp, kApp}},
      {"/api/varnel/list", {kApp, kApp}},
      {"/api/varnel/show", {kApp, kApp}},
      {"/api/varnel/lifecycle", {kApp, kApp}},
      {"/api/varnel/test", {kApp, kApp}},
      {"/api/dorrow/status", {kApp, kApp}},
      {"/api/dorrow/lifecycle", {kApp, kApp}},
      {"/api/dorrow/connections", {kApp, kApp}},
      {"/api/dorrow/clients", {kApp, kApp}},
      {"/api/dorrow/logs", {kApp, kApp}},
      {"/api/dorrow/install-info", {kApp, kApp}},
      // the interception proxy: whether it runs (and why not); the trust consent (the CA and
      // CA-status routes take no token)
      {"/api/mitm/status", {kApp, kApp, kNone, kNone}},
      {"/api/mitm/consent", {kFull, kFull}},
      // consoles behind reverse proxies: decrypted traffic needs api_full
      {"/mitm/", {kFull, kFull}},
      {"/mitm", {kFull, kFull}},
      {"/openclaw/", {kAgent, kAgent}},
      {"/openclaw", {kAgent, kAgent}},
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

PaneReach routePaneReach(const RoutePermission& need, const std::string& method) {
  return (method == "GET" || method == "HEAD") ? need.readReach : need.writeReach;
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

bool permsAllowTyping(const std::vector<std::string>& perms) {
  return holds(perms, kPermAPIFull) || holds(perms, kPermPrompt);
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
