#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zanu {

// The variable's value when set (possibly empty), else nothing.
std::optional<std::string> getEnv(std::string_view name);
// The trimmed value when set and not blank, else `def`.
std::string envOr(std::string_view name, std::string_view def);
// $NAME and ${NAME} replaced by the environment's values (unset gives ""), as shells do.
std::string expandEnvVars(std::string_view s);

}  // namespace zanu
