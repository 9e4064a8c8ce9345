#include "history/turn_usage.h"

#include <algorithm>
#include <map>

#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "gateway/value_helpers.h"
#include "history/usage_logs.h"

namespace zanu {

namespace {

struct CallRef {
  int64_t msgCount = 0;
  std::string requestID, ts;
};

// Where each record's question stands in the message list, or -1 when it is not there (the
// question of a reply the request does not hold yet).
std::vector<int64_t> questionPositions(const Json& messages, const std::vector<aiGatewayMessageRecord>& records) {
  std::vector<std::pair<int64_t, std::string>> starts;
  for (size_t i = 0; i < messages.size(); ++i) {
    const Json& item = messages[i];
    if (!item.is_object() || item.empty()) continue;
    std::string q = trimSpace(agentInspectorHistoryQuestionFromItem(item));
    if (!q.empty()) starts.emplace_back(static_cast<int64_t>(i), std::move(q));
  }
  std::vector<int64_t> at(records.size(), -1);
  size_t next = 0;
  for (size_t k = 0; k < records.size(); ++k) {
    // Records merged into one keep the first question's text: the starts between are skipped.
    for (size_t j = next; j < starts.size(); ++j) {
      if (starts[j].second == records[k].Q) {
        at[k] = starts[j].first;
        next = j + 1;
        break;
      }
    }
  }
  return at;
}

// The fingerprints the conversation's first message had in its calls: as the snapshot holds
// it, without the position number the snapshot adds, and, for the first call (where it was also
// the last message), with the prompt-cache marker a client puts on the last block it sends.
std::vector<std::string> firstMessageHashes(const Json& first) {
  std::vector<std::string> out{hashJSON(first)};
  if (!first.is_object()) return out;
  Json bare = first;
  if (bare.contains("id") && bare["id"].is_number()) bare.erase("id");
  out.push_back(hashJSON(bare));
  const Json& content = jsonMember(bare, "content");
  Json marked;
  if (content.is_string()) {
    marked = Json::array({Json{{"type", "text"}, {"text", content}, {"cache_control", {{"type", "ephemeral"}}}}});
  } else if (content.is_array() && !content.empty() && content.back().is_object()) {
    marked = content;
    marked.back()["cache_control"] = Json{{"type", "ephemeral"}};
  }
  if (!marked.is_null()) {
    Json copy = bare;
    copy["content"] = marked;
    out.push_back(hashJSON(copy));
    out.push_back(hashJSON(Json{{"role", jsonMember(bare, "role")}, {"content", std::move(marked)}}));
  }
  return out;
}

std::optional<TimePoint> parseStamp(const std::string& ts) {
  if (isBlank(ts)) return std::nullopt;
  return parseRFC3339(trimSpace(ts));
}

}  // namespace

std::vector<aiGatewayMessageRecord> agentInspectorWithTurnUsage(std::string_view agent,
                                                                const aiGatewayCurrentSnapshot& current,
                                                                std::vector<aiGatewayMessageRecord> records) {
  bool wanted = false;
  for (const auto& r : records) wanted = wanted || isBlank(r.QTime) || isBlank(r.ATime) || isBlank(r.Model);
  if (!wanted || !current.body.is_object()) return records;
  // The conversation as sent: a "messages" list, or a Responses "input" list (Codex), whose
  // calls are told by the input figures of their composition records.
  const Json* items = aiGatewayBodyHistoryItems(current.body);
  if (items == nullptr || !items->is_array() || items->empty()) return records;
  const Json& messages = *items;
  const bool inputShaped = items != getMember(current.body, "messages");
  auto countOf = [inputShaped](const agentCompositionRecord& c) { return inputShaped ? c.input_count : c.msg_count; };
  auto firstHashOf = [inputShaped](const agentCompositionRecord& c) -> const std::string& {
    return inputShaped ? c.first_input_hash : c.first_msg_hash;
  };
  const int64_t total = static_cast<int64_t>(messages.size());
  std::vector<int64_t> at = questionPositions(messages, records);
  int64_t first = -1;
  for (int64_t p : at) {
    if (p >= 0) {
      first = p;
      break;
    }
  }
  if (first < 0) return records;

  // The conversation's calls, newest first: those that carried its first message. A call of an
  // earlier conversation, or of a side conversation run between, carries another one.
  const std::vector<std::string> firstHashes = firstMessageHashes(messages[0]);
  std::vector<CallRef> calls;
  size_t looked = 0;
  // Each call of a conversation adds at least one message; sides and retries are allowed for.
  const size_t lookLimit = static_cast<size_t>(total) * 4 + 256;
  agentCompositionScanBackward(agent, [&](const agentCompositionRecord& c) {
    ++looked;
    const int64_t count = countOf(c);
    if (count > 0 && std::find(firstHashes.begin(), firstHashes.end(), firstHashOf(c)) != firstHashes.end()) {
      // Back in time a conversation only shrinks: a longer one before is another conversation
      // that began alike. One that ends before the first turn: every turn is covered.
      if (calls.empty() && count > total) return looked < lookLimit;  // newer than the snapshot
      if (!calls.empty() && count > calls.back().msgCount) return false;
      if (count <= first) return false;
      calls.push_back({count, c.request_id, c.ts});
      if (count == first + 1) return false;  // the call that asked the first turn
    }
    return looked < lookLimit;
  });
  if (calls.empty()) return records;

  // Their usage records, by request id (by time for a call without one).
  std::map<std::string, agentUsageLogRecord, std::less<>> usage;
  size_t seen = 0;
  const size_t usageLimit = looked + 64;  // the two logs are written one after the other
  agentUsageLogScanBackward(agent, [&](const agentUsageLogRecord& u) {
    ++seen;
    std::string key = !u.request_id.empty() ? "r:" + u.request_id : "t:" + u.ts;
    usage.try_emplace(std::move(key), u);
    return seen < usageLimit;
  });

  for (size_t k = 0; k < records.size(); ++k) {
    if (at[k] < 0) continue;
    int64_t end = total;
    for (size_t n = k + 1; n < records.size(); ++n) {
      if (at[n] >= 0) {
        end = at[n];
        break;
      }
    }
    // The calls whose last message lies within this turn's messages, oldest first.
    std::optional<TimePoint> asked, answered;
    std::string model;
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->msgCount <= at[k] || it->msgCount > end) continue;
      auto u = usage.find(!it->requestID.empty() ? "r:" + it->requestID : "t:" + it->ts);
      if (u == usage.end()) continue;
      auto done = parseStamp(u->second.ts);
      if (!done) continue;
      if (!asked) asked = *done - std::chrono::milliseconds(std::max<int64_t>(0, u->second.latency_ms));
      answered = *done;
      if (!isBlank(u->second.model)) model = trimSpace(u->second.model);
    }
    auto& rec = records[k];
    if (!asked) continue;
    if (isBlank(rec.QTime)) rec.QTime = formatRFC3339(*asked);
    if (isBlank(rec.ATime)) rec.ATime = formatRFC3339(*answered);
    if (isBlank(rec.Model)) rec.Model = model;
  }
  return records;
}

std::string agentInspectorTurnUsageStamp(std::string_view agent) { return agentUsageLogsStamp(agent); }

}  // namespace zanu
