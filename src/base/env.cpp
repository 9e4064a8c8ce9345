#include "base/env.h"

#include <cstdlib>

#include "base/strings.h"

namespace zanu {

std::optional<std::string> getEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string envOr(std::string_view name, std::string_view def) {
  auto v = getEnv(name);
  std::string s = v ? trimSpace(*v) : std::string();
  return s.empty() ? std::string(def) : s;
}

}  // namespace zanu
