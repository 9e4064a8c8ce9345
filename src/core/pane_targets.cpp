#include "core/pane_targets.h"

#include <algorithm>

#include "base/strings.h"
#include "core/pane_ids.h"
#include "core/pane_row.h"

namespace zanu {

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "w-" and a number: the session of a pane of this server.
bool paneSessionForm(std::string_view s) { return s.starts_with("w-") && allDigits(s.substr(2)) && s.size() <= 20; }

// A window by its name or index: a letter, digit or "_" first, then those and "-".
bool plainWindow(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  return word(s.front()) && std::all_of(s.begin(), s.end(), [&](char c) { return word(c) || c == '-'; });
}

// The refusal of a session, with the kind of error it is.
std::optional<Error> sessionError(std::string_view session) {
  std::string_view pane = session;
  if (pane.ends_with("-sh")) pane.remove_suffix(3);
  if (!paneSessionForm(pane)) return Error("not a pane of this server: " + quoteQ(session), ErrorKind::BadRequest);
  auto row = loadPaneRow(normPaneID(pane));
  if (!row) return Error("pane lookup failed: " + row.error().message, row.error().kind);
  if (!*row) return Error("not a pane of this server: " + quoteQ(session), ErrorKind::BadRequest);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> paneSessionRefusal(std::string_view session) {
  if (auto e = sessionError(session)) return e->message;
  return std::nullopt;
}

std::optional<std::string> paneTargetRefusal(std::string_view target) {
  const size_t colon = target.find(':');
  if (colon == std::string_view::npos) return "not a pane of this server: " + quoteQ(target);
  std::string_view rest = target.substr(colon + 1);
  std::string_view window = rest.substr(0, rest.find('.'));
  const bool paneOK = window.size() == rest.size() || allDigits(rest.substr(window.size() + 1));
  if (!plainWindow(window) || !paneOK) return "not a pane of this server: " + quoteQ(target);
  return paneSessionRefusal(target.substr(0, colon));
}

Result<TmuxTarget> TmuxTargetIssuer::pane(std::string_view id) {
  const std::string target = normPaneID(trimSpace(id));
  const size_t colon = target.find(':');
  if (colon == std::string::npos) return fail("not a pane of this server: " + quoteQ(id), ErrorKind::BadRequest);
  const std::string session = target.substr(0, colon);
  const std::string rest = target.substr(colon + 1);
  const size_t dot = rest.find('.');
  const std::string window = rest.substr(0, dot);
  const std::string paneNo = dot == std::string::npos ? "" : rest.substr(dot + 1);
  if (!plainWindow(window) || (dot != std::string::npos && !allDigits(paneNo))) {
    return fail("not a pane of this server: " + quoteQ(id), ErrorKind::BadRequest);
  }
  if (auto e = sessionError(session)) return std::unexpected(*e);
  return TmuxTarget(session, window, paneNo);
}

Result<TmuxTarget> TmuxTargetIssuer::session(std::string_view session) {
  if (auto e = sessionError(session)) return std::unexpected(*e);
  return TmuxTarget(std::string(session), {}, {});
}

Result<TmuxTarget> TmuxTargetIssuer::window(std::string_view session, std::string_view window) {
  if (!plainWindow(window)) return fail("not a window of this server: " + quoteQ(window), ErrorKind::BadRequest);
  if (auto e = sessionError(session)) return std::unexpected(*e);
  return TmuxTarget(std::string(session), window, {});
}

TmuxRun tmuxOnPaneFull(std::string_view command, std::string_view paneID, const std::vector<std::string>& rest,
                       std::chrono::milliseconds timeout) {
  auto target = paneTmuxTarget(paneID);
  if (!target) {
    TmuxRun run;
    run.err = target.error();
    return run;
  }
  return runTmuxFull(command, *target, rest, timeout);
}

Result<std::string> tmuxOnPane(std::string_view command, std::string_view paneID, const std::vector<std::string>& rest,
                               std::chrono::milliseconds timeout) {
  auto target = paneTmuxTarget(paneID);
  if (!target) return std::unexpected(target.error());
  return runTmux(command, *target, rest, timeout);
}

Result<std::string> tmuxOnSession(std::string_view command, std::string_view session,
                                  const std::vector<std::string>& rest, std::chrono::milliseconds timeout) {
  auto target = sessionTmuxTarget(session);
  if (!target) return std::unexpected(target.error());
  return runTmux(command, *target, rest, timeout);
}

}  // namespace zanu
