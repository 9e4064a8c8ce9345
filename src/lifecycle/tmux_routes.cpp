#include "lifecycle/tmux_routes.h"

#include <climits>
#include <cmath>
#include <map>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/pane_ids.h"
#include "core/pane_row.h"
#include "core/pane_targets.h"
#include "core/state_paths.h"
#include "core/pane_reach.h"
#include "net/frame.h"
#include "panes/tmux_routes.h"
#include "platform/tmux.h"
#include "terminal/termd_routes.h"
#include "workspace/nodes.h"

namespace zanu {

namespace {

constexpr int kDefaultCaptureLines = 100;

int captureLines(const Json& body) {
  const Json* v = getMember(body, "lines");
  if (v == nullptr || !v->is_number()) return kDefaultCaptureLines;
  double n = v->get<double>();
  if (!(n > 0)) return kDefaultCaptureLines;
  return n >= INT_MAX ? INT_MAX : static_cast<int>(std::trunc(n));
}

void reply(ResponseWriter& w, const Result<std::string>& run) {
  if (!run) return httpErr(w, 500, run.error().message);
  J(w, Json{{"success", true}});
}

std::string stripShellSuffix(const std::string& session) {
  return session.ends_with("-sh") ? session.substr(0, session.size() - 3) : session;
}

}  // namespace

bool isValidSessionName(std::string_view session) {
  if (session.empty() || session.front() == '-') return false;
  for (unsigned char c : session) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':' || c == '.') return false;
  }
  return true;
}

void handleCapture(ResponseWriter& w, Request& r) {
  Json body = parseJSONObject(r.body);
  const Json* id = getMember(body, "pane_id");
  std::string target = id && id->is_string() ? normPaneID(id->get<std::string>()) : "";
  if (target.empty()) return J(w, Json{{"error", "pane_id required"}});
  if (refusePaneReach(w, r, target)) return;
  // Only the panes of this server: the tmux server may hold the user's own sessions too.
  auto pane = paneTmuxTarget(target);
  if (!pane) return httpErr(w, httpStatusFor(pane.error()), pane.error().message);
  const int lines = captureLines(body);
  const std::string session = shortPaneID(target);

  if (std::string url = nodeURL(target); !url.empty()) {
    auto remote = remoteCapture(url, nodeTokenFor(target, url), session, lines);
    if (remote) return J(w, Json{{"output", *remote}, {"pane_id", session}});
    logf("[tmux] remote capture of {} failed, reading it here: {}", quoteQ(session),
         remote.error().message);
  }
  // A failed capture is not reported: its output is then empty.
  TmuxRun run = runTmuxFull("capture-pane", *pane, {"-p", "-S", "-" + std::to_string(lines)});
  J(w, Json{{"output", run.out + "\n"}, {"pane_id", session}});
}

void handleWindows(ResponseWriter& w, Request& r) {
  const std::string& m = r.method;
  if (m != "GET" && m != "PUT" && m != "POST" && m != "PATCH" && m != "DELETE") {
    return httpErr(w, 405, "method not allowed");
  }
  if (m == "GET") {
    std::string session = r.query("session");
    if (session.empty()) return httpErr(w, 400, "session required");
    if (!isValidSessionName(session)) return httpErr(w, 400, "invalid session");
    if (refusePaneReach(w, r, session)) return;
    if (auto refused = paneSessionRefusal(session)) return httpErr(w, 400, *refused);
    // A listing changes nothing: a companion that the terminal has not made lists no windows.
    auto windows = listSessionWindows(session);
    return J(w, Json{{"windows", windows ? *windows : Json::array()}});
  }

  Json body = parseJSONObject(r.body);
  std::string session = getString(body, "session");
  std::string index = getString(body, "index");
  std::string name = getString(body, "name");
  if (m == "POST") {
    if (session.empty()) return httpErr(w, 400, "session required");
  } else if (m == "PATCH") {
    if (session.empty() || index.empty() || name.empty()) {
      return httpErr(w, 400, "session, index, name required");
    }
  } else if (session.empty() || index.empty()) {
    return httpErr(w, 400, "session, index required");
  }
  if (!isValidSessionName(session)) return httpErr(w, 400, "invalid session");
  if (refusePaneReach(w, r, session)) return;
  // tmux would run a "#(...)" in a name, or take a leading "-" as an option.
  if ((m == "POST" || m == "PATCH") && !name.empty()) {
    if (auto why = tmuxNameRefusal(name)) return httpErr(w, 400, "name " + *why);
  }
  if (m == "POST") {
    auto target = sessionTmuxTarget(session);
    if (!target) return httpErr(w, httpStatusFor(target.error()), target.error().message);
    // The new window starts in the pane's folder (the companion's pane for "-sh").
    const std::string dir = pathJoin({statePaths().workersDir, stripShellSuffix(session)});
    // own-place: the worker folder itself, the trusted root the server chose (only made, nothing written)
    (void)mkdirAll(dir, 0755);
    std::vector<std::string> rest = {"-c", dir};
    if (!name.empty()) {
      rest.push_back("-n");
      rest.push_back(name);
    }
    return reply(w, runTmux("new-window", *target, rest));
  }

  auto window = windowTmuxTarget(session, index);
  if (!window) return httpErr(w, httpStatusFor(window.error()), window.error().message);
  if (m == "PUT") return reply(w, runTmux("select-window", *window));
  if (m == "PATCH") return reply(w, runTmux("rename-window", *window, {"--", name}));
  reply(w, runTmux("kill-window", *window));
}

void handleTermdStatus(ResponseWriter& w, Request& r) {
  constexpr std::string_view kPrefix = "/api/tmux/termd/status/";
  std::string_view rest = r.path;
  if (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
  const std::string target = normPaneID(rest);
  if (refusePaneReach(w, r, target)) return;
  auto row = loadPaneRow(target);
  if (!row) return httpErr(w, httpStatusFor(row.error()), row.error().message);
  if (!*row) return httpErr(w, 404, "pane_id not found");
  J(w, Json{{"pane_id", target},
            {"port", (*row)->termdPort},
            {"status", termdActiveCount(target) >= 1 ? "running" : "stopped"}});
}

void handleClear(ResponseWriter& w, Request&) {
  auto panes = listActivePaneRows();
  if (!panes) return httpErr(w, 500, panes.error().message);

  // Each machine once, in table order, with its own token when one of its panes names it.
  std::vector<std::string> urls;
  std::map<std::string, std::string> tokens;
  for (const PaneRow& p : *panes) {
    if (trimSpace(p.nodeURL).empty()) continue;  // this machine: its tmux server stays
    if (!tokens.contains(p.nodeURL)) {
      urls.push_back(p.nodeURL);
      tokens[p.nodeURL] = "";
    }
    if (tokens[p.nodeURL].empty()) tokens[p.nodeURL] = nodeTokenFor(p.paneID, p.nodeURL);
  }

  Json results = Json::array();
  bool allCleared = true;
  for (const std::string& url : urls) {
    NodeExecResult run = nodeExec(url, "tmux kill-server", tokens[url]);
    Json entry = {{"node_url", url}, {"success", !run.err}};
    if (run.err) {
      allCleared = false;
      entry["error"] = run.err->message;
      logf("[tmux] clear on {} failed: {}", quoteQ(url), run.err->message);
    }
    results.push_back(sortedKeys(entry));
  }
  std::string message = urls.empty()  ? "No remote sessions to clear"
                        : allCleared ? "All sessions cleared"
                                     : "Some sessions were not cleared";
  J(w, Json{{"message", message}, {"results", std::move(results)}, {"success", allCleared}});
}

}  // namespace zanu
