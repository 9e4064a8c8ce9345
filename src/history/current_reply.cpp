#include "history/current_reply.h"

#include <algorithm>
#include <filesystem>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "base/dir_walk.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/request_file.h"
#include "core/state_paths.h"
#include "gateway/history_files.h"
#include "gateway/reply_items.h"
#include "gateway/reply_loader.h"
#include "gateway/request_ids.h"
#include "gateway/request_reading.h"
#include "gateway/value_helpers.h"
#include "history/history_routes.h"
#include "history/history_store.h"
#include "history/inspector_current.h"
#include "history/lite_metrics.h"
#include "net/frame.h"
#include "core/pane_reach.h"

namespace zanu {

namespace {

constexpr std::string_view kCurrentReplyPrefix = "/api/agents/current-reply/";
constexpr auto kRolloutReuse = std::chrono::seconds(30);
constexpr size_t kRolloutHeadBytes = 4096;
constexpr size_t kRolloutTailBytes = 262144;
constexpr size_t kRolloutHeadsMax = 60;
constexpr size_t kBatchPanesMax = 200;

struct CodexRolloutCacheEntry {
  std::string path;
  TimePoint at;
};

struct RolloutCache {
  std::mutex mu;
  std::map<std::string, CodexRolloutCacheEntry, std::less<>> entries;
  std::function<TimePoint()> clock;
};

RolloutCache& rolloutCache() {
  static RolloutCache c;
  return c;
}

TimePoint rolloutNow(RolloutCache& c) { return c.clock ? c.clock() : nowTime(); }

std::vector<const Json*> committedItems(const std::vector<Json>& items) {
  std::vector<const Json*> out;
  for (size_t i = aiGatewayCommittedTurnStart(items); i < items.size(); ++i) {
    if (aiGatewayTextOf(items[i], "role") == "assistant") out.push_back(&items[i]);
  }
  return out;
}

bool replyComplete(const std::string& lowerStatus) {
  return lowerStatus.empty() || lowerStatus == "idle" || lowerStatus == "done" ||
         isAIGatewayReplyTerminal(lowerStatus);
}

Json pctValue(const agentContextWindow& cw) { return cw.usedPct ? Json(*cw.usedPct) : Json(nullptr); }

}  // namespace

size_t aiGatewayCommittedTurnStart(const std::vector<Json>& items) {
  for (size_t i = items.size(); i-- > 0;) {
    if (aiGatewayTextOf(items[i], "role") == "user" && !aiGatewayItemIsToolResult(items[i])) return i + 1;
  }
  return 0;
}

std::set<std::string, std::less<>> aiGatewayCommittedAssistantTexts(const aiGatewayCurrentSnapshot& current) {
  std::set<std::string, std::less<>> out;
  auto items = agentHistoryCurrentBodyItems(current);
  for (const Json* item : committedItems(items)) {
    const Json& content = jsonMember(*item, "content");
    if (content.is_string()) {
      if (auto t = trimSpace(content.get<std::string>()); !t.empty()) out.insert(t);
    } else if (content.is_array()) {
      for (const auto& part : content) {
        if (auto t = trimSpace(aiGatewayContentPartToText(part)); !t.empty()) out.insert(t);
      }
    }
  }
  return out;
}

std::set<std::string, std::less<>> aiGatewayCommittedAssistantThinking(const aiGatewayCurrentSnapshot& current) {
  std::set<std::string, std::less<>> out;
  auto items = agentHistoryCurrentBodyItems(current);
  for (const Json* item : committedItems(items)) {
    const Json& content = jsonMember(*item, "content");
    if (!content.is_array()) continue;
    for (const auto& part : content) {
      if (!part.is_object() || aiGatewayTextOf(part, "type") != "thinking") continue;
      if (auto t = aiGatewayTextOf(part, "thinking"); !t.empty()) out.insert(t);
    }
  }
  return out;
}

namespace {

// A session log opened for reading: only a regular file, never waited on (a pipe left among
// the logs is passed over).
UniqueFd openSessionLog(const std::string& path, struct stat& st) {
  FileReadRules rules;
  rules.secretsOnlyWhenElsewhere = true;
  auto f = openRequestFile(path, rules);
  if (!f) return UniqueFd();
  st = f->st;
  return std::move(f->fd);
}

}  // namespace

std::string agentInspectorReadFileHead(const std::string& path, size_t n) {
  struct stat st{};
  UniqueFd fd = openSessionLog(path, st);
  if (!fd) return "";
  std::string buf(n, '\0');
  ssize_t got = ::pread(fd.get(), buf.data(), n, 0);
  buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return buf;
}

std::string agentInspectorReadFileTail(const std::string& path, size_t n) {
  struct stat st{};
  UniqueFd fd = openSessionLog(path, st);
  if (!fd) return "";
  size_t size = static_cast<size_t>(st.st_size);
  size_t start = n < size ? size - n : 0;
  std::string buf(size - start, '\0');
  ssize_t got = ::pread(fd.get(), buf.data(), buf.size(), static_cast<off_t>(start));
  buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return buf;
}

void setCodexRolloutClock(std::function<TimePoint()> clock) {
  auto& c = rolloutCache();
  std::lock_guard lock(c.mu);
  c.clock = std::move(clock);
}

void resetCodexRolloutCache() {
  auto& c = rolloutCache();
  std::lock_guard lock(c.mu);
  c.entries.clear();
}

std::string codexRolloutForWorkspace(const std::string& workspace) {
  if (workspace.empty()) return "";
  auto& c = rolloutCache();
  TimePoint now;
  {
    std::lock_guard lock(c.mu);
    now = rolloutNow(c);
    if (auto it = c.entries.find(workspace); it != c.entries.end() && now - it->second.at < kRolloutReuse) {
      if (it->second.path.empty()) return "";
      std::string kept = it->second.path;
      std::error_code ec;
      if (std::filesystem::exists(kept, ec)) return kept;
    }
  }
  // The logs are listed and read with no lock held: one slow file delays this lookup only.
  namespace fs = std::filesystem;
  std::vector<std::pair<fs::file_time_type, std::string>> files;
  fs::path root = fs::path(homeDir()) / ".codex" / "sessions";
  // Exactly three levels below: year / month / day. A folder that fails to read mid-way is
  // left where it failed.
  auto eachEntry = [](const fs::path& dir, auto&& fn) { forEachDirEntry(dir, fn); };
  eachEntry(root, [&](const fs::directory_entry& y) {
    std::error_code dec;
    if (!y.is_directory(dec)) return;
    eachEntry(y.path(), [&](const fs::directory_entry& m) {
      if (!m.is_directory(dec)) return;
      eachEntry(m.path(), [&](const fs::directory_entry& d) {
        if (!d.is_directory(dec)) return;
        eachEntry(d.path(), [&](const fs::directory_entry& f) {
          std::string name = f.path().filename().string();
          if (!name.starts_with("rollout-") || !name.ends_with(".jsonl")) return;
          std::error_code tec;
          auto t = fs::last_write_time(f.path(), tec);
          if (tec) return;
          files.emplace_back(t, f.path().string());
        });
      });
    });
  });
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string needle = "\"" + workspace + "\"";
  std::string found;
  for (size_t i = 0; i < files.size() && i < kRolloutHeadsMax; ++i) {
    if (containsStr(agentInspectorReadFileHead(files[i].second, kRolloutHeadBytes), needle)) {
      found = files[i].second;
      break;
    }
  }
  std::lock_guard lock(c.mu);
  c.entries[workspace] = {found, now};
  return found;
}

std::pair<int64_t, int64_t> codexLastTokenCount(const std::string& path) {
  auto lines = splitString(agentInspectorReadFileTail(path, kRolloutTailBytes), "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!containsStr(*it, "\"token_count\"")) continue;
    auto parsed = parseJSON(*it);
    if (!parsed || !parsed->is_object()) continue;
    const Json* info = nullptr;
    if (const Json* payload = getMember(*parsed, "payload"); payload && payload->is_object()) {
      if (const Json* pi = getMember(*payload, "info"); pi && !pi->is_null()) info = pi;
    }
    if (info == nullptr) {
      if (const Json* ti = getMember(*parsed, "info"); ti && !ti->is_null()) info = ti;
    }
    if (info == nullptr || !info->is_object()) continue;
    int64_t window = aiGatewayInt(jsonMember(*info, "model_context_window"));
    if (window <= 0) continue;
    return {aiGatewayInt(jsonMember(jsonMember(*info, "last_token_usage"), "input_tokens")), window};
  }
  return {-1, 0};
}

agentContextWindow agentCodexContextWindow(std::string_view agent) {
  std::string workspace = pathJoin({statePaths().workersDir, agent});
  std::string rollout = codexRolloutForWorkspace(workspace);
  if (rollout.empty()) return {};
  auto [input, window] = codexLastTokenCount(rollout);
  if (window <= 0 || input < 0) return {std::nullopt, window};
  double pct = static_cast<double>(input) / static_cast<double>(window) * 100;
  return {std::clamp(pct, 0.0, 100.0), window};
}

namespace {
FileReadRules contextRules() {
  FileReadRules rules;
  rules.secretsOnlyWhenElsewhere = true;
  rules.maxBytes = 1 << 20;
  return rules;
}
}  // namespace

agentContextWindow agentInspectorReadContextWindow(std::string_view agent) {
  std::string dir = aiGatewayHistoryDir(agent);
  std::optional<Json> parsed;
  if (!dir.empty()) {
    if (auto text = readRequestFile(pathJoin({dir, "context.json"}), contextRules())) parsed = parseJSON(*text);
  }
  if (!parsed) return agentCodexContextWindow(agent);
  agentContextWindow cw;
  if (const Json* p = getMember(*parsed, "used_pct"); p && p->is_number()) cw.usedPct = p->get<double>();
  cw.windowSize = aiGatewayInt(jsonMember(*parsed, "window_size"));
  return cw;
}

Result<Json> agentInspectorCurrentReply(std::string_view agent, std::string_view wanted) {
  aiGatewayHistoryDirScope scope;
  aiGatewayCurrentSnapshot current = agentInspectorLoadCurrent(agent);
  aiGatewayReplySnapshot reply = aiGatewayLoadReplySnapshot(agent);
  auto max = agentHistoryCurrentMaxID(agent, wanted);
  if (!max) return std::unexpected(max.error());
  std::string status = toLowerASCII(trimSpace(reply.status));
  std::string answer = trimSpace(reply.answer);
  if (answer.empty()) {
    auto committed = aiGatewayCommittedAssistantTexts(current);
    answer = aiGatewayReplyItemsText(reply.items, "text", &committed);
  }
  std::string thinking = trimSpace(reply.thinking);
  if (thinking.empty()) {
    auto committed = aiGatewayCommittedAssistantThinking(current);
    thinking = aiGatewayReplyItemsText(reply.items, "thinking", &committed);
  }
  agentContextWindow cw = agentInspectorReadContextWindow(agent);
  Json out = Json::object();
  out["pane_id"] = std::string(agent);
  out["conversation_id"] = max->conversationID.empty()
                               ? aiGatewayFirstNonEmpty({current.conversation_id, wanted})
                               : max->conversationID;
  out["reply_conversation_id"] = trimSpace(reply.conversation_id);
  out["history_id"] = max->maxID > 0 ? max->maxID + 1 : 0;
  out["turn_id"] = trimSpace(reply.turn_id);
  out["status"] = status;
  out["complete"] = replyComplete(status);
  out["question"] = aiGatewayCurrentQuestion(current);
  out["answer"] = answer;
  out["thinking"] = thinking;
  // The items as stored: a stored list, an empty one too, is answered as a list; no list (no
  // reply at all, or one stored without it) as null.
  bool noReply = isBlank(reply.turn_id) && isBlank(reply.status) && isBlank(reply.updated_at) &&
                 isBlank(reply.started_at);
  if (reply.items.empty() && (reply.items_absent || noReply)) {
    out["items"] = nullptr;
  } else {
    out["items"] = Json(reply.items);
  }
  out["updated_at"] = trimSpace(reply.updated_at);
  out["model"] = aiGatewayFirstNonEmpty({aiGatewayReplyPrimaryModel(reply), current.model});
  out["input_tokens"] = reply.input_tokens;
  out["output_tokens"] = reply.output_tokens;
  out["cache_read_input_tokens"] = reply.cache_read_input_tokens;
  out["cache_creation_input_tokens"] = reply.cache_creation_input_tokens;
  out["total_tokens"] = reply.total_tokens;
  out["cost_credit"] = reply.cost_credit;
  out["context_used_pct"] = pctValue(cw);
  out["context_window_size"] = cw.windowSize;
  return out;
}

std::optional<Json> agentInspectorLiteMetrics(std::string_view agent) {
  if (!aiGatewayValidAgentID(agent)) return std::nullopt;
  aiGatewayReplySnapshot reply = aiGatewayLoadReplySnapshot(agent);
  std::string status = trimSpace(reply.status);
  if (status.empty()) return std::nullopt;
  agentContextWindow cw = agentInspectorReadContextWindow(agent);
  Json m = Json::object();
  m["status"] = status;
  m["updated_at"] = trimSpace(reply.updated_at);
  m["complete"] = replyComplete(toLowerASCII(status));
  m["model"] = aiGatewayReplyPrimaryModel(reply);
  m["input_tokens"] = reply.input_tokens;
  m["output_tokens"] = reply.output_tokens;
  m["cache_read_input_tokens"] = reply.cache_read_input_tokens;
  m["cache_creation_input_tokens"] = reply.cache_creation_input_tokens;
  m["total_tokens"] = reply.total_tokens;
  m["cost_credit"] = reply.cost_credit;
  m["context_used_pct"] = pctValue(cw);
  m["context_window_size"] = cw.windowSize;
  return m;
}

void handleAgentCurrentReplyByPane(ResponseWriter& w, Request& r) {
  auto pane = historyRoutePaneID(r, kCurrentReplyPrefix);
  if (!pane) return httpErr(w, 400, "pane id required");
  if (refusePaneReach(w, r, *pane)) return;
  auto out = agentInspectorCurrentReply(*pane, historyQuery(r, "conversation_id"));
  if (!out) return httpErr(w, 500, out.error().message);
  historyJ(w, *out);
}

void handleAgentCurrentReplyBatch(ResponseWriter& w, Request& r) {
  Json metrics = Json::object();
  std::string ids = historyQuery(r, "ids");
  std::set<std::string, std::less<>> seen;
  if (!ids.empty()) {
    for (const auto& part : splitString(ids, ",")) {
      if (metrics.size() >= kBatchPanesMax) break;
      std::string id = trimSpace(part);
      if (auto pos = id.find(":main.0"); pos != std::string::npos) id.erase(pos, 7);
      // An id that names no folder (".." and the like) is skipped, never read.
      if (id.empty() || !aiGatewayValidAgentID(id) || !seen.insert(id).second) continue;
      if (refusePaneReach(w, r, id)) return;
      if (auto m = agentInspectorLiteMetrics(id)) metrics[id] = std::move(*m);
    }
  }
  historyJ(w, Json{{"success", true}, {"metrics", std::move(metrics)}});
}

}  // namespace zanu
