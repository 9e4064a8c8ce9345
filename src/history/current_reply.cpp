#include "history/current_reply.h"

#include <algorithm>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/strings.h"
#include "core/foreign_files.h"
#include "core/foreign_dirs.h"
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
// The most folder entries one lookup looks at, every dated folder together.
constexpr size_t kRolloutEntriesMax = 4096;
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
// the logs is passed over), and no link followed. Codex writes its logs below the home, so
// there the whole path below the home is taken link-free.
UniqueFd openSessionLog(const std::string& path, struct stat& st) {
  if (std::string home = homeDir(); !home.empty()) {
    if (auto place = foreignPathUnder(home, path)) {
      auto f = openForeignFile(*place);
      if (!f) return UniqueFd();
      st = f->st;
      return std::move(f->fd);
    }
  }
  FileReadRules rules;
  rules.followLinks = false;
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

namespace {

// Whether a rollout found before still stands: a regular file, reached without a link below the
// home.
bool rolloutStillThere(const std::string& path) {
  std::string home = homeDir();
  auto place = home.empty() ? std::nullopt : foreignPathUnder(home, path);
  if (!place) return false;
  auto st = statForeign(*place);
  return st && S_ISREG(st->st_mode);
}

struct RolloutCandidate {
  struct timespec mtime{};
  std::string rel;  // below the home
};

bool newerRollout(const RolloutCandidate& a, const RolloutCandidate& b) {
  if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
  return a.mtime.tv_nsec > b.mtime.tv_nsec;
}

// The rollout files of the newest dated folders three levels below ~/.codex/sessions, newest
// first. Codex files each run under the year, month and day it started, so the newest files
// stand in the folders whose names sort last: those are listed first, and the walk stops once
// a day's folder brings the files gathered to the number whose heads may be read, or once the
// entries looked at reach their bound. The cost does not grow with the number of runs kept. A
// link, whether as a dated folder or as a rollout file, is passed over.
std::vector<RolloutCandidate> newestRollouts(const std::string& home) {
  size_t budget = kRolloutEntriesMax;
  auto list = [&](const std::string& rel) -> std::vector<ForeignEntry> {
    if (budget == 0) return {};
    auto listing = listForeignDirHead(ForeignPath{home, rel}, budget);
    if (!listing) return {};
    budget -= std::min(budget, listing->entries.size() + (listing->cut ? 1 : 0));
    return std::move(listing->entries);
  };
  // The sub-folders of rel (links are not folders here): dated ones (digits only) first, the
  // last date first, then any other.
  auto dated = [](const std::string& n) { return std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  auto folders = [&](const std::string& rel) {
    std::vector<std::string> names;
    for (auto& e : list(rel)) {
      if (S_ISDIR(e.st.st_mode)) names.push_back(std::move(e.name));
    }
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
      if (dated(a) != dated(b)) return dated(a);
      return a.size() != b.size() ? a.size() > b.size() : a > b;
    });
    return names;
  };
  const std::string sessions = ".codex/sessions";
  std::vector<RolloutCandidate> out;
  // Once the bound is spent every listing is empty: only the count of gathered files ends a walk.
  auto gather = [&] {
    for (const auto& year : folders(sessions)) {
      for (const auto& month : folders(sessions + "/" + year)) {
        for (const auto& day : folders(sessions + "/" + year + "/" + month)) {
          const std::string dayRel = sessions + "/" + year + "/" + month + "/" + day;
          for (auto& e : list(dayRel)) {
            if (!S_ISREG(e.st.st_mode) || !e.name.starts_with("rollout-") || !e.name.ends_with(".jsonl")) continue;
            out.push_back({e.st.st_mtim, dayRel + "/" + e.name});
          }
          if (out.size() >= kRolloutHeadsMax || budget == 0) return;
        }
      }
    }
  };
  gather();
  std::stable_sort(out.begin(), out.end(), newerRollout);
  return out;
}

}  // namespace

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
      if (rolloutStillThere(kept)) return kept;
    }
  }
  // The logs are listed and read with no lock held: one slow file delays this lookup only.
  const std::string home = homeDir();
  std::string found;
  if (!home.empty()) {
    ForeignDirScope scope;
    const std::string needle = "\"" + workspace + "\"";
    auto files = newestRollouts(home);
    for (size_t i = 0; i < files.size() && i < kRolloutHeadsMax; ++i) {
      const std::string path = pathJoin({home, files[i].rel});
      if (containsStr(agentInspectorReadFileHead(path, kRolloutHeadBytes), needle)) {
        found = path;
        break;
      }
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
