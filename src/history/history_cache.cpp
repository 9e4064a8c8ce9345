#include "history/history_cache.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/strings.h"
#include "base/timeutil.h"
#include "history/chat_turns.h"
#include "history/turn_usage.h"

namespace zanu {

namespace {

// Records are stored immutable and shared; a reader copies them outside the lock.
// Each entry notes when it was last used (a count shared by the whole cache), so that past the
// bound the entry of the pane looked at longest ago goes.
struct agentInspectorHistoryCacheEntry {
  std::string key;
  std::shared_ptr<const std::vector<aiGatewayMessageRecord>> records;
  TimePoint cachedAt;
  std::shared_ptr<std::atomic<uint64_t>> used = std::make_shared<std::atomic<uint64_t>>(0);
};

struct agentInspectorHistoryViewEntry {
  std::string key;
  std::shared_ptr<const std::string> text;
  std::shared_ptr<std::atomic<uint64_t>> used = std::make_shared<std::atomic<uint64_t>>(0);
};

struct HistoryCache {
  std::shared_mutex mu;
  std::map<std::string, agentInspectorHistoryCacheEntry, std::less<>> byPane;
  std::map<std::string, agentInspectorHistoryViewEntry, std::less<>> viewByPane;
  std::atomic<uint64_t> uses{0};
  std::atomic<size_t> rebuilds{0};
  std::atomic<size_t> viewWrites{0};
};

HistoryCache& historyCache() {
  static auto* c = new HistoryCache;  // never destroyed: views may be served during exit
  return *c;
}

// Makes room for one more pane's entry: past the bound, the entry used longest ago goes (to be
// freed after the lock, into dropped).
template <typename Map, typename Dropped>
void roomForLocked(Map& byPane, std::string_view pane, Dropped& dropped) {
  if (byPane.size() < kHistoryCachePanes || byPane.contains(pane)) return;
  auto oldest = byPane.begin();
  for (auto it = byPane.begin(); it != byPane.end(); ++it) {
    if (it->second.used->load() < oldest->second.used->load()) oldest = it;
  }
  dropped = std::move(oldest->second);
  byPane.erase(oldest);
}

void storeShared(std::string_view pane, std::string_view key,
                 std::shared_ptr<const std::vector<aiGatewayMessageRecord>> copy) {
  auto& c = historyCache();
  agentInspectorHistoryCacheEntry entry{std::string(key), std::move(copy), nowTime()};
  entry.used->store(++c.uses);
  agentInspectorHistoryCacheEntry dropped;
  std::unique_lock lock(c.mu);
  roomForLocked(c.byPane, pane, dropped);
  std::swap(c.byPane[std::string(pane)], entry);  // the entry replaced is freed after the lock
}

std::shared_ptr<const std::vector<aiGatewayMessageRecord>> findShared(std::string_view pane, std::string_view key) {
  auto& c = historyCache();
  std::shared_lock lock(c.mu);
  auto it = c.byPane.find(pane);
  if (it == c.byPane.end() || it->second.key != key) return nullptr;
  it->second.used->store(++c.uses);
  return it->second.records;
}

std::shared_ptr<const std::string> findView(std::string_view pane, std::string_view key) {
  auto& c = historyCache();
  std::shared_lock lock(c.mu);
  auto it = c.viewByPane.find(pane);
  if (it == c.viewByPane.end() || it->second.key != key) return nullptr;
  it->second.used->store(++c.uses);
  return it->second.text;
}

void storeView(std::string_view pane, std::string key, std::shared_ptr<const std::string> text) {
  auto& c = historyCache();
  agentInspectorHistoryViewEntry entry{std::move(key), std::move(text)};
  entry.used->store(++c.uses);
  agentInspectorHistoryViewEntry dropped;
  std::unique_lock lock(c.mu);
  roomForLocked(c.viewByPane, pane, dropped);
  std::swap(c.viewByPane[std::string(pane)], entry);
}

}  // namespace

std::string agentInspectorHistoryCacheKey(std::string_view pane, const aiGatewayCurrentSnapshot& current,
                                          const aiGatewayReplySnapshot& reply) {
  return joinStrings({std::string(pane), trimSpace(current.updated_at), trimSpace(reply.updated_at),
                      trimSpace(current.status), trimSpace(reply.status), trimSpace(reply.turn_id),
                      std::to_string(current.request_ids.size()), std::to_string(current.active_request_ids.size()),
                      trimSpace(current.conversation_id), trimSpace(current.model)},
                     "|");
}

std::pair<std::vector<aiGatewayMessageRecord>, bool> agentInspectorGetCachedHistory(std::string_view pane,
                                                                                    std::string_view key) {
  auto held = findShared(pane, key);
  if (!held) return {{}, false};
  return {*held, true};
}


void agentInspectorStoreCachedHistory(std::string_view pane, std::string_view key,
                                      const std::vector<aiGatewayMessageRecord>& records) {
  storeShared(pane, key, std::make_shared<const std::vector<aiGatewayMessageRecord>>(records));
}

std::shared_ptr<const std::vector<aiGatewayMessageRecord>> agentInspectorSnapshotHistoryShared(
    std::string_view pane, const aiGatewayCurrentSnapshot& current, const aiGatewayReplySnapshot& reply) {
  std::string key = agentInspectorHistoryCacheKey(pane, current, reply);
  if (auto held = findShared(pane, key)) return held;
  ++historyCache().rebuilds;
  auto records = std::make_shared<const std::vector<aiGatewayMessageRecord>>(
      agentInspectorCollapseHistoryRecords(agentInspectorBuildSnapshotHistory(current, reply)));
  storeShared(pane, key, records);
  return records;
}

std::vector<aiGatewayMessageRecord> agentInspectorSnapshotHistoryData(std::string_view pane,
                                                                      const aiGatewayCurrentSnapshot& current,
                                                                      const aiGatewayReplySnapshot& reply) {
  std::string key = agentInspectorHistoryCacheKey(pane, current, reply);
  if (auto [records, hit] = agentInspectorGetCachedHistory(pane, key); hit) return std::move(records);
  ++historyCache().rebuilds;
  auto records = agentInspectorCollapseHistoryRecords(agentInspectorBuildSnapshotHistory(current, reply));
  agentInspectorStoreCachedHistory(pane, key, records);
  return records;
}

std::shared_ptr<const std::string> agentInspectorHistoryViewText(std::string_view pane,
                                                                 const aiGatewayCurrentSnapshot& current,
                                                                 const aiGatewayReplySnapshot& reply) {
  agentInspectorChatTurnContext ctx = agentInspectorChatTurnContextOf(current, reply);
  // Each turn's times and model come from the calls recorded for it: a new call is a new view.
  std::string key = agentInspectorHistoryCacheKey(pane, current, reply) + "\n" + agentInspectorChatTurnContextKey(ctx) +
                    "\n" + agentInspectorTurnUsageStamp(pane);
  if (auto held = findView(pane, key)) return held;
  auto records = agentInspectorSnapshotHistoryShared(pane, current, reply);
  ++historyCache().viewWrites;
  auto text = std::make_shared<const std::string>(
      agentInspectorChatTurnsText(agentInspectorWithTurnUsage(pane, current, *records), ctx));
  storeView(pane, std::move(key), text);
  return text;
}

size_t agentInspectorHistoryCacheSize() {
  auto& c = historyCache();
  std::shared_lock lock(c.mu);
  return std::max(c.byPane.size(), c.viewByPane.size());
}

size_t agentInspectorHistoryRebuilds() { return historyCache().rebuilds.load(); }

size_t agentInspectorHistoryViewWrites() { return historyCache().viewWrites.load(); }

void agentInspectorClearHistoryCache() {
  auto& c = historyCache();
  std::unique_lock lock(c.mu);
  c.byPane.clear();
  c.viewByPane.clear();
}

}  // namespace zanu
