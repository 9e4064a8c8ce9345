#include "app/routes.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <gtest/gtest.h>

#include "audit/autonomy_cmd.h"
#include "base/env.h"
#include "core/bind_route.h"
#include "core/db.h"
#include "core/permissions.h"
#include "net/frame.h"
#include "net/router.h"
#include "support/http_test_client.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "support/tmux_cli.h"
#include "base/strings.h"
#include "platform/tmux.h"

namespace zanu {
namespace {

class AppRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ZANU_API_TOKEN");
    home_.initDatabase();
    size_t before = boundRoutes().size();
    registerRoutes(router_);
    auto all = boundRoutes();
    routes_.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    server_ = std::make_unique<test::TestServer>(globalCORS(withGzip(router_.asHandler())));
  }

  test::TempHome home_;
  Router router_;
  std::vector<BoundRoute> routes_;
  std::unique_ptr<test::TestServer> server_;
};

// The route table: every pattern with its wrapper class. Routes that later start-ups bind
// themselves are not in it.
struct RouteRow {
  const char* pattern;
  RouteClass cls;
};
using RC = RouteClass;
const RouteRow kRouteTable[] = {
      {"/api/auth/tokens", RC::WA},
      {"/api/auth/tokens/", RC::WA},
      {"/api/chat/push", RC::WA},
      {"/api/chat/ping-client", RC::WA},
      {"/api/chat/exec-js", RC::WA},
      {"/api/chat/code-open", RC::WA},
      {"/api/chat/clients", RC::WA},
      {"/api/chat/debug", RC::WA},
      {"/api/chat/webhook", RC::WA},
      {"/api/settings", RC::WA},
      {"/api/settings/global", RC::WA},
      {"/api/file-exists", RC::WA},
      {"/api/utils/file/exists", RC::WA},
      {"/api/utils/translateText", RC::WA},
      {"/api/correctEnglish", RC::WA},
      {"/api/groups", RC::WA},
      {"/api/groups/", RC::WA},
      {"/api/queue", RC::WA},
      {"/api/workers/queue", RC::WA},
      {"/api/queue/push", RC::WA},
      {"/api/queue/list", RC::WA},
      {"/api/queue/", RC::WA},
      {"/api/workers/queue/", RC::WA},
      {"/api/openclaw/message/send", RC::WA},
      {"/api/providers", RC::WA},
      {"/api/providers/", RC::WA},
      {"/api/openclaw/gateway", RC::WA},
      {"/api/agents/inspector/", RC::WA},
      {"/api/agents/current-history/", RC::WA},
      {"/api/agents/usage-log/", RC::WA},
      {"/api/agents/usage-analysis/", RC::WA},
      {"/api/agents/usage-block/", RC::WA},
      {"/api/agents/current-history-tool/", RC::WA},
      {"/api/agents/history-ids/", RC::WA},
      {"/api/agents/current-reply/", RC::WA},
      {"/api/agents/current-reply-batch", RC::WA},
      {"/api/agents/history-turn/", RC::WA},
      {"/api/agents/history-sync/", RC::WA},
      {"/api/agents/history-view/", RC::WA},
      {"/api/memory/templates", RC::WA},
      {"/api/memory/templates/", RC::WA},
      {"/api/todo/list", RC::WA},
      {"/api/todo/add", RC::WA},
      {"/api/todo/counts", RC::WA},
      {"/api/todo/", RC::WA},
      {"/api/agents/by-pane", RC::WA},
      {"/api/agents/by-pane/", RC::WA},
      {"/api/agents/pane/", RC::WA},
      {"/api/agents/greeting/", RC::WA},
      {"/api/agents/bind", RC::WA},
      {"/api/agents/unbind", RC::WA},
      {"/api/agents/unbind/", RC::WA},
      {"/api/agents/reorder", RC::WA},
      {"/api/collab/steps", RC::WA},
      {"/api/collab/steps/", RC::WA},
      {"/api/collab/workflows", RC::WA},
      {"/api/collab/workflows/", RC::WA},
      {"/api/shared-workspace", RC::WA},
      {"/api/shared-workspace/work-items", RC::WA},
      {"/api/shared-workspace/work-items/", RC::WA},
      {"/api/shared-workspace/artifacts", RC::WA},
      {"/api/shared-workspace/artifacts/", RC::WA},
      {"/api/shared-workspace/handoffs", RC::WA},
      {"/api/shared-workspace/handoffs/", RC::WA},
      {"/api/im/", RC::WA},
      {"/api/tts", RC::WA},
      {"/api/tg/send", RC::WA},
      {"/api/tg/photo", RC::WA},
      {"/api/audit/events", RC::WA},
      {"/api/audit/events/", RC::WA},
      {"/api/audit/triage", RC::WA},
      {"/api/audit/snapshot", RC::WA},
      {"/api/audit/stats", RC::WA},
      {"/api/audit/agents", RC::WA},
      {"/api/audit/ingest", RC::WA},
      {"/api/audit/allowlist/content", RC::WA},
      {"/api/audit/policy", RC::WA},
      {"/api/audit/policy/agents/", RC::WA},
      {"/api/audit/policy/effective/", RC::WA},
      {"/api/audit/readiness", RC::WA},
      {"/api/audit/notify", RC::WA},
      {"/api/audit/channels/test", RC::WA},
      {"/api/im/wechat/prompt", RC::WA},
      {"/api/skills", RC::WA},
      {"/api/skills/run", RC::WA},
      {"/api/skill-market", RC::WA},
      {"/api/skill-market/", RC::WA},
      {"/api/skill-registries", RC::WA},
      {"/api/skill-registries/", RC::WA},
      {"/api/local-registry", RC::WA},
      {"/api/local-registry/", RC::WA},
      {"/api/skill-config/google", RC::WA},
      {"/api/skill-config/google/connect", RC::WA},
      {"/api/skill-config/google/device-connect", RC::WA},
      {"/api/skill-config/google/device-poll", RC::WA},
      {"/api/fs/roots", RC::WA},
      {"/api/fs/list", RC::WA},
      {"/api/fs/read", RC::WA},
      {"/api/fs/write", RC::WA},
      {"/api/fs/stat", RC::WA},
      {"/api/fs/send-path", RC::WA},
      {"/api/fs/rename", RC::WA},
      {"/api/fs/delete", RC::WA},
      {"/api/fs/mkdir", RC::WA},
      {"/api/fs/touch", RC::WA},
      {"/api/fs/favorites/list", RC::WA},
      {"/api/fs/favorites/add", RC::WA},
      {"/api/fs/favorites/remove", RC::WA},
      {"/api/fs/search", RC::WA},
      {"/api/fs/grep", RC::WA},
      {"/api/fs/diff", RC::WA},
      {"/api/runtime/flags", RC::WA},
      {"/api/system/resources", RC::WA},
      {"/api/notify", RC::WA},
      {"/api/zanu/files", RC::WA},
      {"/api/zanu/file", RC::WA},
      {"/assets/files", RC::WA},
      {"/assets/files/", RC::None},  // checks a per-asset capability, else the token, itself
      {"/api/nodes", RC::WA},
      {"/api/nodes/exec", RC::WA},
      {"/api/machines", RC::WA},
      {"/api/machines/register", RC::WA},
      {"/api/machines/sync", RC::WA},
      {"/api/machines/", RC::WA},
      {"/api/runtime/instances", RC::WA},
      {"/api/runtime/instances/register", RC::WA},
      {"/api/runtime/sessions/", RC::WA},
      {"/api/runtime/tasks", RC::WA},
      {"/api/runtime/tasks/", RC::WA},
      {"/api/runtime/artifacts", RC::WA},
      {"/api/tmux/send", RC::AuthOnly},
      {"/api/tmux/send-keys", RC::AuthOnly},
      {"/api/tmux/client-trace", RC::AuthOnly},
      {"/api/panes/create", RC::AuthOnly},
      {"/api/tmux/create", RC::AuthOnly},
      {"/api/panes", RC::AuthOnly},
      {"/api/tmux/panes", RC::AuthOnly},
      {"/api/panes/", RC::AuthOnly},
      {"/api/tmux/panes/", RC::AuthOnly},
      {"/api/panes/restart-all", RC::AuthOnly},
      {"/api/tmux/restart_all", RC::AuthOnly},
      {"/api/tmux/capture", RC::AuthOnly},
      {"/api/tmux/capture_pane", RC::AuthOnly},
      {"/api/tmux/windows", RC::AuthOnly},
      {"/api/tmux/tree", RC::AuthOnly},
      {"/api/tmux/status", RC::AuthOnly},
      {"/api/tmux/mouse", RC::AuthOnly},
      {"/api/tmux/mouse/on", RC::AuthOnly},
      {"/api/tmux/mouse/off", RC::AuthOnly},
      {"/api/tmux/mouse/status", RC::AuthOnly},
      {"/api/tmux/termd/status", RC::AuthOnly},
      {"/api/tmux/termd/status/", RC::AuthOnly},
      {"/api/tmux/list", RC::AuthOnly},
      {"/api/tmux/clear", RC::AuthOnly},
      {"/api/tmux/fork", RC::AuthOnly},
      {"/api/poll", RC::AuthOnly},
      {"/api/agents/install-status", RC::AuthOnly},
      {"/api/agents/install", RC::AuthOnly},
      {"/api/tmux/reply_text", RC::AuthOnly},
      {"/api/tmux/chat_history", RC::AuthOnly},
      {"/api/zanu/cancel", RC::AuthOnly},
      {"/api/zanu/retry", RC::AuthOnly},
      {"/api/zanu/clear", RC::AuthOnly},
      {"/api/stt", RC::AuthOnly},
      {"/api/proxy/list", RC::AuthOnly},
      {"/api/proxy/test", RC::AuthOnly},
      {"/api/proxy/status", RC::AuthOnly},
      {"/api/mitm/status", RC::WA},
      {"/api/proxy/lifecycle", RC::AuthOnly},
      {"/api/proxy/bind-mode", RC::AuthOnly},
      {"/api/proxy/export", RC::AuthOnly},
      {"/api/proxy/exit-info", RC::AuthOnly},
      {"/api/proxy/select", RC::AuthOnly},
      {"/api/varnel/list", RC::AuthOnly},
      {"/api/varnel/show", RC::AuthOnly},
      {"/api/varnel/lifecycle", RC::AuthOnly},
      {"/api/varnel/test", RC::AuthOnly},
      {"/api/dorrow/status", RC::AuthOnly},
      {"/api/dorrow/lifecycle", RC::AuthOnly},
      {"/api/dorrow/connections", RC::AuthOnly},
      {"/api/dorrow/clients", RC::AuthOnly},
      {"/api/dorrow/logs", RC::AuthOnly},
      {"/api/dorrow/install-info", RC::AuthOnly},
      {"/api/fs/download", RC::AuthOnly},
      {"/api/fs/upload", RC::AuthOnly},
      {"/api/fs/watch", RC::AuthOnly},
      {"/health", RC::W},
      {"/api/health", RC::W},
      {"/api/ping", RC::W},
      {"/api/auth/verify", RC::W},
      {"/api/auth/verify-token", RC::W},
      {"/api/audit/ack", RC::W},
      {"/api/notify/stream", RC::NotifyStream},
      {"/api/pair", RC::APIOnlyUnsupported},
      {"/api/tmux/pair", RC::APIOnlyUnsupported},
      {"/", RC::None},
      {"/api/chat/ws", RC::None},
      {"/termd/", RC::None},
      {"/termd-shell/", RC::None},
      {"/api/openclaw/provider/", RC::None},
      {"/api/ai-gateway/", RC::None},
      {"/api/zanu/chat", RC::AuthOnly},
      {"/api/dispatcher/chat", RC::AuthOnly},
      {"/api/zanu/history", RC::AuthOnly},
      {"/mitm/", RC::None},
      {"/mitm", RC::None},
      {"/openclaw/", RC::None},
      {"/openclaw", RC::None},
      {"/registry/", RC::None},
      {"/api/skill-config/google/callback", RC::None},
};

// What each permission admits: (route, method, the permissions that admit it besides
// "api_full"; "api_full" alone when nothing else does). "GET" stands for GET and HEAD; "*" for
// every method without a row of its own. Every token-checked route has its rows.
struct PermRow {
  const char* route;
  const char* method;
  const char* admits;
};
const PermRow kPermissionRows[] = {
      {"/api/auth/tokens", "*", "api_full"},
      {"/api/auth/tokens/", "*", "api_full"},
      {"/api/chat/ws", "*", "termd_read termd_write prompt"},
      {"/api/poll", "*", "termd_read termd_write prompt"},
      {"/api/chat/clients", "GET", "termd_read termd_write"},
      {"/api/chat/clients", "*", "api_full"},
      {"/api/chat/push", "*", "api_full"},
      {"/api/chat/ping-client", "*", "api_full"},
      {"/api/chat/exec-js", "*", "api_full"},
      {"/api/chat/code-open", "*", "api_full"},
      {"/api/chat/debug", "*", "api_full"},
      {"/api/chat/webhook", "*", "api_full"},
      {"/api/settings", "GET", "app_manage"},
      {"/api/settings", "*", "api_full"},
      {"/api/settings/global", "GET", "app_manage"},
      {"/api/settings/global", "*", "api_full"},
      {"/api/file-exists", "*", "app_manage"},
      {"/api/utils/file/exists", "*", "app_manage"},
      {"/api/utils/translateText", "*", "app_manage"},
      {"/api/correctEnglish", "*", "app_manage"},
      {"/api/tmux/send", "*", "prompt"},
      {"/api/queue", "*", "prompt"},
      {"/api/workers/queue", "*", "prompt"},
      {"/api/queue/push", "*", "prompt"},
      {"/api/queue/list", "*", "prompt"},
      {"/api/queue/", "*", "prompt"},
      {"/api/workers/queue/", "*", "prompt"},
      {"/api/tmux/send-keys", "*", "termd_write"},
      {"/api/tmux/mouse", "*", "termd_write"},
      {"/api/tmux/mouse/on", "*", "termd_write"},
      {"/api/tmux/mouse/off", "*", "termd_write"},
      {"/api/tmux/mouse/status", "*", "termd_read termd_write"},
      {"/api/tmux/client-trace", "*", "termd_read termd_write prompt"},
      {"/api/tmux/capture", "*", "termd_read termd_write"},
      {"/api/tmux/capture_pane", "*", "termd_read termd_write"},
      {"/api/tmux/windows", "GET", "termd_read termd_write"},
      {"/api/tmux/windows", "PUT", "termd_write"},
      {"/api/tmux/windows", "POST", "termd_write"},
      {"/api/tmux/windows", "PATCH", "termd_write"},
      {"/api/tmux/windows", "DELETE", "termd_write"},
      {"/api/tmux/tree", "*", "termd_read termd_write"},
      {"/api/tmux/status", "*", "termd_read termd_write"},
      {"/api/tmux/list", "*", "termd_read termd_write"},
      {"/api/tmux/termd/status", "*", "termd_read termd_write"},
      {"/api/tmux/termd/status/", "*", "termd_read termd_write"},
      {"/termd/", "*", "termd_read termd_write"},
      {"/termd-shell/", "*", "termd_read termd_write"},
      {"/api/ai-gateway/", "*", "api_full"},
      {"/api/panes", "GET", "termd_read termd_write"},
      {"/api/panes", "*", "pane_manage"},
      {"/api/tmux/panes", "GET", "termd_read termd_write"},
      {"/api/tmux/panes", "*", "pane_manage"},
      {"/api/panes/", "GET", "termd_read termd_write"},
      {"/api/panes/", "*", "pane_manage"},
      {"/api/tmux/panes/", "GET", "termd_read termd_write"},
      {"/api/tmux/panes/", "*", "pane_manage"},
      {"/api/panes/create", "*", "pane_manage"},
      {"/api/tmux/create", "*", "pane_manage"},
      {"/api/panes/restart-all", "*", "pane_manage"},
      {"/api/tmux/restart_all", "*", "pane_manage"},
      {"/api/tmux/fork", "*", "pane_manage"},
      {"/api/tmux/clear", "*", "pane_manage"},
      {"/api/groups", "*", "pane_manage app_manage"},
      {"/api/groups/", "*", "pane_manage app_manage"},
      {"/api/agents/install", "*", "agent_manage"},
      {"/api/agents/install-status", "*", "agent_manage"},
      {"/api/providers", "*", "agent_manage"},
      {"/api/providers/", "*", "agent_manage"},
      {"/api/system/resources", "GET", "termd_read termd_write prompt"},
      {"/api/system/resources", "*", "api_full"},
      {"/api/stt", "*", "voice_to_text"},
      {"/api/tts", "*", "voice_to_text"},
      {"/api/openclaw/message/send", "*", "prompt"},
      {"/api/openclaw/gateway", "*", "agent_manage"},
      {"/api/openclaw/provider/", "*", "api_full"},
      {"/api/tmux/reply_text", "*", "termd_read termd_write"},
      {"/api/tmux/chat_history", "*", "termd_read termd_write"},
      {"/api/agents/inspector/", "*", "termd_read termd_write"},
      {"/api/agents/current-history/", "*", "termd_read termd_write"},
      {"/api/agents/usage-log/", "*", "termd_read termd_write"},
      {"/api/agents/usage-analysis/", "*", "termd_read termd_write"},
      {"/api/agents/usage-block/", "*", "termd_read termd_write"},
      {"/api/agents/current-history-tool/", "*", "termd_read termd_write"},
      {"/api/agents/history-ids/", "*", "termd_read termd_write"},
      {"/api/agents/current-reply/", "*", "termd_read termd_write"},
      {"/api/agents/current-reply-batch", "*", "termd_read termd_write"},
      {"/api/agents/history-turn/", "*", "termd_read termd_write"},
      {"/api/agents/history-sync/", "*", "termd_read termd_write"},
      {"/api/agents/history-view/", "*", "termd_read termd_write"},
      {"/api/memory/templates", "*", "agent_manage"},
      {"/api/memory/templates/", "*", "agent_manage"},
      {"/api/todo/list", "*", "agent_manage"},
      {"/api/todo/add", "*", "agent_manage"},
      {"/api/todo/counts", "*", "agent_manage"},
      {"/api/todo/", "*", "agent_manage"},
      {"/api/agents/by-pane", "*", "agent_manage"},
      {"/api/agents/by-pane/", "*", "agent_manage"},
      {"/api/agents/pane/", "*", "agent_manage"},
      {"/api/agents/greeting/", "*", "agent_manage"},
      {"/api/agents/bind", "*", "agent_manage"},
      {"/api/agents/unbind", "*", "agent_manage"},
      {"/api/agents/unbind/", "*", "agent_manage"},
      {"/api/agents/reorder", "*", "agent_manage"},
      {"/api/collab/steps", "*", "agent_manage"},
      {"/api/collab/steps/", "*", "agent_manage"},
      {"/api/collab/workflows", "*", "agent_manage"},
      {"/api/collab/workflows/", "*", "agent_manage"},
      {"/api/shared-workspace", "*", "agent_manage"},
      {"/api/shared-workspace/work-items", "*", "agent_manage"},
      {"/api/shared-workspace/work-items/", "*", "agent_manage"},
      {"/api/shared-workspace/artifacts", "*", "agent_manage"},
      {"/api/shared-workspace/artifacts/", "*", "agent_manage"},
      {"/api/shared-workspace/handoffs", "*", "agent_manage"},
      {"/api/shared-workspace/handoffs/", "*", "agent_manage"},
      {"/api/zanu/chat", "*", "prompt"},
      {"/api/dispatcher/chat", "*", "prompt"},
      {"/api/zanu/history", "*", "prompt"},
      {"/api/zanu/cancel", "*", "prompt"},
      {"/api/zanu/retry", "*", "prompt"},
      {"/api/zanu/clear", "*", "prompt"},
      {"/api/im/", "*", "app_manage"},
      {"/api/tg/send", "*", "prompt"},
      {"/api/tg/photo", "*", "prompt"},
      {"/api/audit/events", "*", "api_full"},
      {"/api/audit/events/", "*", "api_full"},
      {"/api/audit/triage", "*", "api_full"},
      {"/api/audit/snapshot", "*", "api_full"},
      {"/api/audit/stats", "*", "api_full"},
      {"/api/audit/agents", "*", "api_full"},
      {"/api/audit/ingest", "*", "api_full"},
      {"/api/audit/allowlist/content", "*", "api_full"},
      {"/api/audit/policy", "*", "api_full"},
      {"/api/audit/policy/agents/", "*", "api_full"},
      {"/api/audit/policy/effective/", "*", "api_full"},
      {"/api/audit/readiness", "*", "api_full"},
      {"/api/audit/notify", "*", "api_full"},
      {"/api/audit/channels/test", "*", "api_full"},
      {"/api/audit/decisions", "*", "api_full"},
      {"/api/audit/decisions/run", "*", "api_full"},
      {"/api/audit/decisions/explain/", "*", "api_full"},
      {"/api/audit/decisions/revert/", "*", "api_full"},
      {"/api/audit/decisions/", "*", "api_full"},
      {"/api/im/wechat/prompt", "*", "api_full"},
      {"/api/skills", "*", "agent_manage"},
      {"/api/skills/run", "*", "agent_manage"},
      {"/api/skill-market", "*", "agent_manage"},
      {"/api/skill-market/", "*", "agent_manage"},
      {"/api/skill-registries", "*", "agent_manage"},
      {"/api/skill-registries/", "*", "agent_manage"},
      {"/api/local-registry", "*", "agent_manage"},
      {"/api/local-registry/", "*", "agent_manage"},
      {"/api/skill-config/google", "*", "app_manage"},
      {"/api/skill-config/google/connect", "*", "app_manage"},
      {"/api/skill-config/google/device-connect", "*", "app_manage"},
      {"/api/skill-config/google/device-poll", "*", "app_manage"},
      {"/api/skill-config/google/callback", "*", "api_full"},
      {"/registry/", "*", "api_full"},
      {"/api/fs/roots", "*", "termd_read termd_write"},
      {"/api/fs/list", "*", "termd_read termd_write"},
      {"/api/fs/read", "*", "termd_read termd_write"},
      {"/api/fs/stat", "*", "termd_read termd_write"},
      {"/api/fs/search", "*", "termd_read termd_write"},
      {"/api/fs/grep", "*", "termd_read termd_write"},
      {"/api/fs/diff", "*", "termd_read termd_write"},
      {"/api/fs/download", "*", "termd_read termd_write"},
      {"/api/fs/watch", "*", "termd_read termd_write"},
      {"/api/fs/favorites/list", "*", "termd_read termd_write"},
      {"/api/fs/write", "*", "termd_write"},
      {"/api/fs/rename", "*", "termd_write"},
      {"/api/fs/delete", "*", "termd_write"},
      {"/api/fs/mkdir", "*", "termd_write"},
      {"/api/fs/touch", "*", "termd_write"},
      {"/api/fs/upload", "*", "termd_write"},
      {"/api/fs/favorites/add", "*", "termd_write"},
      {"/api/fs/favorites/remove", "*", "termd_write"},
      {"/api/fs/send-path", "*", "api_full"},
      {"/api/zanu/files", "GET", "termd_read termd_write"},
      {"/api/zanu/files", "*", "termd_write"},
      {"/api/zanu/file", "GET", "termd_read termd_write"},
      {"/api/zanu/file", "*", "termd_write"},
      {"/assets/files", "GET", "termd_read termd_write"},
      {"/assets/files", "*", "termd_write"},
      {"/assets/files/", "GET", "termd_read termd_write"},
      {"/assets/files/", "*", "termd_write"},
      {"/api/notify", "GET", "termd_read termd_write prompt"},
      {"/api/notify", "*", "prompt"},
      {"/api/notify/stream", "*", "termd_read termd_write prompt"},
      {"/api/runtime/flags", "GET", "termd_read termd_write"},
      {"/api/runtime/flags", "*", "api_full"},
      {"/api/nodes", "*", "api_full"},
      {"/api/nodes/exec", "*", "api_full"},
      {"/api/machines", "GET", "app_manage"},
      {"/api/machines", "*", "api_full"},
      {"/api/machines/register", "*", "api_full"},
      {"/api/machines/sync", "*", "api_full"},
      {"/api/machines/", "GET", "app_manage"},
      {"/api/machines/", "*", "api_full"},
      {"/api/pair", "*", "api_full"},
      {"/api/tmux/pair", "*", "api_full"},
      {"/api/runtime/instances", "GET", "app_manage"},
      {"/api/runtime/instances", "*", "api_full"},
      {"/api/runtime/instances/register", "*", "api_full"},
      {"/api/runtime/sessions/", "GET", "termd_read termd_write prompt"},
      {"/api/runtime/sessions/", "*", "prompt"},
      {"/api/runtime/tasks", "GET", "termd_read termd_write prompt"},
      {"/api/runtime/tasks", "*", "prompt"},
      {"/api/runtime/tasks/", "GET", "termd_read termd_write prompt"},
      {"/api/runtime/tasks/", "*", "prompt"},
      {"/api/runtime/artifacts", "GET", "termd_read termd_write prompt"},
      {"/api/runtime/artifacts", "*", "prompt"},
      {"/api/proxy/list", "*", "app_manage"},
      {"/api/proxy/test", "*", "app_manage"},
      {"/api/proxy/status", "*", "app_manage"},
      {"/api/proxy/lifecycle", "*", "app_manage"},
      {"/api/proxy/bind-mode", "*", "app_manage"},
      {"/api/proxy/export", "*", "app_manage"},
      {"/api/proxy/exit-info", "*", "app_manage"},
      {"/api/proxy/select", "*", "app_manage"},
      {"/api/varnel/list", "*", "app_manage"},
      {"/api/varnel/show", "*", "app_manage"},
      {"/api/varnel/lifecycle", "*", "app_manage"},
      {"/api/varnel/test", "*", "app_manage"},
      {"/api/dorrow/status", "*", "app_manage"},
      {"/api/dorrow/lifecycle", "*", "app_manage"},
      {"/api/dorrow/connections", "*", "app_manage"},
      {"/api/dorrow/clients", "*", "app_manage"},
      {"/api/dorrow/logs", "*", "app_manage"},
      {"/api/dorrow/install-info", "*", "app_manage"},
      {"/api/mitm/status", "*", "app_manage"},
      {"/api/mitm/consent", "*", "api_full"},
      {"/mitm/", "*", "api_full"},
      {"/mitm", "*", "api_full"},
      {"/openclaw/", "*", "agent_manage"},
      {"/openclaw", "*", "agent_manage"},
};

const std::vector<std::string> kMethods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};

// The admitting set of (route, method) as the rows state it, or none without a row.
std::optional<std::set<std::string>> admittedBy(const std::string& route, const std::string& method) {
  const PermRow* star = nullptr;
  const PermRow* exact = nullptr;
  const std::string asRow = method == "HEAD" ? "GET" : method;
  for (const PermRow& row : kPermissionRows) {
    if (row.route != route) continue;
    if (row.method == asRow) exact = &row;
    if (std::string_view(row.method) == "*") star = &row;
  }
  const PermRow* row = exact ? exact : star;
  if (!row) return std::nullopt;
  std::set<std::string> out;
  for (const auto& name : splitString(row->admits, " ")) out.insert(name);
  out.insert("api_full");
  return out;
}

// Every bound route has its class from the table, every row of the table is bound, "/" last:
// two routes that swap classes fail here.
TEST_F(AppRoutes, EveryRouteHasItsWrapperClass) {
  std::map<std::string, RouteClass> want;
  for (const RouteRow& row : kRouteTable) {
    EXPECT_TRUE(want.emplace(row.pattern, row.cls).second) << "listed twice: " << row.pattern;
  }
  std::set<std::string> seen;
  for (const auto& r : routes_) {
    EXPECT_TRUE(seen.insert(r.pattern).second) << "bound twice: " << r.pattern;
    auto it = want.find(r.pattern);
    if (it == want.end()) {
      ADD_FAILURE() << "bound but not in the table: " << r.pattern;
      continue;
    }
    EXPECT_EQ(static_cast<int>(r.cls), static_cast<int>(it->second)) << r.pattern;
  }
  for (const auto& [pattern, cls] : want) EXPECT_TRUE(seen.contains(pattern)) << "not bound: " << pattern;
  ASSERT_FALSE(routes_.empty());
  EXPECT_EQ(routes_.back().pattern, "/");
  // Routes that later start-ups bind themselves stay unbound here.
  for (const char* p : {"/api/audit/decisions", "/api/audit/decisions/run", "/api/mitm/ca",
                        "/ca.pem", "/api/mitm/ca-status", "/api/mitm/consent"}) {
    EXPECT_FALSE(seen.contains(p)) << p;
  }
}

// Once start-up has loaded "autonomy.json", the decision routes are bound with the state
// routes' wrapper.
TEST_F(AppRoutes, DecisionRoutesAreBoundOnceAutonomyLoaded) {
  audit::setAutonomyRoutesEnabled(true);
  Router router;
  size_t before = boundRoutes().size();
  registerRoutes(router);
  audit::setAutonomyRoutesEnabled(false);
  auto all = boundRoutes();
  std::map<std::string, RouteClass> got;
  for (auto it = all.begin() + static_cast<std::ptrdiff_t>(before); it != all.end(); ++it) got[it->pattern] = it->cls;
  for (const char* p : {"/api/audit/decisions", "/api/audit/decisions/run", "/api/audit/decisions/explain/",
                        "/api/audit/decisions/revert/", "/api/audit/decisions/"}) {
    ASSERT_TRUE(got.contains(p)) << p;
    EXPECT_EQ(static_cast<int>(got[p]), static_cast<int>(RouteClass::WA)) << p;
  }
}

// For every route of the rows, method and permission: a token holding only that permission is
// admitted exactly when the rows say so.
TEST_F(AppRoutes, EachPermissionAdmitsWhatTheRowsState) {
  std::set<std::string> routesWithRows;
  for (const PermRow& row : kPermissionRows) routesWithRows.insert(row.route);
  for (const std::string& route : routesWithRows) {
    const RoutePermission need = routePermission(route);
    for (const std::string& method : kMethods) {
      auto admitted = admittedBy(route, method);
      ASSERT_TRUE(admitted.has_value()) << route << " " << method << ": no row and no \"*\" row";
      for (const std::string& perm : allPermissionNames()) {
        EXPECT_EQ(permsAllow({perm}, need, method), admitted->contains(perm))
            << perm << " " << method << " " << route;
      }
      EXPECT_FALSE(permsAllow({}, need, method)) << "no permission at all: " << method << " " << route;
    }
  }
  // Every token-checked route and every entry of the permission table has its rows.
  for (const auto& r : routes_) {
    if (r.cls == RouteClass::W || r.pattern == "/") continue;
    EXPECT_TRUE(routesWithRows.contains(r.pattern)) << "no rows: " << r.pattern;
  }
  for (const auto& p : permissionTablePatterns()) EXPECT_TRUE(routesWithRows.contains(p)) << "no rows: " << p;
}

// A terminal reader's token lists windows but cannot select, create, rename or kill one, nor
// switch the mouse; a writer's can. Real tmux: the refused calls leave the session as it was.
TEST_F(AppRoutes, TerminalReadersCannotChangeWindows) {
  ASSERT_TRUE(db()->exec("INSERT INTO agent_config (pane_id, termd_port) VALUES ('w-1002:main.0', 1)").has_value());
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "w-1002", "-n", "main"}).has_value());
  ASSERT_TRUE(test::tmuxCli({"new-window", "-d", "-t", "=w-1002:", "-n", "second"}).has_value());
  auto windows = [] {
    return test::tmuxCli({"list-windows", "-t", "=w-1002", "-F", "#{window_index}:#{window_name}"}).value_or("<none>");
  };
  const std::string before = windows();
  ASSERT_EQ(before, "0:main\n1:second");
  const std::string mouseBefore = test::tmuxCli({"show-options", "-g", "mouse"}).value_or("");
  int made = 0;
  auto call = [&](const std::string& perms, const std::string& method, const std::string& target,
                  const std::string& body) {
    const std::string token = std::string(60, 'r') + std::to_string(1000 + made++);
    EXPECT_TRUE(db()->run("INSERT INTO tokens (token, perms, note) VALUES (?, ?, '')", {token, perms}).has_value());
    test::TestRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    req.headers.push_back({"Authorization", "Bearer " + token});
    req.headers.push_back({"Content-Type", "application/json"});
    return test::httpRequest(server_->url(target), req);
  };
  struct Case {
    std::string method, target, body;
  };
  const std::vector<Case> changes = {
      {"PUT", "/api/tmux/windows", R"({"session":"w-1002","index":"1"})"},
      {"POST", "/api/tmux/windows", R"({"session":"w-1002","name":"third"})"},
      {"PATCH", "/api/tmux/windows", R"({"session":"w-1002","index":"1","name":"renamed"})"},
      {"DELETE", "/api/tmux/windows", R"({"session":"w-1002","index":"0"})"},
      {"GET", "/api/tmux/mouse", ""},
      {"POST", "/api/tmux/mouse", ""},
      {"GET", "/api/tmux/mouse/on", ""},
  };
  for (const Case& c : changes) {
    auto resp = call("termd_read", c.method, c.target, c.body);
    EXPECT_EQ(resp.status, 403) << c.method << " " << c.target << ": " << resp.body;
    EXPECT_EQ(resp.body, "{\"detail\":\"permission denied\"}\n") << c.method << " " << c.target;
  }
  EXPECT_EQ(windows(), before);
  EXPECT_EQ(test::tmuxCli({"display-message", "-p", "-t", "=w-1002:", "#{window_index}"}).value_or(""), "0");
  EXPECT_EQ(test::tmuxCli({"show-options", "-g", "mouse"}).value_or(""), mouseBefore);
  // Reading is still a reader's.
  auto listed = call("termd_read", "GET", "/api/tmux/windows?session=w-1002", "");
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find("\"second\""), std::string::npos) << listed.body;
  // A writer renames.
  auto renamed = call("termd_write", "PATCH", "/api/tmux/windows", R"({"session":"w-1002","index":"1","name":"renamed"})");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(windows(), "0:main\n1:renamed");
}

// Token rows are admitted by their entry, on routes whose handlers check the token themselves
// as on the wrapped ones.
TEST_F(AppRoutes, TokenRowsAreAdmittedByTheirEntry) {
  struct Case {
    std::string perms, method, target;
    int status;
  };
  const std::vector<Case> cases = {
      {"agent_manage", "GET", "/api/todo/list", 400},
      {"agent_manage", "GET", "/api/audit/events", 403},
      // A reader reads a session's events; posting one needs the prompt right.
      {"termd_read", "GET", "/api/runtime/sessions/x", 200},
      {"termd_read", "POST", "/api/runtime/sessions/x", 403},
      {"prompt", "POST", "/api/runtime/sessions/x", 400},
      // Remote commands and machine writes need the full right; listing machines app_manage.
      {"app_manage", "POST", "/api/nodes/exec", 403},
      {"prompt", "GET", "/api/nodes", 403},
      {"app_manage", "POST", "/api/machines/register", 403},
      {"app_manage", "GET", "/api/machines", 200},
      {"api_full", "POST", "/api/nodes/exec", 400},
      {"prompt", "POST", "/api/zanu/cancel", 400},
      {"app_manage", "POST", "/api/proxy/lifecycle", 400},
      {"app_manage", "GET", "/mitm/x", 403},
      // Past the token check the traffic console is down: the proxy's 502.
      {"api_full", "GET", "/mitm/x", 502},
      {"agent_manage", "GET", "/openclaw", 302},
      {"prompt", "GET", "/openclaw", 403},
  };
  setEnv("ZANU_MITM_CONSOLE_URL", "http://127.0.0.1:1");
  setEnv("OPENCLAW_GATEWAY_TOKEN", "gw");
  int n = 0;
  for (const auto& c : cases) {
    const std::string token = std::string(62, 'a') + std::to_string(10 + n++);
    ASSERT_TRUE(db()->run("INSERT INTO tokens (token, perms, note) VALUES (?, ?, '')", {token, c.perms}).has_value());
    test::TestRequest req;
    req.method = c.method;
    req.target = c.target;
    req.headers.push_back({"Authorization", "Bearer " + token});
    auto resp = test::httpRequest(server_->url(c.target), req);
    EXPECT_EQ(resp.status, c.status) << c.perms << " " << c.method << " " << c.target << ": " << resp.body;
  }
  unsetEnv("ZANU_MITM_CONSOLE_URL");
  unsetEnv("OPENCLAW_GATEWAY_TOKEN");
}

// Every token-guarded route answers 401 without a token.
TEST_F(AppRoutes, EveryGuardedRouteRefusesWithoutToken) {
  ASSERT_FALSE(routes_.empty());
  for (const auto& r : routes_) {
    bool guarded = r.cls == RouteClass::WA || r.cls == RouteClass::AuthOnly ||
                   r.cls == RouteClass::APIOnlyUnsupported || r.cls == RouteClass::NotifyStream;
    if (!guarded) continue;
    std::string path = r.pattern.ends_with("/") ? r.pattern + "x" : r.pattern;
    for (const char* method : {"GET", "POST"}) {
      test::TestRequest req;
      req.method = method;
      req.target = path;
      auto resp = test::httpRequest(server_->url(path), req);
      EXPECT_EQ(resp.status, 401) << method << " " << path;
    }
  }
}

}  // namespace
}  // namespace zanu
