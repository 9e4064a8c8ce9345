#include "launch/agent_start.h"

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/pane_ids.h"
#include "core/state_paths.h"
#include "launch/agent_tools.h"
#include "launch/pane_env.h"
#include "panes/pane_lock.h"
#include "platform/msys.h"
#include "platform/tmux.h"
#include "core/pane_targets.h"

namespace zanu {

namespace {

std::string sessionOfID(std::string_view paneID) {
  size_t colon = paneID.find(':');
  return std::string(colon == std::string_view::npos ? paneID : paneID.substr(0, colon));
}

}  // namespace

void startAgentFromConfig(const PaneRow& row) {
  const std::string session = sessionOfID(row.paneID);
  if (session.empty()) return;
  PaneLifecycleLock lifecycle(session);
  if (tmuxOnSession("has-session", session)) return;

  std::string ws = row.workspace;
  if (ws.empty()) ws = pathJoin({statePaths().workersDir, session});
  ensureAgentToolInstalled(row.agentType);
  (void)mkdirAll(ws, 0755);  // own-place: the workspace folder itself, the trusted root the server chose
  ensureTmuxServer();
  (void)tmuxNewSession(session, "main", toPosixPath(ws));
  logf("[startup] created session {}", session);

  paneStartRecord rec = paneStartRecordFromRow(row, ws);
  if (rec.config.empty()) rec.config = "{}";
  // The start-up script resolves the model itself, and no per-pane proxy is set here.
  rec.defaultModel.clear();
  rec.useProxy = false;
  initPaneEnv(rec);
}

Status ensureAgentRunningByPaneID(std::string_view paneID) {
  const std::string id(paneID);
  if (isBlank(id)) return fail("paneID required", ErrorKind::BadRequest);
  auto row = loadPaneRow(id);
  if (!row) return fail("agent_config lookup for " + id + ": " + row.error().message);
  if (!*row || !(*row)->active || (*row)->paneID != id) {
    return fail("agent_config lookup for " + id + ": sql: no rows in result set",
                ErrorKind::NotFound);
  }
  if ((*row)->termdPort == 0) return fail("agent " + id + " has no termd_port");
  startAgentFromConfig(**row);
  return {};
}

AgentSessionTargets agentSessionTargets(std::string_view paneID) {
  AgentSessionTargets t;
  t.paneID = trimSpace(paneID);
  const std::string session = sessionOfID(t.paneID);
  if (session.empty()) return t;
  if (auto s = sessionTmuxTarget(session)) t.session = *s;
  if (auto s = sessionTmuxTarget(shellCompanionSession(session))) t.shell = *s;
  return t;
}

void stopAgentSessions(const AgentSessionTargets& t) {
  if (t.paneID.empty()) return;
  if (t.shell) (void)runTmux("kill-session", *t.shell);
  if (t.session) (void)runTmux("kill-session", *t.session);
  logf("[agent-stop] stopped {}", t.paneID);
}

void stopAgentByPaneID(std::string_view paneID) { stopAgentSessions(agentSessionTargets(paneID)); }

}  // namespace zanu
