#pragma once
// How the event hub gets a pane's poll data without including the subsystems it reports on:
// src/app hands it the builder at start-up.
#include <functional>
#include <string_view>
#include "base/json.h"

namespace zanu {

using PollDataBuilder = std::function<Json(std::string_view id)>;

void setPollDataBuilder(PollDataBuilder builder);
// The poll data of a pane or master agent id; null before a builder is set.
Json pollDataFor(std::string_view id);

}  // namespace zanu
