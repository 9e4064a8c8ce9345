#pragma once
// How the event hub gets a pane's poll data without including the subsystems it reports on:
// src/app hands it the builder at start-up.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include "base/json.h"

namespace zanu {

using PollDataBuilder = std::function<Json(std::string_view id)>;

void setPollDataBuilder(PollDataBuilder builder);
// The poll data of a pane or master agent id; null before a builder is set.
Json pollDataFor(std::string_view id);
// The poll data as a holder held to heldPane (none: every pane) may see it: the reply metrics
// of the panes it may not reach are left out.
Json pollDataSeenBy(Json data, const std::optional<std::string>& heldPane);

}  // namespace zanu
