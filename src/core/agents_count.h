#pragma once
#include <cstdint>
#include <functional>

namespace zanu {

// The health route's "agents_count": the number of agent bindings, -1 when they cannot be
// listed. The bindings live in the agent module, which installs the counter at start-up.
void setAgentsCounter(std::function<int64_t()> counter);
int64_t agentsCount();

}  // namespace zanu
