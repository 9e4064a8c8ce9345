#include "history/history_store.h"

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "gateway/history_files.h"
#include "gateway/outcome_kind.h"
#include "gateway/request_reading.h"
#include "gateway/value_helpers.h"

namespace zanu {

namespace {

constexpr std::string_view kCompactSummaryMarker =
    "[以下是更早对话的压缩摘要,用于保持上下文连续;最近的原始对话紧随其后。]";

// A history id read leniently: a number (fractions truncated), else 0.
int64_t bodyItemID(const Json& item) { return aiGatewayInt(jsonMember(item, "id")); }

Json withHistoryID(const Json& item, int64_t id, const std::string& conversationID) {
  Json copy = item;
  copy["history_id"] = id;
  copy["conversation_id"] = conversationID;
  return copy;
}

int64_t clampPageLimit(int64_t limit) {
  if (limit <= 0) return 5;
  return std::min<int64_t>(limit, 100);
}

// The current snapshot, or a missing file, or the failure.
struct CurrentRead {
  aiGatewayCurrentSnapshot current;
  bool missing = false;
};
Result<CurrentRead> readCurrentFile(std::string_view agent) {
  auto read = aiGatewayReadCurrentSnapshot(agent);
  if (read.err) {
    if (read.notExist) return CurrentRead{{}, true};
    return std::unexpected(*read.err);
  }
  return CurrentRead{std::move(read.record), false};
}

// The body items in place: the message objects (tagged when copied out), else the input objects.
struct BodyItemRefs {
  std::vector<const Json*> items;
  bool messages = false;
};
BodyItemRefs bodyItemRefs(const aiGatewayCurrentSnapshot& current) {
  BodyItemRefs out;
  if (!isNonEmptyObject(current.body)) return out;
  const Json& messages = jsonMember(current.body, "messages");
  if (messages.is_array()) {
    for (const auto& m : messages) {
      if (isNonEmptyObject(m)) out.items.push_back(&m);
    }
  }
  if (!out.items.empty()) {
    out.messages = true;
    return out;
  }
  const Json* input = getMember(current.body, "input");
  if (input == nullptr) return out;
  if (input->is_array() && !input->empty()) {
    for (const auto& v : *input) {
      if (isNonEmptyObject(v)) out.items.push_back(&v);
    }
  } else if (isNonEmptyObject(*input)) {
    out.items.push_back(input);
  }
  return out;
}

// A copy of one body item as a read returns it, tagged as the whole list would be.
Json copyBodyItem(const BodyItemRefs& refs, const Json& item, int64_t id, const std::string& conversationID) {
  std::vector<Json> one{item};
  if (refs.messages) {
    zanuTagCompactSummaryAsSystem(one);
    zanuTagOutcome(one);
  }
  return withHistoryID(one.front(), id, conversationID);
}

agentHistoryMaxID maxIDOf(const CurrentRead& read, std::string_view conversationID) {
  if (read.missing) return {};
  std::string current = trimSpace(read.current.conversation_id);
  std::string wanted = trimSpace(conversationID);
  if (!wanted.empty() && wanted != current) return {wanted, 0};
  if (read.current.max_history_id > 0) return {current, read.current.max_history_id};
  int64_t best = 0;
  for (const Json* item : bodyItemRefs(read.current).items) best = std::max(best, bodyItemID(*item));
  return {current, best};
}

const char* const kHistorySchema[] = {
    "CREATE TABLE IF NOT EXISTS conversations ("
    "id TEXT PRIMARY KEY, agent_id TEXT NOT NULL, provider TEXT DEFAULT '', model TEXT DEFAULT '', "
    "started_at TEXT DEFAULT '', updated_at TEXT DEFAULT '', flushed_turn_count INTEGER DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS history_turns ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, conversation_id TEXT NOT NULL, turn_key TEXT NOT NULL, "
    "agent_id TEXT NOT NULL, q TEXT DEFAULT '', a TEXT DEFAULT '', thinking TEXT DEFAULT '', "
    "model TEXT DEFAULT '', status TEXT DEFAULT '', q_time TEXT DEFAULT '', a_time TEXT DEFAULT '', "
    "created_at TEXT DEFAULT '', updated_at TEXT DEFAULT '', item_json TEXT NOT NULL, "
    "UNIQUE(conversation_id, turn_key))",
    "CREATE INDEX IF NOT EXISTS idx_history_turns_agent_id ON history_turns(agent_id, id)",
    "CREATE INDEX IF NOT EXISTS idx_history_turns_conversation_id ON history_turns(conversation_id, id)",
};

}  // namespace

void zanuTagCompactSummaryAsSystem(std::vector<Json>& messages) {
  for (auto& m : messages) {
    if (!m.is_object()) continue;
    const Json& role = jsonMember(m, "role");
    const Json& content = jsonMember(m, "content");
    if (!role.is_string() || role.get<std::string>() != "user" || !content.is_string()) continue;
    if (trimSpace(content.get<std::string>()).starts_with(kCompactSummaryMarker)) m["role"] = "system";
  }
}

void zanuTagOutcome(std::vector<Json>& messages) {
  for (auto& m : messages) {
    if (!m.is_object()) continue;
    const Json& role = jsonMember(m, "role");
    if (!role.is_string() || role.get<std::string>() != "assistant") continue;
    const Json& content = jsonMember(m, "content");
    std::string text;
    if (content.is_string()) {
      text = content.get<std::string>();
    } else if (content.is_array()) {
      for (const auto& part : content) {
        const Json& type = jsonMember(part, "type");
        const Json& t = jsonMember(part, "text");
        if (type.is_string() && type.get<std::string>() == "text" && t.is_string()) {
          text = t.get<std::string>();
          break;
        }
      }
    }
    std::string kind = zanuOutcomeKindFromText(text);
    if (kind.empty()) continue;
    m["content"] = kind == "cancelled" ? "已停止生成" : "生成失败";
    m["zanu_outcome"] = kind;
  }
}

std::vector<Json> agentHistoryCurrentBodyItems(const aiGatewayCurrentSnapshot& current) {
  if (!isNonEmptyObject(current.body)) return {};
  std::vector<Json> messages = aiGatewayExtractMessages(current.body);
  if (!messages.empty()) {
    zanuTagCompactSummaryAsSystem(messages);
    zanuTagOutcome(messages);
    return messages;
  }
  std::vector<Json> out;
  const Json* input = getMember(current.body, "input");
  if (input == nullptr) return out;
  if (input->is_array() && !input->empty()) {
    for (const auto& v : *input) {
      if (isNonEmptyObject(v)) out.push_back(v);
    }
  } else if (isNonEmptyObject(*input)) {
    out.push_back(*input);
  }
  return out;
}

Result<agentHistoryMaxID> agentHistoryCurrentMaxID(std::string_view agent, std::string_view conversationID) {
  auto read = readCurrentFile(agent);
  if (!read) return std::unexpected(read.error());
  return maxIDOf(*read, conversationID);
}

// One read of current.json serves the highest id and the items alike, so a page never mixes
// two versions of the file; only the selected items are copied.
Result<agentHistoryPage> agentHistoryLoadCurrentItemsPage(std::string_view agent, std::string_view conversationID,
                                                          int64_t limit, int64_t beforeID) {
  auto read = readCurrentFile(agent);
  if (!read) return std::unexpected(read.error());
  agentHistoryMaxID max = maxIDOf(*read, conversationID);
  limit = clampPageLimit(limit);
  agentHistoryPage page;
  page.conversationID = max.conversationID;
  if (max.conversationID.empty() || max.maxID <= 0 || read->missing) return page;
  BodyItemRefs refs = bodyItemRefs(read->current);
  if (refs.items.empty()) return page;
  int64_t upper = max.maxID;
  if (beforeID > 0 && beforeID - 1 < upper) upper = beforeID - 1;
  if (upper <= 0) return page;
  int64_t lower = std::max<int64_t>(upper - limit + 1, 1);
  std::vector<Json> selected;
  for (const Json* item : refs.items) {
    int64_t id = bodyItemID(*item);
    if (id >= lower && id <= upper) selected.push_back(copyBodyItem(refs, *item, id, max.conversationID));
  }
  std::stable_sort(selected.begin(), selected.end(), [](const Json& a, const Json& b) {
    return a["history_id"].get<int64_t>() < b["history_id"].get<int64_t>();
  });
  page.hasMore = lower > 1;
  if (page.hasMore && !selected.empty()) page.nextBefore = selected.front()["history_id"].get<int64_t>();
  page.items = std::move(selected);
  return page;
}

Result<agentHistoryItemByID> agentHistoryLoadCurrentItemByID(std::string_view agent, std::string_view conversationID,
                                                             int64_t historyID) {
  auto read = readCurrentFile(agent);
  if (!read) return std::unexpected(read.error());
  agentHistoryMaxID max = maxIDOf(*read, conversationID);
  agentHistoryItemByID out{max.conversationID, std::nullopt};
  if (max.conversationID.empty() || historyID <= 0 || historyID > max.maxID || read->missing) return out;
  BodyItemRefs refs = bodyItemRefs(read->current);
  for (const Json* item : refs.items) {
    if (bodyItemID(*item) == historyID) {
      out.item = copyBodyItem(refs, *item, historyID, max.conversationID);
      break;
    }
  }
  return out;
}

std::string agentHistoryDBPath(std::string_view agent) {
  std::string dir = aiGatewayHistoryDir(agent);
  if (dir.empty()) return "";
  return pathJoin({dir, "history.db"});
}

Status agentHistoryMigrate(DB& db) {
  for (const char* stmt : kHistorySchema) {
    if (auto r = db.run(stmt); !r) return std::unexpected(r.error());
  }
  return {};
}

Result<std::unique_ptr<DB>> agentHistoryOpen(std::string_view agent) {
  std::string path = agentHistoryDBPath(agent);
  if (path.empty()) return std::unexpected(Error(std::string(kInvalidAgentID), ErrorKind::BadRequest));
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::filesystem::create_directories(dir, ec);  // own-place: the state database folder, the server's alone
  if (ec) return std::unexpected(Error("create " + dir.string() + ": " + ec.message()));
  auto db = DB::open(path, 1);
  if (!db) return std::unexpected(db.error());
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=3000"}) {
    if (auto r = (*db)->query(pragma); !r) return std::unexpected(r.error());
  }
  if (auto st = agentHistoryMigrate(**db); !st) return std::unexpected(st.error());
  return std::move(*db);
}

Result<agentHistoryPage> agentHistoryLoadPage(std::string_view agent, std::string_view conversationID, int64_t limit,
                                              int64_t beforeID) {
  limit = clampPageLimit(limit);
  auto db = agentHistoryOpen(agent);
  if (!db) return std::unexpected(db.error());
  std::string conv = trimSpace(conversationID);
  // Four constant statement texts: the condition only grows by fixed fragments.
  std::string sql = "SELECT id, item_json FROM history_turns WHERE agent_id = ?";
  std::vector<SqlValue> args{std::string(agent)};
  if (!conv.empty()) {
    sql += " AND conversation_id = ?";
    args.emplace_back(conv);
  }
  if (beforeID > 0) {
    sql += " AND id < ?";
    args.emplace_back(beforeID);
  }
  sql += " ORDER BY id DESC LIMIT ?";
  args.emplace_back(limit + 1);
  auto rows = (*db)->query(sql, args);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Json> collected;
  std::vector<int64_t> ids;
  for (const auto& row : *rows) {
    auto parsed = parseJSON(row.text(1));
    if (!parsed || !parsed->is_object()) continue;
    std::string fallback = aiGatewayTextOf(*parsed, "a");
    Json item = agentHistoryNormalizePersistedItem(&*parsed, fallback);
    int64_t id = row.integer(0);
    item["history_id"] = id;
    collected.push_back(std::move(item));
    ids.push_back(id);
  }
  agentHistoryPage page;
  page.conversationID = conv;
  page.hasMore = static_cast<int64_t>(collected.size()) > limit;
  if (page.hasMore) {
    collected.resize(static_cast<size_t>(limit));
    ids.resize(static_cast<size_t>(limit));
  }
  std::reverse(collected.begin(), collected.end());
  if (page.hasMore && !ids.empty()) page.nextBefore = ids.back();
  page.items = std::move(collected);
  return page;
}

Json agentHistoryNormalizePersistedItem(const Json* item, std::string_view fallbackAnswer) {
  if (item == nullptr || !item->is_object()) return Json::object();
  Json out = *item;
  if (const Json* q = getMember(out, "q"); q && q->is_string()) {
    std::string cleaned = trimSpace(aiGatewaySanitizeUserQuestion(trimSpace(q->get<std::string>())));
    if (!cleaned.empty()) out["q"] = cleaned;
  }
  Json steps = Json::array();
  if (const Json* s = getMember(out, "steps"); s && s->is_array()) {
    for (const auto& step : *s) {
      if (isNonEmptyObject(step)) steps.push_back(step);
    }
  }
  std::string answer = aiGatewayFirstNonEmpty({aiGatewayTextOf(out, "a"), fallbackAnswer});
  bool hasText = false;
  for (const auto& step : steps) {
    if (aiGatewayTextOf(step, "type") == "text" && !aiGatewayTextOf(step, "text").empty()) hasText = true;
  }
  if (!hasText && !answer.empty()) steps.push_back(Json{{"type", "text"}, {"text", answer}});
  out["steps"] = std::move(steps);
  out["a"] = answer;
  return out;
}

std::optional<Json> agentHistoryNewestStoredTurn(std::string_view agent, std::string_view conversationID) {
  auto page = agentHistoryLoadPage(agent, conversationID, 1, 0);
  if (!page || !page->items || page->items->empty()) return std::nullopt;
  return page->items->back();
}

}  // namespace zanu
