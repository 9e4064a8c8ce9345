#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zanu {

// The variable's value when set (possibly empty), else nothing.
std::optional<std::string> getEnv(std::string_view name);
// Changes the process environment under the lock that getEnv and the environment copies
// handed to children take, so a concurrent reader never sees a half-rewritten table.
void setEnv(std::string_view name, std::string_view value);
void unsetEnv(std::string_view name);
// Sets a variable the server keeps to itself: no child process started through runProcess
// (tmux and its panes included) inherits it. The secrets the server reads from its own
// environment (ZANU_API_TOKEN, ZANU_API_KEY, provider keys) are private from the start.
void setPrivateEnv(std::string_view name, std::string_view value);
// Whether the name was set through setPrivateEnv (read under the environment lock).
bool isPrivateEnv(std::string_view name);
// The same, only inside withEnvReadLock's function (the lock is already held).
bool isPrivateEnvLocked(std::string_view name);
// Calls fn while no setEnv/unsetEnv can run (fn may read `environ`).
void withEnvReadLock(const std::function<void()>& fn);
// The trimmed value when set and not blank, else `def`.
std::string envOr(std::string_view name, std::string_view def);
// $NAME and ${NAME} replaced by the environment's values (unset gives ""), as shells do.
std::string expandEnvVars(std::string_view s);

}  // namespace zanu
