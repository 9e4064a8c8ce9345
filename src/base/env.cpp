#include "base/env.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/strings.h"

namespace zanu {

namespace {
std::shared_mutex& envMutex() {
  static std::shared_mutex m;
  return m;
}
// Guarded by envMutex. Secrets the server may find in its own environment start private:
// the master token and keys are the server's, and a pane gets only its own token (from its
// run file), never these through tmux or any other child.
std::set<std::string, std::less<>>& privateNames() {
  static std::set<std::string, std::less<>> names{
      "ZANU_API_TOKEN",    "ZANU_API_KEY",      "ZANU_PROXY_PASSWORD", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
      "OPENAI_API_KEY",    "GEMINI_API_KEY",    "GOOGLE_API_KEY",      "DEEPSEEK_API_KEY",  "OPENROUTER_API_KEY",
  };
  return names;
}
}  // namespace

void setPrivateEnv(std::string_view name, std::string_view value) {
  std::unique_lock lock(envMutex());
  privateNames().emplace(name);
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

bool isPrivateEnv(std::string_view name) {
  std::shared_lock lock(envMutex());
  return privateNames().contains(name);
}

bool isPrivateEnvLocked(std::string_view name) { return privateNames().contains(name); }

void setEnv(std::string_view name, std::string_view value) {
  std::unique_lock lock(envMutex());
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unsetEnv(std::string_view name) {
  std::unique_lock lock(envMutex());
  ::unsetenv(std::string(name).c_str());
}

void withEnvReadLock(const std::function<void()>& fn) {
  std::shared_lock lock(envMutex());
  fn();
}

std::optional<std::string> getEnv(std::string_view name) {
  std::shared_lock lock(envMutex());
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string envOr(std::string_view name, std::string_view def) {
  auto v = getEnv(name);
  std::string s = v ? trimSpace(*v) : std::string();
  return s.empty() ? std::string(def) : s;
}

namespace {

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
      if (auto v = getEnv(name)) out += *v;
    }
    i += 1 + width;
  }
  return out;
}

}  // namespace zanu
