#pragma once
// Delivery of a pane's waiting `agent_queue` rows: forwarded to another machine, handed to the
// built-in agent, typed as tmux keys, or submitted as a prompt through the pane's send worker.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include "base/error.h"

namespace zanu {

// Between two deliveries of one dispatch.
inline constexpr std::chrono::milliseconds kDispatchPause{200};

// How a dispatch waits between deliveries (a sleep); tests install one that also records.
// An empty function restores the sleep.
using DispatchPause = std::function<void(std::chrono::milliseconds)>;
void setDispatchPause(DispatchPause pause);

// Delivers the rows of pane (target form) that are "pending" or "queued", highest priority
// first, then by id, and marks each delivered row "sent". Dispatches of one pane run one after
// another, each reading the rows when its turn comes, so a row is delivered once. Blocks until
// done; callers run it in a task of their own.
void dispatchQueue(std::string_view pane);

// Hands one row to the instance on machine machineID through its queue route (the pane without
// ":main.0"); the machine's token goes only to that machine's own url.
Status forwardQueueToMachine(int64_t machineID, std::string_view pane, std::string_view message,
                             std::string_view type);

}  // namespace zanu
