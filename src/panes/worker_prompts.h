#pragma once
// Worker panes' prompts and the end of their replies: both end in log lines only.
#include <string>
#include <string_view>
#include <vector>
#include "base/error.h"

namespace zanu {

// The role of the pane's agent_config row, trimmed and lower-cased; "" without a row.
std::string paneRole(std::string_view pane);
// Role "worker", or a short id beginning with "w-2".
bool isWorkerPane(std::string_view pane);
// Every non-blank text except a "[..." notice that ends with "work done".
bool shouldTrackWorkerPrompt(std::string_view text);
// Called after a delivery to the pane was submitted: logs the worker's pending prompt with
// the next process-wide sequence number.
void markWorkerPromptSubmitted(std::string_view pane, std::string_view text);
// Pane ids of the worker's active masters, in the store's order.
Result<std::vector<std::string>> listActiveMasterPanesForWorker(std::string_view worker);
// Called when a recorded reply of an agent ends; the push to masters is suppressed.
void notifyWorkerReplyFinished(std::string_view pane, std::string_view status);

}  // namespace zanu
