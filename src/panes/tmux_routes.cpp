#include "panes/tmux_routes.h"

#include <map>

#include <fmt/format.h>

#include "base/strings.h"
#include "core/pane_ids.h"
#include "core/pane_reach.h"
#include "core/pane_targets.h"
#include "net/frame.h"
#include "platform/tmux.h"

namespace zanu {

namespace {

constexpr const char* kWindowLineFormat = "#{window_index}|#{window_name}|#{window_active}";

std::vector<std::string> nonEmptyLines(std::string_view out) {
  std::vector<std::string> lines;
  for (std::string& l : splitString(trimSpace(out), "\n")) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) lines.push_back(std::move(l));
  }
  return lines;
}

size_t paneCount(const TmuxTarget& window) {
  return nonEmptyLines(runTmuxFull("list-panes", window, {}).out).size();
}

// The windows of every session, by session, in one run that names no target: the listings
// show the user's own sessions too, and a target may name only this server's.
std::map<std::string, std::string> windowLinesBySession(const std::string& format) {
  std::map<std::string, std::string> out;
  auto all = runTmux({"list-windows", "-a", "-F", "#{session_name}:" + format});
  if (!all) return out;
  for (const std::string& line : nonEmptyLines(*all)) {
    // A session name never holds ":" (tmux replaces it).
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string& lines = out[line.substr(0, colon)];
    if (!lines.empty()) lines += "\n";
    lines += line.substr(colon + 1);
  }
  return out;
}

}  // namespace

Json parseWindowLines(std::string_view out) {
  Json windows = Json::array();
  for (const std::string& line : nonEmptyLines(out)) {
    size_t a = line.find('|');
    if (a == std::string::npos) continue;
    size_t b = line.find('|', a + 1);
    if (b == std::string::npos) continue;
    windows.push_back(Json{{"active", line.substr(b + 1) == "1"},
                           {"index", line.substr(0, a)},
                           {"name", line.substr(a + 1, b - a - 1)}});
  }
  return windows;
}

std::optional<Json> listSessionWindows(const std::string& session) {
  auto out = tmuxOnSession("list-windows", session, {"-F", kWindowLineFormat});
  if (!out) return std::nullopt;
  return parseWindowLines(*out);
}

void handleTree(ResponseWriter& w, Request& r) {
  auto sessions = runTmux({"list-sessions", "-F", "#{session_name}"});
  if (!sessions) return J(w, Json{{"tree", Json::array()}});
  const auto bySession = windowLinesBySession(kWindowLineFormat);
  Json tree = Json::array();
  for (const std::string& s : nonEmptyLines(*sessions)) {
    if (!callerMayReachPane(r, s)) continue;
    Json windows = nullptr;
    if (auto it = bySession.find(s); it != bySession.end()) {
      windows = Json::array();
      for (Json win : parseWindowLines(it->second)) {
        win["pane"] = s + ":" + win["name"].get<std::string>() + ".0";
        windows.push_back(std::move(win));
      }
    }
    tree.push_back(Json{{"session", s}, {"windows", std::move(windows)}});
  }
  J(w, Json{{"tree", std::move(tree)}});
}

void handleStatus(ResponseWriter& w, Request&) { J(w, Json::object()); }

void handleMouseToggle(ResponseWriter& w, Request& r) {
  const std::string mode = r.path.ends_with("/off") ? "off" : "on";
  (void)runTmux({"set", "-g", "mouse", mode});
  // The mode is global; the pane is only echoed back.
  const std::string pane = r.query("pane_id");
  J(w, Json{{"message", fmt::format("Mouse mode turned {} for pane {}", mode, pane)},
            {"mouse_mode", mode},
            {"pane_id", pane},
            {"success", true}});
}

void handleMouseStatus(ResponseWriter& w, Request&) {
  TmuxRun run = runTmuxFull({"show-options", "-g", "mouse"});
  std::string mode = run.ok() && containsStr(run.out, "on") ? "on" : "off";
  J(w, Json{{"mouse_mode", mode}, {"success", true}});
}

void handleTmuxList(ResponseWriter& w, Request& r) {
  auto sessions = runTmux({"list-sessions", "-F", "#{session_name}"});
  if (!sessions) {
    return J(w, Json{{"output", "没有运行中的 session"}, {"success", true}});
  }
  std::vector<std::string> sessionLines;
  for (std::string& s : splitString(trimSpace(*sessions), "\n")) {
    if (callerMayReachPane(r, s)) sessionLines.push_back(std::move(s));
  }
  const auto bySession = windowLinesBySession("#{window_index} #{window_name}");
  std::vector<std::string> out;
  for (size_t i = 0; i < sessionLines.size(); ++i) {
    const std::string& s = sessionLines[i];
    if (s.empty()) continue;
    const bool lastSession = i + 1 == sessionLines.size();
    out.push_back((lastSession ? "└── " : "├── ") + s);
    auto windows = bySession.find(s);
    if (windows == bySession.end()) continue;
    const std::string indent = lastSession ? "    " : "│   ";
    std::vector<std::string> windowLines = splitString(trimSpace(windows->second), "\n");
    for (size_t j = 0; j < windowLines.size(); ++j) {
      const std::string& line = windowLines[j];
      size_t blank = line.find(' ');
      if (blank == std::string::npos) continue;
      const bool lastWindow = j + 1 == windowLines.size();
      out.push_back(indent + (lastWindow ? "└── " : "├── ") + line.substr(0, blank) + " " +
                    line.substr(blank + 1));
    }
  }
  J(w, Json{{"output", joinStrings(out, "\n")}, {"success", true}});
}

void handleSplitPane(ResponseWriter& w, Request& r, std::string_view pane) {
  auto window = windowTmuxTarget(paneSessionOf(normPaneID(pane)), "main");
  if (!window) return httpErr(w, httpStatusFor(window.error()), window.error().message);
  const std::string direction = r.query("direction") == "h" ? "h" : "v";
  if (paneCount(*window) >= 2) {
    return J(w, Json{{"error", "Already split"}, {"success", false}});
  }
  (void)runTmux("split-window", *window, {"-" + direction});
  J(w, Json{{"message", "Split " + direction}, {"success", true}});
}

void handleUnsplitPane(ResponseWriter& w, Request&, std::string_view pane) {
  const std::string session = paneSessionOf(normPaneID(pane));
  auto window = windowTmuxTarget(session, "main");
  if (!window) return httpErr(w, httpStatusFor(window.error()), window.error().message);
  if (paneCount(*window) <= 1) {
    return J(w, Json{{"error", "No split to close"}, {"success", false}});
  }
  (void)tmuxOnPane("kill-pane", session + ":main.1");
  J(w, Json{{"message", "Split closed"}, {"success", true}});
}

}  // namespace zanu
