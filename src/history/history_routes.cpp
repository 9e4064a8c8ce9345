#include "history/history_routes.h"

#include <algorithm>

#include "base/strings.h"
#include "core/bind_route.h"
#include "gateway/history_files.h"
#include "gateway/reply_loader.h"
#include "history/conversation_turns.h"
#include "history/history_store.h"
#include "history/inspector_current.h"
#include "history/current_reply.h"
#include "history/inspector_routes.h"
#include "history/reply_text_route.h"
#include "history/snapshot_records.h"
#include "history/usage_analysis.h"
#include "history/usage_diagnosis.h"
#include "history/usage_logs.h"
#include "net/frame.h"
#include "core/pane_reach.h"

namespace zanu {

namespace {

constexpr std::string_view kSyncPrefix = "/api/agents/history-sync/";
constexpr std::string_view kCurrentHistoryPrefix = "/api/agents/current-history/";
constexpr std::string_view kHistoryTurnPrefix = "/api/agents/history-turn/";
constexpr std::string_view kHistoryIDsPrefix = "/api/agents/history-ids/";
constexpr std::string_view kToolDetailPrefix = "/api/agents/current-history-tool/";
constexpr std::string_view kUsageLogPrefix = "/api/agents/usage-log/";
constexpr std::string_view kInspectorRoutePrefix = "/api/agents/inspector/";

// Sort keys of a record's parts: thinking first among the positioned parts, the answer last.
constexpr int64_t kThinkingKey = -1;
constexpr int64_t kAnswerKey = 1073741824;

struct SyncPart {
  std::string kind;
  int64_t key = 0;
  std::string text;
  const aiGatewayMessageToolCall* tool = nullptr;
};

std::string syncItemID(const std::string& base, int64_t seq, std::string_view role, const std::string& time) {
  std::string id = base + ":" + std::to_string(seq) + ":" + std::string(role);
  if (!time.empty()) id += ":" + time;
  return id;
}

Json liveReplyObject(const aiGatewayReplySnapshot& reply) {
  Json o = Json::object();
  o["turn_id"] = trimSpace(reply.turn_id);
  o["status"] = trimSpace(reply.status);
  o["answer"] = trimSpace(reply.answer);
  o["thinking"] = trimSpace(reply.thinking);
  o["updated_at"] = trimSpace(reply.updated_at);
  o["model"] = trimSpace(aiGatewayReplyPrimaryModel(reply));
  if (reply.tool_calls.empty()) {
    o["tool_calls"] = nullptr;
  } else {
    Json calls = Json::array();
    for (const auto& c : reply.tool_calls) calls.push_back(c.toJson());
    o["tool_calls"] = std::move(calls);
  }
  return o;
}

// A whole decimal integer, else none.
std::optional<int64_t> historyInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return parseInt64(s);
}

}  // namespace

std::optional<std::string> historyRoutePaneID(const Request& r, std::string_view prefix) {
  std::string_view path = r.path;
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  std::string id = trimChars(path, "/");
  if (auto pos = id.find(":main.0"); pos != std::string::npos) id.erase(pos, 7);
  if (id.empty() || !aiGatewayValidAgentID(id)) return std::nullopt;
  return id;
}

std::string historyQuery(const Request& r, std::string_view key) { return trimSpace(r.query(key)); }

void historyJ(ResponseWriter& w, const Json& v) { J(w, sortedKeys(v)); }

std::vector<Json> agentInspectorBuildSyncItems(std::string_view paneID, const aiGatewayCurrentSnapshot& current,
                                               const aiGatewayReplySnapshot& reply) {
  auto records = agentInspectorCollapseHistoryRecords(agentInspectorBuildSnapshotHistory(current, reply));
  std::string base = aiGatewayFirstNonEmpty({current.conversation_id, reply.turn_id, paneID});
  std::string turnID = trimSpace(reply.turn_id);
  std::vector<Json> items;
  int64_t seq = 0;
  auto finish = [&](Json& item) {
    if (!turnID.empty()) item["turn_id"] = turnID;
    item["status"] = "done";
  };
  for (const auto& rec : records) {
    std::string q = trimSpace(rec.Q);
    if (!q.empty()) {
      std::string qTime = trimSpace(rec.QTime);
      Json item = Json::object();
      item["id"] = syncItemID(base, ++seq, "user", qTime);
      item["seq"] = seq;
      item["role"] = "user";
      item["text"] = q;
      if (!qTime.empty()) item["ts"] = qTime;
      finish(item);
      items.push_back(std::move(item));
    }
    std::vector<SyncPart> parts;
    if (std::string t = trimSpace(rec.Thinking); !t.empty()) parts.push_back({"thinking", kThinkingKey, t, nullptr});
    for (const auto& call : rec.ToolCalls) {
      if (isBlank(call.name)) continue;
      parts.push_back({"tool", call.index, trimSpace(call.name), &call});
    }
    if (std::string a = trimSpace(rec.A); !a.empty()) parts.push_back({"assistant", kAnswerKey, a, nullptr});
    // Unpositioned tools first, then the thinking, then the positioned parts by key.
    auto rank = [](const SyncPart& p) { return p.key == 0 && p.kind == "tool" ? 0 : (p.key == kThinkingKey ? 1 : 2); };
    std::stable_sort(parts.begin(), parts.end(), [&](const SyncPart& a, const SyncPart& b) {
      int ra = rank(a), rb = rank(b);
      if (ra != rb) return ra < rb;
      if (ra == 2) return a.key < b.key;
      return false;
    });
    std::string aTime = trimSpace(rec.ATime);
    std::string model = trimSpace(rec.Model);
    for (const auto& p : parts) {
      Json item = Json::object();
      item["id"] = syncItemID(base, ++seq, p.kind, aTime);
      item["seq"] = seq;
      item["role"] = p.kind;
      if (!p.text.empty()) item["text"] = p.text;
      if (p.tool != nullptr) {
        item["content_json"] = Json{{"name", trimSpace(p.tool->name)},
                                    {"input", trimSpace(p.tool->input)},
                                    {"output", trimSpace(p.tool->output)}};
      }
      if (!aTime.empty()) item["ts"] = aTime;
      if (!model.empty()) item["model"] = model;
      finish(item);
      items.push_back(std::move(item));
    }
  }
  return items;
}

void handleAgentHistorySyncByPane(ResponseWriter& w, Request& r) {
  auto pane = historyRoutePaneID(r, kSyncPrefix);
  if (!pane) return httpErr(w, 400, "pane id required");
  if (refusePaneReach(w, r, *pane)) return;
  aiGatewayHistoryDirScope scope;
  aiGatewayCurrentSnapshot current = agentInspectorLoadCurrent(*pane);
  aiGatewayReplySnapshot reply = aiGatewayLoadReplySnapshot(*pane);
  std::vector<Json> all = agentInspectorBuildSyncItems(*pane, current, reply);
  const size_t n = all.size();
  int64_t limit = historyInt(historyQuery(r, "limit")).value_or(0);
  if (limit < 1) limit = 24;
  limit = std::min<int64_t>(limit, 100);
  const size_t lim = static_cast<size_t>(limit);
  std::string cursor = historyQuery(r, "cursor");
  size_t start = n > lim ? n - lim : 0;
  bool complete = n <= lim;
  if (!cursor.empty()) {
    complete = false;
    for (size_t i = 0; i < n; ++i) {
      if (all[i]["id"].get<std::string>() == cursor) {
        start = i + 1;
        complete = true;
        break;
      }
    }
  }
  std::string last = n == 0 ? std::string() : all[n - 1]["id"].get<std::string>();
  Json items = Json::array();
  for (size_t i = start; i < n; ++i) items.push_back(std::move(all[i]));
  Json out = Json::object();
  out["agent_id"] = *pane;
  out["conversation_id"] = trimSpace(current.conversation_id);
  out["cursor"] = last;
  out["base_complete"] = complete;
  out["items"] = std::move(items);
  out["reply"] = liveReplyObject(reply);
  historyJ(w, out);
}

void handleAgentCurrentHistoryByPane(ResponseWriter& w, Request& r) {
  auto pane = historyRoutePaneID(r, kCurrentHistoryPrefix);
  if (!pane) return httpErr(w, 400, "pane id required");
  if (refusePaneReach(w, r, *pane)) return;
  int64_t limit = historyInt(historyQuery(r, "limit")).value_or(0);
  if (limit < 1) limit = 5;
  int64_t before = historyInt(historyQuery(r, "before")).value_or(0);
  if (before < 1) before = 0;
  std::string conv = historyQuery(r, "conversation_id");
  aiGatewayHistoryDirScope scope;
  auto page = agentHistoryLoadCurrentItemsPage(*pane, conv, limit, before);
  Json out = Json::object();
  out["pane_id"] = *pane;
  if (!page) {
    out["conversation_id"] = conv;
    out["items"] = Json::array();
    out["next_before"] = 0;
    out["has_more"] = false;
    return historyJ(w, out);
  }
  out["conversation_id"] = aiGatewayFirstNonEmpty({page->conversationID, conv});
  if (page->items) {
    Json items = Json::array();
    for (auto& it : *page->items) items.push_back(std::move(it));
    out["items"] = std::move(items);
  } else {
    out["items"] = nullptr;
  }
  out["next_before"] = page->nextBefore;
  out["has_more"] = page->hasMore;
  historyJ(w, out);
}

void handleAgentHistoryTurnByPane(ResponseWriter& w, Request& r) {
  auto pane = historyRoutePaneID(r, kHistoryTurnPrefix);
  if (!pane) return httpErr(w, 400, "pane id required");
  if (refusePaneReach(w, r, *pane)) return;
  auto id = historyInt(historyQuery(r, "history_id"));
  if (!id || *id < 1) return httpErr(w, 400, "history_id required");
  aiGatewayHistoryDirScope scope;
  auto read = agentHistoryLoadCurrentItemByID(*pane, historyQuery(r, "conversation_id"), *id);
  if (!read) return httpErr(w, 500, read.error().message);
  if (!read->item) return httpErr(w, 404, "history item not found");
  Json out = Json::object();
  out["pane_id"] = *pane;
  out["history_id"] = *id;
  out["conversation_id"] = read->conversationID;
  out["item"] = std::move(*read->item);
  historyJ(w, out);
}

void handleAgentHistoryIDsByPane(ResponseWriter& w, Request& r) {
  auto pane = historyRoutePaneID(r, kHistoryIDsPrefix);
  if (!pane) return httpErr(w, 400, "pane id required");
  if (refusePaneReach(w, r, *pane)) return;
  aiGatewayHistoryDirScope scope;
  auto max = agentHistoryCurrentMaxID(*pane, historyQuery(r, "conversation_id"));
  if (!max) return httpErr(w, 500, max.error().message);
  std::string model, provider;
  if (auto cur = aiGatewayReadCurrentSnapshot(*pane); !cur.err) {
    model = trimSpace(cur.record.model);
    provider = trimSpace(cur.record.provider);
  }
  Json out = Json::object();
  out["id"] = max->maxID;
  out["conversation_id"] = max->conversationID;
  out["model"] = model;
  out["provider"] = provider;
  historyJ(w, out);
}

void handleAgentCurrentHistoryToolDetailByPane(ResponseWriter& w, Request& r) {
  auto pane = historyRoutePaneID(r, kToolDetailPrefix);
  if (!pane) return httpErr(w, 400, "pane id required");
  if (refusePaneReach(w, r, *pane)) return;
  auto step = historyInt(historyQuery(r, "step_index"));
  if (!step || *step < 0) return httpErr(w, 400, "step_index required");
  auto tool = historyInt(historyQuery(r, "tool_index"));
  if (!tool || *tool < 0) return httpErr(w, 400, "tool_index required");
  int64_t historyID = historyInt(historyQuery(r, "history_id")).value_or(0);
  bool live = historyQuery(r, "live") == "1";
  aiGatewayHistoryDirScope scope;
  Json object;
  if (historyID > 0) {
    auto read = agentHistoryLoadCurrentItemByID(*pane, historyQuery(r, "conversation_id"), historyID);
    if (!read) return httpErr(w, 500, read.error().message);
    if (!read->item) return httpErr(w, 404, "history item not found");
    object = std::move(*read->item);
  } else if (live) {
    auto turns = agentInspectorBuildCurrentOnlyPersistedTurns(agentInspectorLoadCurrent(*pane));
    if (turns.empty()) return httpErr(w, 404, "live item not found");
    object = std::move(turns.back());
  } else {
    return httpErr(w, 400, "history_id or live=1 required");
  }
  auto found = agentInspectorCurrentHistoryToolFromItem(object, *step, *tool);
  if (!found) return httpErr(w, 404, "tool not found");
  historyJ(w, Json{{"tool", std::move(*found)}});
}

void handleAgentUsageLogByPane(ResponseWriter& w, Request& r) {
  auto pane = historyRoutePaneID(r, kUsageLogPrefix);
  if (!pane) return httpErr(w, 400, "pane id required");
  if (refusePaneReach(w, r, *pane)) return;
  int64_t limit = historyInt(historyQuery(r, "limit")).value_or(0);
  if (limit < 1) limit = 200;
  Json records = Json::array();
  {
    aiGatewayHistoryDirScope scope;
    for (const auto& rec : agentUsageLogRead(*pane, limit)) records.push_back(rec.toJson());
  }
  historyJ(w, Json{{"pane_id", *pane}, {"records", std::move(records)}});
}

void registerHistoryRoutes(Router& router) {
  bindRoute(router, std::string(kSyncPrefix), RouteClass::WA, handleAgentHistorySyncByPane);
  bindRoute(router, std::string(kCurrentHistoryPrefix), RouteClass::WA, handleAgentCurrentHistoryByPane);
  bindRoute(router, std::string(kHistoryTurnPrefix), RouteClass::WA, handleAgentHistoryTurnByPane);
  bindRoute(router, std::string(kHistoryIDsPrefix), RouteClass::WA, handleAgentHistoryIDsByPane);
  bindRoute(router, std::string(kToolDetailPrefix), RouteClass::WA, handleAgentCurrentHistoryToolDetailByPane);
  bindRoute(router, std::string(kUsageLogPrefix), RouteClass::WA, handleAgentUsageLogByPane);
  bindRoute(router, "/api/agents/current-reply/", RouteClass::WA, handleAgentCurrentReplyByPane);
  bindRoute(router, "/api/agents/current-reply-batch", RouteClass::WA, handleAgentCurrentReplyBatch);
  bindRoute(router, "/api/tmux/reply_text", RouteClass::AuthOnly, handleAgentReplyText);
  bindRoute(router, std::string(kInspectorRoutePrefix), RouteClass::WA, handleAgentInspectorByPane);
  bindRoute(router, "/api/agents/history-view/", RouteClass::WA, handleAgentHistoryViewByPane);
  bindRoute(router, "/api/tmux/chat_history", RouteClass::AuthOnly, handleAgentChatHistory);
  bindRoute(router, "/api/agents/usage-block/", RouteClass::WA, handleAgentUsageBlockByPane);
  bindRoute(router, "/api/agents/usage-analysis/", RouteClass::WA, handleAgentUsageAnalysisByPane);
}

}  // namespace zanu
