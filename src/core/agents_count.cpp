#include "core/agents_count.h"

#include <mutex>

namespace zanu {

namespace {
std::mutex g_mu;
std::function<int64_t()> g_counter;
}  // namespace

void setAgentsCounter(std::function<int64_t()> counter) {
  std::lock_guard lock(g_mu);
  g_counter = std::move(counter);
}

int64_t agentsCount() {
  std::function<int64_t()> c;
  {
    std::lock_guard lock(g_mu);
    c = g_counter;
  }
  if (!c) return -1;
  return c();
}

}  // namespace zanu
