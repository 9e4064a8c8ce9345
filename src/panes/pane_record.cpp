#include "panes/pane_record.h"

#include <cstdlib>
#include <map>
#include <SQLiteCpp/SQLiteCpp.h>

#include "agent/workspace_paths.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/db.h"
#include "net/frame.h"

namespace zanu {

std::string paneSessionName(int64_t n) { return "w-" + std::to_string(n); }

std::string paneTargetFor(int64_t n) { return paneSessionName(n) + ":main.0"; }

std::string paneSessionOf(std::string_view id) {
  return std::string(id.substr(0, id.find(':')));
}

std::string shellCompanionSession(std::string_view session) {
  return std::string(session) + "-sh";
}

std::string normalizeAgentType(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kAliases = {
      {"zanu", "zanu"},
      {"secretary", "zanu"},
      {"dispatcher", "zanu"},
      {"zanu-claude", "zanu-claude"},
      {"claude", "claude"},
      {"claude code", "claude"},
      {"claude-code", "claude"},
      {"codex", "codex"},
      {"openai", "codex"},
      {"gemini", "gemini"},
      {"gemini cli", "gemini"},
      {"gemini-cli", "gemini"},
      {"hermes", "hermes"},
      {"hermes agent", "hermes"},
      {"hermes-agent", "hermes"},
      {"cursor", "cursor"},
      {"cursor agent", "cursor"},
      {"cursor-agent", "cursor"},
      {"copilot", "copilot"},
      {"ghcopilot", "copilot"},
      {"github copilot", "copilot"},
      {"github-copilot", "copilot"},
      {"opencode", "opencode"},
      {"open code", "opencode"},
      {"open-code", "opencode"},
      {"openclaw", "openclaw"},
      {"opencraw", "openclaw"},
      {"kiro-cli", "kiro-cli"},
      {"kiro", "kiro-cli"},
      {"kiro-cli chat", "kiro-cli"},
  };
  std::string key = toLowerASCII(trimSpace(name));
  auto it = kAliases.find(key);
  return it == kAliases.end() ? std::string() : it->second;
}

namespace {

// One text column of the pane's row; nullopt without a row, a NULL or a read error.
std::optional<std::string> readPaneColumn(const std::string& target, const char* sql) {
  DB* d = db();
  if (d == nullptr) return std::nullopt;
  std::optional<std::string> value;
  Status st = d->withConn([&](SQLite::Database& conn) {
    SQLite::Statement q(conn, sql);
    q.bind(1, target);
    if (q.executeStep() && !q.getColumn(0).isNull()) value = q.getColumn(0).getString();
  });
  if (!st) return std::nullopt;
  return value;
}

bool isNameByte(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSpecialVarByte(char c) {
  return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' ||
         (c >= '0' && c <= '9');
}

// The variable name after a "$" and the bytes it spans; an empty name with a width > 0 is
// bad syntax ("${", "${}") whose bytes are dropped.
std::pair<std::string_view, size_t> shellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && isSpecialVarByte(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};
  }
  if (isSpecialVarByte(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && isNameByte(s[i])) ++i;
  return {s.substr(0, i), i};
}

}  // namespace

std::string expandEnvVars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    auto [name, width] = shellName(s.substr(i + 1));
    if (name.empty() && width == 0) {
      out.push_back('$');  // "$" not followed by a name stays
    } else if (!name.empty()) {
      const char* v = std::getenv(std::string(name).c_str());
      if (v != nullptr) out += v;
    }
    i += 1 + width;
  }
  return out;
}

std::string storedPaneAgentType(std::string_view pane) {
  std::string target = normPaneID(trimSpace(pane));
  if (target.empty()) return "";
  auto v = readPaneColumn(target, "SELECT agent_type FROM agent_config WHERE pane_id=?");
  return v ? trimSpace(*v) : std::string();
}

std::string paneAgentType(std::string_view pane) { return normalizeAgentType(storedPaneAgentType(pane)); }

std::string paneWorkspace(std::string_view pane) {
  std::string trimmed = trimSpace(pane);
  if (trimmed.empty()) return "";
  std::string target = normPaneID(trimmed);
  auto stored = readPaneColumn(target, "SELECT workspace FROM agent_config WHERE pane_id=?");
  if (!stored || stored->empty()) return "";
  std::string ws = *stored;
  // Only a leading "~" names the home folder; a "~" inside a path is an ordinary character.
  if (ws == "~" || ws.starts_with("~/")) ws = homeDir() + ws.substr(1);
  ws = expandEnvVars(ws);
  return normalizeLegacyWorkspacePath(ws);
}

const std::set<std::string, std::less<>>& paneUpdatableKeys() {
  static const std::set<std::string, std::less<>> kKeys = {
      "title",          "agent_duty",        "config",           "common_prompt",
      "termd_preview",  "default_model",     "trust_level",      "tg_token",
      "tg_chat_id",     "tg_enable",         "active",           "allow_all_actions",
      "reply_in_chinese", "use_custom_gateway", "use_mitm",      "use_proxy",
      "runtime_ai",     "private_mode",      "allowed_users",    "preview",
      "agent_type",
  };
  return kKeys;
}

std::string tmuxHomeJoin(const std::vector<std::string>& parts) {
  std::vector<std::string> kept;
  for (const auto& p : parts) {
    std::string t = trimChars(p, "/");
    if (!t.empty()) kept.push_back(std::move(t));
  }
  if (kept.empty()) return "\"$HOME\"";
  return "\"$HOME/" + joinStrings(kept, "/") + "\"";
}

std::string checkAgentCommandLine(std::string_view command, std::string_view label) {
  return "__zanu_check_command " + shellQuote(command) + " " + shellQuote(label) + " || return";
}

std::string runtimeAPIBasePort() {
  const char* v = std::getenv("PORT");
  std::string port = v ? trimSpace(v) : std::string();
  return port.empty() ? "8008" : port;
}

}  // namespace zanu
