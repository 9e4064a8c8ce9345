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
// Tests and benchmarks: entries held, and how many rebuilds ran.
size_t agentInspectorHistoryCacheSize();
size_t agentInspectorHistoryRebuilds();

}  // namespace zanu
