#include "lifecycle/pane_restart.h"

#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/agent_types.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "core/pane_reach.h"
#include "core/pane_row.h"
#include "core/state_paths.h"
#include "launch/agent_tools.h"
#include "launch/pane_env.h"
#include "net/frame.h"
#include "panes/pane_lock.h"
#include "panes/typed_line.h"
#include "platform/msys.h"
#include "platform/tmux.h"
#include "core/pane_targets.h"

namespace zanu {

namespace {

using std::chrono::milliseconds;

void pause(milliseconds d) { std::this_thread::sleep_for(d); }

constexpr std::string_view kNoAgentType = "agent type not configured for pane";

// A leading "~" names the home folder; an empty workspace is the home folder itself.
std::string restartWorkspace(const std::string& stored) {
  std::string ws = stored.empty() ? "~" : stored;
  if (ws == "~" || ws.starts_with("~/")) ws = homeDir() + ws.substr(1);
  return ws;
}

}  // namespace

std::string singleQuoteHint(std::string_view s) {
  return "'" + replaceAll(s, "'", "'\"'\"'") + "'";
}

Status restartPaneCore(const std::string& target) {
  PaneLifecycleLock lifecycle(target);
  auto loaded = loadPaneRow(target);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return fail("pane " + target + " not found in db", ErrorKind::NotFound);
  const PaneRow& row = **loaded;
  const std::string session = paneSessionOf(target);
  const std::string ws = restartWorkspace(row.workspace);
  paneStartRecord rec = paneStartRecordFromRow(row, ws);
  rec.target = target;
  // Settings the new shell would be handed with a control character in them: the running
  // pane is left as it is.
  if (auto fields = checkTypedFields(paneStartFields(rec)); !fields) return fields;

  pause(milliseconds(500));
  (void)tmuxOnSession("kill-session", session);
  pause(milliseconds(300));

  ensureTmuxServer();
  (void)tmuxNewSession(session, "main", toPosixPath(ws));

  initPaneEnv(rec);

  if (DB* d = db()) {
    (void)d->run("UPDATE agent_config SET updated_at=datetime('now') WHERE pane_id=?", {target});
  }
  return {};
}

void handleRestartPane(ResponseWriter& w, Request& r, std::string_view pane) {
  // A restart types the pane's start command into its new shell, which runs its start-up
  // script.
  if (auto right = requireRightToType(Typist::of(r), "restart"); !right) {
    return answerTypedLineRefusal(w, right.error());
  }
  Status st = restartPaneCore(normPaneID(pane));
  if (!st) return J(w, Json{{"error", st.error().message}, {"success", false}});
  J(w, Json{{"message", "Pane 软重启完成"}, {"success", true}});
}

void handleRelaunchAgent(ResponseWriter& w, Request& r, std::string_view pane) {
  if (auto right = requireRightToType(Typist::of(r), "relaunch-agent"); !right) {
    return answerTypedLineRefusal(w, right.error());
  }
  const std::string target = normPaneID(pane);
  const std::string type = paneAgentType(target);
  if (type.empty()) return httpErr(w, 400, kNoAgentType);
  const std::string ws = paneWorkspace(target);
  std::string command = "source .zanu/boot.sh";
  if (!ws.empty()) command = "cd " + shellQuote(toPosixPath(ws)) + " && " + command;
  // Typed into whatever runs in the pane; the running program is not stopped first.
  if (auto sent = typeLineIntoPane(Typist::of(r), "relaunch-agent", target, command, {{"workspace", ws}});
      !sent) {
    if (isTypedLineRefusal(sent.error())) return answerTypedLineRefusal(w, sent.error());
    return httpErr(w, 500, sent.error().message);
  }
  J(w, Json{{"agent", type}, {"command", command}, {"success", true}});
}

void handleUpdateAgentCLI(ResponseWriter& w, Request& r, std::string_view pane) {
  // The install replaces the program every pane of the type runs.
  if (refuseSharedReach(w, r)) return;
  // The install command and the hint are typed into a window of the pane's session.
  if (auto right = requireRightToType(Typist::of(r), "update-agent-cli"); !right) {
    return answerTypedLineRefusal(w, right.error());
  }
  const std::string target = normPaneID(pane);
  const std::string type = paneAgentType(target);
  if (type.empty()) return httpErr(w, 400, kNoAgentType);
  auto tools = selectedAgentConfigs();
  auto tool = tools.find(type);
  if (tool == tools.end() || tool->second.InstallCmd.empty()) {
    return httpErr(w, 400, "no install command for agent: " + type);
  }
  // Refused before anything is done in the pane: the hint is typed into its shell.
  const std::string rawHint = getString(parseJSONObject(r.body), "post_install_hint");
  if (auto admitted = checkTypedFields({{"post_install_hint", rawHint}}); !admitted) {
    return answerTypedLineRefusal(w, admitted.error());
  }
  const std::string hint = trimSpace(rawHint);

  const std::string session = paneSessionOf(target);
  std::string folder;
  if (auto row = loadPaneRow(target); row && *row) folder = (*row)->workspace;
  // A blank workspace is no folder at all; expanding never fails, so a stored value can
  // never end the process.
  if (isBlank(folder)) folder = statePaths().workersDir;
  folder = expandHome(folder);
  const std::string windowName = "update-" + type;

  std::string found;
  if (auto list = tmuxOnSession("list-windows", session, {"-F", "#{window_index} #{window_name}"})) {
    for (const std::string& line : splitString(*list, "\n")) {
      size_t blank = line.find(' ');
      if (blank != std::string::npos && line.substr(blank + 1) == windowName) {
        found = line.substr(0, blank);
        break;
      }
    }
  }

  std::string paneTarget;
  if (!found.empty()) {
    // The window of an earlier update: interrupt it, clear it, bring it forward.
    paneTarget = session + ":" + found + ".0";
    (void)tmuxOnPane("send-keys", paneTarget, {"C-c"});
    pause(milliseconds(150));
    (void)tmuxOnPane("send-keys", paneTarget, {"clear", "Enter"});
    if (auto window = windowTmuxTarget(session, found)) (void)runTmux("select-window", *window);
    pause(milliseconds(150));
  } else {
    auto made = tmuxOnSession("new-window", session,
                              {"-P", "-F", "#{session_name}:#{window_index}", "-c", folder, "-n", windowName});
    if (!made) return httpErr(w, 500, "new-window: " + made.error().message);
    pause(milliseconds(800));
    paneTarget = trimSpace(*made) + ".0";
  }

  std::string command = tool->second.InstallCmd;
  if (!hint.empty()) command += " && printf '\\n%s\\n' " + singleQuoteHint(hint);
  if (auto sent = typeLineIntoPane(Typist::of(r), "update-agent-cli", paneTarget, command,
                                   {{"post_install_hint", hint}});
      !sent) {
    if (isTypedLineRefusal(sent.error())) return answerTypedLineRefusal(w, sent.error());
    return httpErr(w, 500, "send-keys: " + sent.error().message);
  }
  J(w, Json{{"agent", type}, {"command", command}, {"success", true}});
}

void handleRestartAll(ResponseWriter& w, Request&) {
  auto panes = listActivePaneRows();
  if (!panes) return httpErr(w, 500, panes.error().message);
  Json results = nullptr;
  for (const PaneRow& p : *panes) {
    if (results.is_null()) results = Json::array();
    results.push_back(Json{{"pane_id", p.paneID}, {"success", true}});
  }
  J(w, Json{{"results", std::move(results)}, {"success", true}, {"total", panes->size()}});
}

}  // namespace zanu
