#pragma once
// Collapsed history records per pane, kept while the gateway's snapshot files stay the same
// (their update times, statuses, turn, request counts, conversation and model form the key).
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "gateway/history_records.h"
#include "history/snapshot_records.h"

namespace zanu {

// Panes whose records (and, beside them, whose view text) are kept: those looked at lately.
// Past the bound the pane looked at longest ago is let go; its next view builds them again.
inline constexpr size_t kHistoryCachePanes = 128;

std::string agentInspectorHistoryCacheKey(std::string_view pane, const aiGatewayCurrentSnapshot& current,
                                          const aiGatewayReplySnapshot& reply);
// (records, hit); the records are the caller's own copy.
std::pair<std::vector<aiGatewayMessageRecord>, bool> agentInspectorGetCachedHistory(std::string_view pane,
                                                                                    std::string_view key);
void agentInspectorStoreCachedHistory(std::string_view pane, std::string_view key,
                                      const std::vector<aiGatewayMessageRecord>& records);
// The collapsed records of the two snapshots, from the cache or rebuilt (outside the lock) and stored.
std::vector<aiGatewayMessageRecord> agentInspectorSnapshotHistoryData(std::string_view pane,
                                                                      const aiGatewayCurrentSnapshot& current,
                                                                      const aiGatewayReplySnapshot& reply);
// The same records shared and immutable, for callers that only read them (no copy on a hit).
std::shared_ptr<const std::vector<aiGatewayMessageRecord>> agentInspectorSnapshotHistoryShared(
    std::string_view pane, const aiGatewayCurrentSnapshot& current, const aiGatewayReplySnapshot& reply);
// The history view's list of chat turns as JSON text, kept per pane beside the records: under the
// records' key and the key of the turns' context (the live question, status, credit and models),
// so a kept text is exactly what building the turns again would write.
std::shared_ptr<const std::string> agentInspectorHistoryViewText(std::string_view pane,
                                                                 const aiGatewayCurrentSnapshot& current,
                                                                 const aiGatewayReplySnapshot& reply);
// Tests and benchmarks: panes held (records or view text, whichever more), how many record
// rebuilds and view writes ran, and a reset.
size_t agentInspectorHistoryCacheSize();
size_t agentInspectorHistoryRebuilds();
size_t agentInspectorHistoryViewWrites();
void agentInspectorClearHistoryCache();

}  // namespace zanu
