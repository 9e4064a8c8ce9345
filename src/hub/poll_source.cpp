#include "hub/poll_source.h"

#include "base/guarded.h"

namespace zanu {

namespace {
Guarded<PollDataBuilder> g_builder;
}  // namespace

void setPollDataBuilder(PollDataBuilder builder) { g_builder.set(std::move(builder)); }

Json pollDataFor(std::string_view id) {
  PollDataBuilder builder = g_builder.get();
  return builder ? builder(id) : Json();
}

}  // namespace zanu
