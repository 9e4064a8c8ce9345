#include "core/pane_ids.h"

#include <algorithm>
#include "base/strings.h"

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

bool validPaneIDInput(std::string_view id) {
  if (id.starts_with(':')) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7f || c == '*' || c == '?' || c == '[') return false;
    // U+0080..U+009F, the C1 controls, as UTF-8.
    if (c == 0xc2 && i + 1 < id.size()) {
      auto next = static_cast<unsigned char>(id[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

bool isPaneTarget(std::string_view id) {
  constexpr std::string_view kSuffix = ":main.0";
  if (!id.starts_with("w-") || !id.ends_with(kSuffix)) return false;
  std::string_view digits = id.substr(2, id.size() - 2 - kSuffix.size());
  if (digits.empty() || digits.size() > 18) return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validAgentFolderID(std::string_view agent) {
  if (isBlank(agent) || agent == "." || agent == "..") return false;
  for (unsigned char c : agent)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace zanu
