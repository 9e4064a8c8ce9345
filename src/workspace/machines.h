#pragma once
// The machines other instances run on: one row's view, and the queue push to a peer instance.
#include <string_view>
#include "base/error.h"
#include "base/json.h"

namespace zanu {

// The copy of a machine map with "instance_key", "instance_id", "instance_label" and
// "runtime_kind" set from its other keys.
Json instanceView(const Json& m);

// The `machines` row with that id (decimal text, compared as a number) as a view that also
// carries "token"; an error when there is no such row or the read fails. Routes that reply
// with it remove "token" first.
Result<Json> findMachineByID(std::string_view id);

// Adds a pending row for pane on the peer at url through its "/api/workers/queue" route,
// presenting token as a bearer when it is not empty. A reply of 300 or more fails with its
// trimmed body.
Status remoteQueuePush(std::string_view url, std::string_view token, std::string_view pane,
                       std::string_view message, std::string_view type);

}  // namespace zanu
