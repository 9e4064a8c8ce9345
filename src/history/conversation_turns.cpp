#include "history/conversation_turns.h"

#include <array>

#include "base/strings.h"
#include "gateway/reply_loader.h"
#include "gateway/request_reading.h"
#include "gateway/tool_activity.h"
#include "gateway/value_helpers.h"
#include "history/snapshot_records.h"
#include "history/tool_display.h"

namespace zanu {

namespace {

std::string turnRole(const Json& m) {
  const Json& r = jsonMember(m, "role");
  return r.is_string() ? trimSpace(r.get<std::string>()) : "";
}

std::string turnType(const Json& part) {
  const Json& t = jsonMember(part, "type");
  return t.is_string() ? trimSpace(t.get<std::string>()) : "";
}

// A member that is a text, untrimmed; "" otherwise.
std::string rawText(const Json& obj, std::string_view key) {
  const Json& v = jsonMember(obj, key);
  return v.is_string() ? v.get<std::string>() : "";
}

std::string firstNonBlankOf(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    if (auto t = aiGatewayTextOf(obj, k); !t.empty()) return t;
  }
  return "";
}

size_t stepCount(const Json& turn) {
  const Json& s = jsonMember(turn, "steps");
  return s.is_array() ? s.size() : 0;
}

}  // namespace

void agentInspectorAppendCurrentHistoryTextStep(Json& steps, std::string_view text) {
  std::string t = trimSpace(text);
  if (t.empty()) return;
  steps.push_back(Json{{"type", "text"}, {"text", t}});
}

void agentInspectorAppendCurrentHistoryThinkingStep(Json& steps, std::string_view text) {
  std::string t = trimSpace(text);
  if (t.empty()) return;
  steps.push_back(Json{{"type", "thinking"}, {"text", t}});
}

void agentInspectorCurrentHistoryUpsertToolStep(Json& steps, agentInspectorStepIndex& index, const Json& record) {
  if (!isNonEmptyObject(record)) return;
  if (!steps.is_array()) steps = Json::array();
  std::string id = aiGatewayTextOf(record, "tool_id");
  std::string name = aiGatewayTextOf(record, "tool_name");
  std::string input = aiGatewayTextOf(record, "input");
  std::string output = aiGatewayTextOf(record, "output");
  if (!id.empty()) {
    if (auto it = index.find(id); it != index.end() && it->second < steps.size()) {
      Json& step = steps[it->second];
      Json* tools = step.is_object() && step.contains("tools") ? &step["tools"] : nullptr;
      if (tools && tools->is_array() && !tools->empty()) {
        Json& first = (*tools)[0];
        if (first.is_object()) {
          if (aiGatewayTextOf(first, "arg").empty() && !input.empty()) {
            Json d = agentInspectorBuildToolDisplay(name, input, output);
            if (d.contains("arg")) first["arg"] = d["arg"];
          }
          if (!output.empty()) {
            Json d = agentInspectorBuildToolDisplay(name, input, output);
            if (d.contains("result")) first["result"] = d["result"];
            if (d.contains("diff")) first["diff"] = d["diff"];
          }
          return;
        }
      }
    }
  }
  steps.push_back(Json{{"type", "tool"}, {"tools", Json::array({agentInspectorBuildToolDisplay(name, input, output)})}});
  if (!id.empty()) index[id] = steps.size() - 1;
}

std::string agentInspectorCurrentHistoryAnswerFromSteps(const Json& steps) {
  if (!steps.is_array()) return "";
  std::vector<std::string> texts;
  for (const auto& s : steps) {
    if (rawText(s, "type") != "text") continue;
    std::string t = aiGatewayTextOf(s, "text");
    if (!t.empty()) texts.push_back(std::move(t));
  }
  return trimSpace(joinStrings(texts, "\n\n"));
}

bool agentInspectorCurrentHistoryShouldSkipClaudeText(std::string_view text) {
  std::string t = trimSpace(text);
  if (t.empty()) return true;
  std::string lower = historyLowerText(t);
  for (std::string_view needle : {"updated task #", "<tool_use_error>", "<persisted-output>", "shell cwd was reset",
                                  "running…", "timeout 10m"}) {
    if (containsStr(lower, needle)) return true;
  }
  if (containsStr(lower, "the file /home/") && containsStr(lower, "has been updated successfully")) return true;
  for (std::string_view prefix : {"● ", "❯ ", "✻ ", "✽ "}) {
    if (t.starts_with(prefix)) return true;
  }
  return false;
}

bool agentInspectorCurrentHistoryShouldSkipUserText(std::string_view text) {
  std::string cleaned = aiGatewaySanitizeUserQuestion(text);
  if (cleaned.empty()) return true;
  auto [kind, reason] = aiGatewayClassifyQuestion(cleaned);
  if (kind != "user" || reason == "suggestion_mode") return true;
  return agentInspectorCurrentHistoryShouldSkipClaudeText(cleaned);
}

std::string agentInspectorClaudeUserQuestion(const Json& message) {
  if (!isNonEmptyObject(message)) return "";
  const Json& c = jsonMember(message, "content");
  if (c.is_array() && !c.empty()) {
    std::vector<std::string> kept;
    for (const auto& part : c) {
      std::string t = trimSpace(aiGatewaySanitizeUserQuestion(aiGatewayContentPartToText(part)));
      if (!t.empty()) kept.push_back(std::move(t));
    }
    return trimSpace(joinStrings(kept, "\n"));
  }
  std::string flat = trimSpace(aiGatewaySanitizeUserQuestion(aiGatewayFlattenPromptValue(c)));
  if (!flat.empty()) return flat;
  return trimSpace(aiGatewaySanitizeUserQuestion(aiGatewayContentPartToText(message)));
}

bool agentInspectorClaudeAssistantMessageHasToolActivity(const Json& message) {
  const Json& c = jsonMember(message, "content");
  if (!c.is_array()) return false;
  for (const auto& part : c) {
    if (!isNonEmptyObject(part)) continue;
    std::string t = turnType(part);
    if (t == "thinking" || t == "tool_use" || t == "tool_result" || t == "function_call_output") return true;
  }
  return false;
}

bool agentInspectorClaudeHasLaterToolActivityInTurn(const std::vector<Json>& messages, size_t position) {
  for (size_t i = position + 1; i < messages.size(); ++i) {
    const Json& m = messages[i];
    std::string role = turnRole(m);
    if (role == "user") return aiGatewayItemIsToolResult(m);
    if (role == "assistant" && agentInspectorClaudeAssistantMessageHasToolActivity(m)) return true;
  }
  return false;
}

std::vector<Json> agentInspectorBuildClaudeTurns(const std::vector<Json>& messages, std::string_view modelIn) {
  std::string model = trimSpace(modelIn);
  std::vector<Json> entries;
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t assistant = kNone;  // position of the newest assistant entry
  agentInspectorStepIndex index;
  for (size_t i = 0; i < messages.size(); ++i) {
    const Json& m = messages[i];
    if (!isNonEmptyObject(m)) continue;
    std::string role = turnRole(m);
    if (role.empty()) continue;
    if (role == "user" && aiGatewayItemIsToolResult(m)) {
      if (assistant == kNone) continue;
      Json& entry = entries[assistant];
      Json& steps = entry["steps"];
      for (const auto& r : aiGatewayToolResultsFromMessage(m)) agentInspectorCurrentHistoryUpsertToolStep(steps, index, r);
      entry["a"] = agentInspectorCurrentHistoryAnswerFromSteps(steps);
      continue;
    }
    if (role == "user") {
      std::string q = agentInspectorClaudeUserQuestion(m);
      if (agentInspectorCurrentHistoryShouldSkipUserText(q)) continue;
      Json e = Json::object();
      e["role"] = "user";
      e["text"] = q;
      e["q"] = q;
      e["a"] = "";
      e["steps"] = Json::array();
      e["status"] = "done";
      e["ts"] = 0;
      e["start_ts"] = 0;
      e["credit"] = 0;
      e["model"] = model;
      entries.push_back(std::move(e));
      assistant = kNone;
      index.clear();
      continue;
    }
    if (role != "assistant") continue;
    index.clear();
    Json steps = Json::array();
    bool a = agentInspectorClaudeAssistantMessageHasToolActivity(m);
    bool later = agentInspectorClaudeHasLaterToolActivityInTurn(messages, i);
    const Json& content = jsonMember(m, "content");
    if (content.is_array()) {
      for (const auto& part : content) {
        if (isNonEmptyObject(part)) {
          std::string type = turnType(part);
          if (type == "thinking") {
            agentInspectorAppendCurrentHistoryThinkingStep(steps, aiGatewayTextOf(part, "thinking"));
          } else if (type == "tool_use") {
            Json rec{{"tool_id", aiGatewayTextOf(part, "id")},
                     {"tool_name", aiGatewayTextOf(part, "name")},
                     {"input", trimSpace(aiGatewayJSONString(jsonMember(part, "input")))}};
            agentInspectorCurrentHistoryUpsertToolStep(steps, index, rec);
          } else if (type == "tool_result" || type == "function_call_output") {
            Json rec{{"tool_id", firstNonBlankOf(part, {"tool_use_id", "tool_id", "call_id"})},
                     {"tool_name", firstNonBlankOf(part, {"name", "tool_name"})},
                     {"output", trimSpace(aiGatewayFlattenPromptValue(jsonMember(part, "content")))}};
            agentInspectorCurrentHistoryUpsertToolStep(steps, index, rec);
          } else {
            std::string t = trimSpace(aiGatewayContentPartToText(part));
            if (!t.empty() && !agentInspectorCurrentHistoryShouldSkipClaudeText(t)) {
              if (a || later) {
                agentInspectorAppendCurrentHistoryThinkingStep(steps, t);
              } else {
                agentInspectorAppendCurrentHistoryTextStep(steps, t);
              }
            }
          }
          continue;
        }
        std::string t = trimSpace(aiGatewayContentPartToText(part));
        if (!t.empty() && !agentInspectorCurrentHistoryShouldSkipClaudeText(t)) {
          if (later) {
            agentInspectorAppendCurrentHistoryThinkingStep(steps, t);
          } else {
            agentInspectorAppendCurrentHistoryTextStep(steps, t);
          }
        }
      }
    }
    if (steps.empty()) continue;
    Json e = Json::object();
    e["role"] = "assistant";
    e["text"] = "";
    e["q"] = "";
    e["a"] = agentInspectorCurrentHistoryAnswerFromSteps(steps);
    e["steps"] = std::move(steps);
    e["status"] = "text";
    e["ts"] = 0;
    e["start_ts"] = 0;
    e["credit"] = 0;
    e["model"] = model;
    entries.push_back(std::move(e));
    assistant = entries.size() - 1;
  }
  return entries;
}

std::vector<Json> agentInspectorBuildCurrentOnlyClaudeTurns(const aiGatewayCurrentSnapshot& current) {
  return agentInspectorBuildClaudeTurns(aiGatewayExtractMessages(current.body), current.model);
}

std::vector<Json> agentInspectorBuildInputTurns(const std::vector<Json>& items, std::string_view modelIn) {
  std::string model = trimSpace(modelIn);
  std::vector<Json> turns;
  std::optional<Json> open;
  Json steps = Json::array();
  agentInspectorStepIndex index;
  auto close = [&] {
    if (!open) return;
    (*open)["steps"] = steps;
    (*open)["a"] = agentInspectorCurrentHistoryAnswerFromSteps(steps);
    turns.push_back(std::move(*open));
    open.reset();
    steps = Json::array();
    index.clear();
  };
  for (const auto& item : items) {
    if (!isNonEmptyObject(item)) continue;
    if (std::string q = agentInspectorHistoryQuestionFromItem(item); !q.empty()) {
      close();
      open = Json{{"q", q}, {"model", model}, {"status", "text"}, {"ts", 0}, {"start_ts", 0}, {"credit", 0}};
      continue;
    }
    if (!open) continue;
    agentInspectorAppendCurrentHistoryThinkingStep(steps, agentInspectorHistoryThinkingFromItem(item));
    for (const auto& r : aiGatewayToolCallsFromMessage(item)) agentInspectorCurrentHistoryUpsertToolStep(steps, index, r);
    for (const auto& r : aiGatewayToolResultsFromMessage(item)) agentInspectorCurrentHistoryUpsertToolStep(steps, index, r);
    for (const auto& r : aiGatewayToolCallsFromInputItem(item)) agentInspectorCurrentHistoryUpsertToolStep(steps, index, r);
    for (const auto& r : aiGatewayToolResultsFromInputItem(item)) agentInspectorCurrentHistoryUpsertToolStep(steps, index, r);
    agentInspectorAppendCurrentHistoryTextStep(steps, agentInspectorHistoryAnswerFromItem(item));
  }
  close();
  return turns;
}

std::vector<Json> agentInspectorBuildCurrentOnlyInputTurns(const aiGatewayCurrentSnapshot& current) {
  return agentInspectorBuildInputTurns(aiGatewayCurrentHistoryItems(current), current.model);
}

bool agentInspectorShouldSkipCurrentSnapshot(const aiGatewayCurrentSnapshot& current) {
  if (!isNonEmptyObject(current.body)) return false;
  return aiGatewayShouldSkipInternalPrompt(aiGatewayBuildSystemPrompt(current.body));
}

std::vector<Json> agentInspectorBuildCurrentOnlyPersistedTurns(const aiGatewayCurrentSnapshot& current) {
  if (agentInspectorShouldSkipCurrentSnapshot(current)) return {};
  if (aiGatewayExtractMessages(current.body).empty()) return agentInspectorBuildCurrentOnlyInputTurns(current);
  std::vector<Json> turns;
  std::optional<Json> open;
  for (const Json& e : agentInspectorBuildCurrentOnlyClaudeTurns(current)) {
    std::string role = rawText(e, "role");
    if (role == "user") {
      if (open) turns.push_back(std::move(*open));
      Json t = Json::object();
      t["q"] = aiGatewayTextOf(e, "q");
      t["a"] = "";
      t["steps"] = Json::array();
      t["status"] = aiGatewayFirstNonEmpty({aiGatewayTextOf(e, "status"), "pending"});
      t["ts"] = jsonMember(e, "ts");
      t["start_ts"] = jsonMember(e, "start_ts");
      t["credit"] = jsonMember(e, "credit");
      t["model"] = aiGatewayFirstNonEmpty({aiGatewayTextOf(e, "model"), current.model});
      open = std::move(t);
      continue;
    }
    if (!open) continue;
    Json& t = *open;
    Json steps = agentInspectorCloneSteps(jsonMember(t, "steps"));
    for (const auto& s : agentInspectorCloneSteps(jsonMember(e, "steps"))) steps.push_back(s);
    t["a"] = agentInspectorCurrentHistoryAnswerFromSteps(steps);
    t["steps"] = std::move(steps);
    t["status"] = aiGatewayFirstNonEmpty({aiGatewayTextOf(e, "status"), aiGatewayTextOf(t, "status"), "text"});
    if (auto m = aiGatewayTextOf(e, "model"); !m.empty()) t["model"] = m;
    for (const char* key : {"start_ts", "ts", "credit"}) {
      if (const Json* v = getMember(e, key); v && !v->is_null()) t[key] = *v;
    }
  }
  if (open) turns.push_back(std::move(*open));
  return agentInspectorCollapseContinuationTurns(turns);
}

bool agentInspectorIsContinuationPrompt(std::string_view text) {
  static const std::array<std::string_view, 10> words = {"go",  "go on", "proceed", "continue", "keep going",
                                                         "接着", "继续",  "继续吧",  "继续一下", "继续执行"};
  std::string n = agentInspectorNormalizeQuestion(text);
  for (auto w : words) {
    if (n == w) return true;
  }
  return false;
}

Json agentInspectorCloneSteps(const Json& steps) {
  Json out = Json::array();
  if (!steps.is_array()) return out;
  for (const auto& s : steps) {
    if (isNonEmptyObject(s)) out.push_back(s);
  }
  return out;
}

Json agentInspectorPreferContinuationTurn(const Json& earlier, const Json& cont) {
  Json r = earlier.is_object() ? earlier : Json::object();
  size_t eLen = stepCount(earlier), cLen = stepCount(cont);
  if (cont.is_object()) {
    for (auto it = cont.begin(); it != cont.end(); ++it) {
      const std::string& key = it.key();
      const Json& v = it.value();
      if (key == "q" || key == "start_ts") continue;
      if (key == "a") {
        std::string c = aiGatewayTextOf(cont, "a"), e = aiGatewayTextOf(earlier, "a");
        if (c.empty()) continue;
        if (e.empty() || cLen >= eLen || codePointCount(c) >= codePointCount(e)) r["a"] = c;
        continue;
      }
      if (key == "steps") {
        Json s = agentInspectorCloneSteps(v);
        if (s.empty()) continue;
        if (agentInspectorCloneSteps(jsonMember(earlier, "steps")).empty() || cLen >= eLen) r["steps"] = std::move(s);
        continue;
      }
      if (v.is_null()) continue;
      if (v.is_string() && isBlank(v.get<std::string>())) continue;
      r[key] = v;
    }
  }
  if (!r.contains("steps")) r["steps"] = agentInspectorCloneSteps(jsonMember(earlier, "steps"));
  if (aiGatewayTextOf(r, "a").empty()) r["a"] = aiGatewayTextOf(earlier, "a");
  return r;
}

std::vector<Json> agentInspectorCollapseContinuationTurns(const std::vector<Json>& turns) {
  if (turns.size() < 2) return turns;
  std::vector<Json> out{turns.front()};
  for (size_t i = 1; i < turns.size(); ++i) {
    const Json& q = jsonMember(turns[i], "q");
    if (q.is_string() && agentInspectorIsContinuationPrompt(trimSpace(q.get<std::string>()))) {
      out.back() = agentInspectorPreferContinuationTurn(out.back(), turns[i]);
    } else {
      out.push_back(turns[i]);
    }
  }
  return out;
}

std::optional<Json> agentInspectorCurrentHistoryToolFromItem(const Json& obj, int64_t stepIndex, int64_t toolIndex) {
  Json steps = agentInspectorCloneSteps(jsonMember(obj, "steps"));
  if (stepIndex < 0 || static_cast<size_t>(stepIndex) >= steps.size()) return std::nullopt;
  const Json& step = steps[static_cast<size_t>(stepIndex)];
  if (aiGatewayTextOf(step, "type") != "tool") return std::nullopt;
  std::vector<const Json*> tools;
  const Json& list = jsonMember(step, "tools");
  if (list.is_array()) {
    for (const auto& t : list) {
      if (isNonEmptyObject(t)) tools.push_back(&t);
    }
  }
  if (toolIndex < 0 || static_cast<size_t>(toolIndex) >= tools.size()) return std::nullopt;
  return *tools[static_cast<size_t>(toolIndex)];
}

}  // namespace zanu
