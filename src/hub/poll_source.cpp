#include "hub/poll_source.h"

#include <mutex>

namespace zanu {

namespace {
std::mutex g_mu;
PollDataBuilder g_builder;
}  // namespace

void setPollDataBuilder(PollDataBuilder builder) {
  std::lock_guard lock(g_mu);
  g_builder = std::move(builder);
}

Json pollDataFor(std::string_view id) {
  PollDataBuilder builder;
  {
    std::lock_guard lock(g_mu);
    builder = g_builder;
  }
  return builder ? builder(id) : Json();
}

}  // namespace zanu
