#include "hub/poll_source.h"

#include "base/guarded.h"
#include "core/pane_reach.h"

namespace zanu {

namespace {
Guarded<PollDataBuilder> g_builder;
}  // namespace

void setPollDataBuilder(PollDataBuilder builder) { g_builder.set(std::move(builder)); }

Json pollDataFor(std::string_view id) {
  PollDataBuilder builder = g_builder.get();
  return builder ? builder(id) : Json();
}

Json pollDataSeenBy(Json data, const std::optional<std::string>& heldPane) {
  if (!heldPane || !data.is_object()) return data;
  auto statuses = data.find("statuses");
  if (statuses == data.end() || !statuses->is_object()) return data;
  Json kept = Json::object();
  for (auto& [pane, metrics] : statuses->items()) {
    if (heldPaneReaches(heldPane, pane)) kept[pane] = std::move(metrics);
  }
  *statuses = std::move(kept);
  return data;
}

}  // namespace zanu
