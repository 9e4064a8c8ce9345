#pragma once
// The numbered items of the captured request body (current.json), read back by history id,
// and the per-agent history database "history.db" with its page reader of stored turns.
// Agent ids are short pane ids ("w-1001").
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/error.h"
#include "base/json.h"
#include "core/db.h"
#include "gateway/history_records.h"

namespace zanu {

// The body's message objects (tagged), else its input objects.
std::vector<Json> agentHistoryCurrentBodyItems(const aiGatewayCurrentSnapshot& current);
// A user message whose text starts with the compaction-summary marker becomes a system message.
void zanuTagCompactSummaryAsSystem(std::vector<Json>& messages);
// A built-in agent's turn-outcome text becomes a short status text with "zanu_outcome".
void zanuTagOutcome(std::vector<Json>& messages);

struct agentHistoryMaxID {
  std::string conversationID;
  int64_t maxID = 0;
};
Result<agentHistoryMaxID> agentHistoryCurrentMaxID(std::string_view agent, std::string_view conversationID);

struct agentHistoryPage {
  std::optional<std::vector<Json>> items;  // none: the page ended before any item was selected
  std::string conversationID;
  int64_t nextBefore = 0;
  bool hasMore = false;
};
Result<agentHistoryPage> agentHistoryLoadCurrentItemsPage(std::string_view agent, std::string_view conversationID,
                                                          int64_t limit, int64_t beforeID);

struct agentHistoryItemByID {
  std::string conversationID;
  std::optional<Json> item;
};
Result<agentHistoryItemByID> agentHistoryLoadCurrentItemByID(std::string_view agent, std::string_view conversationID,
                                                             int64_t historyID);

std::string agentHistoryDBPath(std::string_view agent);
// history.db of the agent with its tables: one connection, WAL, a 3000 ms busy wait. Closed
// when the handle goes.
Result<std::unique_ptr<DB>> agentHistoryOpen(std::string_view agent);
Status agentHistoryMigrate(DB& db);
// The newest stored turns (at most limit, 5 when <= 0, 100 at most), oldest first.
Result<agentHistoryPage> agentHistoryLoadPage(std::string_view agent, std::string_view conversationID, int64_t limit,
                                              int64_t beforeID);
Json agentHistoryNormalizePersistedItem(const Json* item, std::string_view fallbackAnswer);
// The newest stored turn of a conversation (a page of one); none when there is none or on an
// error. What a reply is rebuilt from when current.json holds no answered turn.
std::optional<Json> agentHistoryNewestStoredTurn(std::string_view agent, std::string_view conversationID);

}  // namespace zanu
