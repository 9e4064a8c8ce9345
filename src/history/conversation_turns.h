#pragma once
// Conversation turns: one user question with the steps the assistant took for it (thinking,
// tool calls with their results, answer text), rebuilt from the captured request body. The
// turn object is the one the history database stores and the reply rebuild reads:
// {"q", "a", "steps", "status", "ts", "start_ts", "credit", "model"}. Pure functions.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/json.h"
#include "gateway/history_records.h"

namespace zanu {

// Tool id -> position of its tool step in the step list being built.
using agentInspectorStepIndex = std::map<std::string, size_t, std::less<>>;

void agentInspectorAppendCurrentHistoryTextStep(Json& steps, std::string_view text);
void agentInspectorAppendCurrentHistoryThinkingStep(Json& steps, std::string_view text);
void agentInspectorCurrentHistoryUpsertToolStep(Json& steps, agentInspectorStepIndex& index, const Json& record);
std::string agentInspectorCurrentHistoryAnswerFromSteps(const Json& steps);

bool agentInspectorCurrentHistoryShouldSkipClaudeText(std::string_view text);
bool agentInspectorCurrentHistoryShouldSkipUserText(std::string_view text);
std::string agentInspectorClaudeUserQuestion(const Json& message);
bool agentInspectorClaudeAssistantMessageHasToolActivity(const Json& message);
bool agentInspectorClaudeHasLaterToolActivityInTurn(const std::vector<Json>& messages, size_t position);

// One entry per kept message ("role" "user" or "assistant").
std::vector<Json> agentInspectorBuildClaudeTurns(const std::vector<Json>& messages, std::string_view model);
std::vector<Json> agentInspectorBuildCurrentOnlyClaudeTurns(const aiGatewayCurrentSnapshot& current);
std::vector<Json> agentInspectorBuildInputTurns(const std::vector<Json>& items, std::string_view model);
std::vector<Json> agentInspectorBuildCurrentOnlyInputTurns(const aiGatewayCurrentSnapshot& current);
// Title and summary requests: no turns.
bool agentInspectorShouldSkipCurrentSnapshot(const aiGatewayCurrentSnapshot& current);
std::vector<Json> agentInspectorBuildCurrentOnlyPersistedTurns(const aiGatewayCurrentSnapshot& current);

bool agentInspectorIsContinuationPrompt(std::string_view text);
Json agentInspectorCloneSteps(const Json& steps);
Json agentInspectorPreferContinuationTurn(const Json& earlier, const Json& continuation);
std::vector<Json> agentInspectorCollapseContinuationTurns(const std::vector<Json>& turns);

// The tool display object at (step, tool) of an object's "steps"; none when out of range or
// the step is no tool step.
std::optional<Json> agentInspectorCurrentHistoryToolFromItem(const Json& obj, int64_t stepIndex, int64_t toolIndex);

}  // namespace zanu
