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

}  // namespace

std::optional<std::string> paneSessionRefusal(std::string_view session) {
  std::string_view pane = session;
  if (pane.ends_with("-sh")) pane.remove_suffix(3);
  if (!paneSessionForm(pane)) return "not a pane of this server: " + quoteQ(session);
  auto row = loadPaneRow(normPaneID(pane));
  if (!row) return "pane lookup failed: " + row.error().message;
  if (!*row) return "not a pane of this server: " + quoteQ(session);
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

}  // namespace zanu
