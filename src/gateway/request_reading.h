#pragma once
// Meaning read out of captured request bodies in the three dialects (chat messages,
// Anthropic content parts, Responses input items): the user's question, internal prompts,
// the system prompt, shortened texts and the times of a history record. Pure functions.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "base/json.h"
#include "gateway/history_records.h"

namespace zanu {

// The non-empty objects of the body's "messages" list, in order.
std::vector<Json> aiGatewayExtractMessages(const Json& body);
// The input items of a body: a non-empty "input" list, or a present non-list "input" as one
// item.
std::vector<Json> aiGatewayInputItems(const Json& body);
// "messages" when a non-empty list, else "input" (a list, or one present value), else [].
std::vector<Json> aiGatewayCurrentHistoryItems(const aiGatewayCurrentSnapshot& current);

std::string aiGatewayFlattenPromptValue(const Json& v);
// Distinct non-blank texts, trimmed, joined with a blank line.
std::string aiGatewayJoinUniqueText(const std::vector<std::string>& texts);
// Trimmed; longer than n code points (n >= 1): the first n, trimmed, + "... [truncated]".
std::string aiGatewayCompactText(std::string_view text, int64_t n);
std::vector<std::string> aiGatewayStringList(const std::vector<Json>& values, int64_t n);

bool aiGatewayItemIsToolResult(const Json& item);
std::string aiGatewayQuestionFromMessages(const std::vector<Json>& messages);
// The same over a body's "messages" value in place (its non-empty objects), without copying.
std::string aiGatewayQuestionFromMessageList(const Json& messages);
// Items where they stand (a vector converts): a long input is not copied to be read.
std::string aiGatewayQuestionFromItems(std::span<const Json> items);
int64_t aiGatewayLastUserPromptIndexMessages(const std::vector<Json>& messages);
int64_t aiGatewayLastUserPromptIndexItems(const std::vector<Json>& items);

std::string aiGatewaySanitizeUserQuestion(std::string_view text);
// The same on the text where it stands (no copy of a long question is made).
void aiGatewaySanitizeUserQuestionInPlace(std::string& text);
// True only when aiGatewaySanitizeUserQuestion(text) is text itself (a text that begins with
// the sender mark is not looked into): one scan, nothing copied.
bool aiGatewaySanitizeKeepsQuestion(std::string_view text);
bool aiGatewayShouldSkipInternalPrompt(std::string_view text);
// (role, kind) of a question.
std::pair<std::string, std::string> aiGatewayClassifyQuestion(std::string_view text);
std::string aiGatewayBuildSystemPrompt(const Json& body);

std::string aiGatewayMessageQuestionTime(const aiGatewayCurrentSnapshot& current,
                                         const aiGatewayReplySnapshot& reply);
std::string aiGatewayMessageAnswerTime(const aiGatewayReplySnapshot& reply);
std::string aiGatewaySanitizeMessageAnswer(std::string_view text);

// The trimmed string of key K, "" when missing or not a string.
std::string aiGatewayTextOf(const Json& obj, std::string_view key);

}  // namespace zanu
