#include "history/snapshot_records.h"

#include <chrono>
#include <set>

#include "base/strings.h"
#include "gateway/history_files.h"
#include "gateway/request_ids.h"
#include "gateway/reply_items.h"
#include "gateway/request_reading.h"
#include "gateway/value_helpers.h"
#include "history/current_reply.h"

namespace zanu {

namespace {

std::string recRole(const Json& item) {
  const Json& r = jsonMember(item, "role");
  return r.is_string() ? trimSpace(r.get<std::string>()) : "";
}

std::string recType(const Json& part) {
  const Json& t = jsonMember(part, "type");
  return t.is_string() ? trimSpace(t.get<std::string>()) : "";
}

bool recCommentary(const Json& item) {
  const Json& p = jsonMember(item, "phase");
  return p.is_string() && equalFoldASCII(trimSpace(p.get<std::string>()), "commentary");
}

bool recStructured(const Json& item) {
  const Json& c = jsonMember(item, "content");
  if (!c.is_array()) return false;
  for (const auto& part : c) {
    if (!isNonEmptyObject(part)) continue;
    std::string t = recType(part);
    if (t == "thinking" || t == "tool_use") return true;
  }
  return false;
}

std::string recJoin(const std::string& a, const std::string& b) {
  return trimSpace(aiGatewayJoinUniqueText({a, b}));
}

std::string toolCallKey(const aiGatewayMessageToolCall& c) {
  return trimSpace(c.name) + "|" + trimSpace(c.input) + "|" + trimSpace(c.output);
}

void closeRecord(std::optional<aiGatewayMessageRecord>& open, agentInspectorToolIndex& index,
                 std::vector<aiGatewayMessageRecord>& out) {
  if (!open) return;
  auto& r = *open;
  r.Q = trimSpace(r.Q);
  r.A = trimSpace(r.A);
  r.Thinking = trimSpace(r.Thinking);
  r.ToolCalls = aiGatewayCompactMessageToolCalls(r.ToolCalls);
  if (!r.Q.empty() || !r.A.empty() || !r.Thinking.empty() || !r.ToolCalls.empty()) out.push_back(std::move(r));
  open.reset();
  index.clear();
}

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  return r;
}

// The items of aiGatewayCurrentHistoryItems, pointed at in place rather than copied.
std::vector<const Json*> currentItemsInPlace(const aiGatewayCurrentSnapshot& current) {
  std::vector<const Json*> out;
  const Json& body = current.body;
  if (!isNonEmptyObject(body)) return out;
  const Json& messages = jsonMember(body, "messages");
  const Json& input = jsonMember(body, "input");
  const Json* list = nullptr;
  if (messages.is_array() && !messages.empty()) {
    list = &messages;
  } else if (input.is_array() && !input.empty()) {
    list = &input;
  } else if (getMember(body, "input") != nullptr && !input.is_null()) {
    out.push_back(&input);
    return out;
  }
  if (list == nullptr) return out;
  out.reserve(list->size());
  for (const auto& item : *list) out.push_back(&item);
  return out;
}

bool withinMergeWindow(const aiGatewayMessageRecord& earlier, const aiGatewayMessageRecord& later) {
  auto ta = agentInspectorMessageTime(earlier);
  auto tb = agentInspectorMessageTime(later);
  if (ta && tb) {
    auto gap = *ta > *tb ? *ta - *tb : *tb - *ta;
    return gap <= std::chrono::seconds(1200);
  }
  return true;
}

}  // namespace

std::string historyLowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s, i);
    if (d.valid) {
      appendUTF8(out, lowerRune(d.rune));
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

Json aiGatewayMessageRecord::toJson() const {
  Json j = Json::object();
  if (!Q.empty()) j["q"] = Q;
  if (!A.empty()) j["a"] = A;
  if (!QTime.empty()) j["qTime"] = QTime;
  if (!ATime.empty()) j["aTime"] = ATime;
  if (!Model.empty()) j["model"] = Model;
  if (!Thinking.empty()) j["thinking"] = Thinking;
  if (!ToolCalls.empty()) {
    Json calls = Json::array();
    for (const auto& c : ToolCalls) calls.push_back(c.toJson());
    j["tool_calls"] = std::move(calls);
  }
  return j;
}

std::string agentInspectorHistoryQuestionFromItem(const Json& item) {
  if (!isNonEmptyObject(item) || recRole(item) != "user" || aiGatewayItemIsToolResult(item)) return "";
  const Json& c = jsonMember(item, "content");
  if (c.is_string()) {
    std::string t = trimSpace(c.get<std::string>());
    if (!t.empty()) return aiGatewaySanitizeUserQuestion(t);
  }
  if (c.is_array() && !c.empty()) {
    std::vector<std::string> kept;
    for (const auto& part : c) {
      std::string t = trimSpace(aiGatewaySanitizeUserQuestion(trimSpace(aiGatewayContentPartToText(part))));
      if (!t.empty()) kept.push_back(std::move(t));
    }
    if (!kept.empty()) return trimSpace(joinStrings(kept, "\n"));
  }
  std::string own = trimSpace(aiGatewayContentPartToText(item));
  if (!own.empty()) return aiGatewaySanitizeUserQuestion(own);
  return "";
}

std::string agentInspectorHistoryThinkingFromItem(const Json& item) {
  if (!isNonEmptyObject(item) || recRole(item) != "assistant") return "";
  if (!recCommentary(item) && !recStructured(item)) return "";
  std::vector<std::string> kept;
  const Json& c = jsonMember(item, "content");
  if (c.is_array()) {
    for (const auto& part : c) {
      std::string t;
      if (isNonEmptyObject(part)) {
        std::string type = recType(part);
        if (type.empty() || type == "text" || type == "output_text") {
          t = trimSpace(aiGatewayContentPartToText(part));
        } else if (type == "thinking") {
          t = aiGatewayTextOf(part, "thinking");
        }
      } else {
        t = trimSpace(aiGatewayContentPartToText(part));
      }
      if (!t.empty()) kept.push_back(std::move(t));
    }
  }
  if (!kept.empty()) return trimSpace(aiGatewayJoinUniqueText(kept));
  return trimSpace(aiGatewayContentPartToText(item));
}

std::string agentInspectorHistoryAnswerFromItem(const Json& item) {
  if (!isNonEmptyObject(item) || recRole(item) != "assistant" || recCommentary(item)) return "";
  bool structured = recStructured(item);
  std::vector<std::string> kept;
  const Json& c = jsonMember(item, "content");
  if (c.is_array()) {
    for (const auto& part : c) {
      std::string t;
      if (isNonEmptyObject(part)) {
        std::string type = recType(part);
        if (!structured && (type.empty() || type == "text" || type == "output_text")) {
          t = trimSpace(aiGatewayContentPartToText(part));
        }
      } else {
        t = trimSpace(aiGatewayContentPartToText(part));
      }
      if (!t.empty()) kept.push_back(std::move(t));
    }
  }
  if (!kept.empty()) return trimSpace(aiGatewayJoinUniqueText(kept));
  if (structured) return "";
  return trimSpace(aiGatewayContentPartToText(item));
}

void agentInspectorMergeHistoryToolStep(aiGatewayMessageRecord* open, agentInspectorToolIndex& index,
                                        const Json& step) {
  if (open == nullptr || !isNonEmptyObject(step)) return;
  std::string name = aiGatewayTextOf(step, "tool_name");
  std::string input = aiGatewayTextOf(step, "input");
  std::string output = aiGatewayTextOf(step, "output");
  if (name.empty() && input.empty() && output.empty()) return;
  std::string id = aiGatewayTextOf(step, "tool_id");
  auto& calls = open->ToolCalls;
  auto update = [&](size_t p) {
    if (p >= calls.size()) return;
    auto& e = calls[p];
    if (e.name.empty()) e.name = name;
    auto mergeText = [](std::string& stored, const std::string& fresh) {
      if (stored.empty()) {
        stored = fresh;
      } else if (!fresh.empty() && fresh != stored) {
        stored = aiGatewayCompactText(aiGatewayJoinUniqueText({stored, fresh}), 12000);
      }
    };
    mergeText(e.input, input);
    mergeText(e.output, output);
  };
  if (!id.empty()) {
    if (auto it = index.find(id); it != index.end()) {
      update(it->second);
    } else {
      calls.push_back({name, input, output, 0});
      index[id] = calls.size() - 1;
    }
    return;
  }
  for (size_t p = 0; p < calls.size(); ++p) {
    const auto& e = calls[p];
    std::string en = trimSpace(e.name), ei = trimSpace(e.input), eo = trimSpace(e.output);
    if (en != name) continue;
    if (!(input.empty() || ei.empty() || ei == input)) continue;
    if (!(output.empty() || eo.empty() || eo == output)) continue;
    update(p);
    return;
  }
  calls.push_back({name, input, output, 0});
}

std::vector<aiGatewayMessageRecord> agentInspectorBuildSnapshotHistory(const aiGatewayCurrentSnapshot& current,
                                                                       const aiGatewayReplySnapshot& reply) {
  std::vector<aiGatewayMessageRecord> records;
  std::optional<aiGatewayMessageRecord> open;
  agentInspectorToolIndex index;
  for (const Json* itemPtr : currentItemsInPlace(current)) {
    const Json& item = *itemPtr;
    if (!isNonEmptyObject(item)) continue;
    std::string q = agentInspectorHistoryQuestionFromItem(item);
    if (!q.empty()) {
      closeRecord(open, index, records);
      open.emplace();
      open->Q = q;
      continue;
    }
    if (!open) continue;
    if (auto t = agentInspectorHistoryThinkingFromItem(item); !t.empty()) open->Thinking = recJoin(open->Thinking, t);
    if (auto a = agentInspectorHistoryAnswerFromItem(item); !a.empty()) open->A = recJoin(open->A, a);
    for (const auto& s : aiGatewayToolCallsFromMessage(item)) agentInspectorMergeHistoryToolStep(&*open, index, s);
    for (const auto& s : aiGatewayToolResultsFromMessage(item)) agentInspectorMergeHistoryToolStep(&*open, index, s);
    for (const auto& s : aiGatewayToolCallsFromInputItem(item)) agentInspectorMergeHistoryToolStep(&*open, index, s);
    for (const auto& s : aiGatewayToolResultsFromInputItem(item)) agentInspectorMergeHistoryToolStep(&*open, index, s);
  }
  closeRecord(open, index, records);

  std::string question = aiGatewayCurrentQuestion(current);
  std::string answer = aiGatewaySanitizeMessageAnswer(reply.answer);
  // reply.json keeps a finished reply's text only in its items: without them the last turn of a
  // conversation would read as unanswered. Texts the request already holds are answered there.
  if (isBlank(answer) && !reply.items.empty()) {
    auto committed = aiGatewayCommittedAssistantTexts(current);
    answer = aiGatewaySanitizeMessageAnswer(aiGatewayReplyItemsText(reply.items, "text", &committed));
  }
  std::string thinking = trimSpace(reply.thinking);
  std::string model = aiGatewayFirstNonEmpty({aiGatewayReplyPrimaryModel(reply), trimSpace(current.model)});
  std::string qTime = aiGatewayMessageQuestionTime(current, reply);
  std::string aTime = aiGatewayMessageAnswerTime(reply);
  auto calls = aiGatewayBuildMessageToolCalls({}, reply);
  if (isBlank(question) && isBlank(answer) && thinking.empty() && calls.empty()) return records;
  if (!records.empty() &&
      agentInspectorNormalizeQuestion(records.back().Q) == agentInspectorNormalizeQuestion(question)) {
    auto& last = records.back();
    if (isBlank(last.A)) {
      last.A = answer;
    } else if (!isBlank(answer)) {
      last.A = recJoin(last.A, answer);
    }
    if (isBlank(last.QTime)) last.QTime = qTime;
    if (!isBlank(aTime)) last.ATime = aTime;
    if (!isBlank(model)) last.Model = model;
    if (!thinking.empty()) last.Thinking = recJoin(last.Thinking, thinking);
    last.ToolCalls = agentInspectorMergeToolCalls(last.ToolCalls, calls);
    return records;
  }
  records.push_back({question, answer, qTime, aTime, model, thinking, std::move(calls)});
  return records;
}

std::string agentInspectorCanonicalQuestion(std::string_view textIn) {
  std::string text = trimSpace(replaceAll(textIn, "\r\n", "\n"));
  if (text.empty()) return "";
  auto lines = splitString(text, "\n");
  size_t qLine = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (trimSpace(lines[i]) == "Q") {
      qLine = i;
      break;
    }
  }
  if (qLine + 1 >= lines.size()) return text;
  std::vector<std::string> taken;
  for (size_t i = qLine + 1; i < lines.size(); ++i) {
    std::string t = trimSpace(lines[i]);
    if (t.empty() && !taken.empty()) break;
    if (t == "A" || t == "a" || t == "q" || t == "工具" || t == "模型") break;
    if (t.starts_with("模型:") || t.starts_with("模型：")) break;
    taken.push_back(lines[i]);
  }
  if (taken.empty()) return text;
  return trimSpace(joinStrings(taken, "\n"));
}

std::string agentInspectorNormalizeQuestion(std::string_view text) {
  return trimSpace(joinStrings(splitFields(historyLowerText(agentInspectorCanonicalQuestion(text))), " "));
}

std::optional<TimePoint> agentInspectorMessageTime(const aiGatewayMessageRecord& record) {
  for (const std::string* t : {&record.ATime, &record.QTime}) {
    if (isBlank(*t)) continue;
    if (auto p = parseRFC3339(trimSpace(*t))) return p;
  }
  return std::nullopt;
}

bool agentInspectorShouldMergeHistoryRecord(const aiGatewayMessageRecord& earlier,
                                            const aiGatewayMessageRecord& later) {
  std::string a = agentInspectorNormalizeQuestion(earlier.Q);
  std::string b = agentInspectorNormalizeQuestion(later.Q);
  if (a.empty() || b.empty() || a != b) return false;
  return withinMergeWindow(earlier, later);
}

std::vector<aiGatewayMessageToolCall> agentInspectorMergeToolCalls(const std::vector<aiGatewayMessageToolCall>& first,
                                                                   const std::vector<aiGatewayMessageToolCall>& second) {
  if (first.empty()) return second;
  std::vector<aiGatewayMessageToolCall> out = first;
  std::set<std::string> keys;
  for (const auto& c : first) keys.insert(toolCallKey(c));
  for (const auto& c : second) {
    if (keys.insert(toolCallKey(c)).second) out.push_back(c);
  }
  return out;
}

std::vector<aiGatewayMessageRecord> agentInspectorCollapseHistoryRecords(
    const std::vector<aiGatewayMessageRecord>& records) {
  return agentInspectorCollapseHistoryRecords(std::vector<aiGatewayMessageRecord>(records));
}

std::vector<aiGatewayMessageRecord> agentInspectorCollapseHistoryRecords(std::vector<aiGatewayMessageRecord>&& records) {
  if (records.size() < 2) return std::move(records);
  std::vector<aiGatewayMessageRecord> out;
  out.reserve(records.size());
  // The kept record's question never changes once it is not blank, so its normalised form is
  // worked out once.
  std::string keptNorm;
  for (auto& r : records) {
    std::string norm = agentInspectorNormalizeQuestion(r.Q);
    if (!out.empty() && !norm.empty() && norm == keptNorm && withinMergeWindow(out.back(), r)) {
      auto& kept = out.back();
      if (isBlank(kept.Q)) kept.Q = r.Q;
      if (isBlank(kept.QTime)) kept.QTime = r.QTime;
      if (!isBlank(r.A)) kept.A = r.A;
      if (!isBlank(r.ATime)) kept.ATime = r.ATime;
      if (!isBlank(r.Model)) kept.Model = r.Model;
      if (!isBlank(r.Thinking)) kept.Thinking = r.Thinking;
      kept.ToolCalls = agentInspectorMergeToolCalls(kept.ToolCalls, r.ToolCalls);
      continue;
    }
    out.push_back(std::move(r));
    keptNorm = std::move(norm);
  }
  return out;
}

std::string agentInspectorCompactText(std::string_view textIn, int64_t limit) {
  std::string text = replaceAll(replaceAll(trimSpace(textIn), "\r\n", "\n"), "\n\n", "\n");
  if (limit <= 0 || codePointCount(text) <= static_cast<size_t>(limit)) return text;
  return trimSpace(firstCodePoints(text, static_cast<size_t>(limit))) + "...";
}

}  // namespace zanu
