#include "core/pane_ids.h"

namespace zanu {

std::string normPaneID(std::string_view id) {
  if (id.empty() || id.find(':') != std::string_view::npos) return std::string(id);
  return std::string(id) + ":main.0";
}

std::string shortPaneID(std::string_view id) {
  std::string out(id);
  if (auto pos = out.find(":main.0"); pos != std::string::npos) out.erase(pos, 7);
  return out;
}

std::string paneSessionName(int64_t n) { return "w-" + std::to_string(n); }

std::string paneTargetFor(int64_t n) { return paneSessionName(n) + ":main.0"; }

std::string paneSessionOf(std::string_view id) {
  return std::string(id.substr(0, id.find(':')));
}

std::string shellCompanionSession(std::string_view session) {
  return std::string(session) + "-sh";
}

}  // namespace zanu
