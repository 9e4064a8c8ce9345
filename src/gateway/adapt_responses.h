#pragma once
// The bridge between the OpenAI Responses dialect (what Codex speaks) and providers that only
// offer Chat Completions: the decision, the request rewrite and the reply conversion.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "gateway/adapt_stream.h"

namespace zanu {

// The rest path asks for "/responses" (any case) and the upstream host is not the public
// OpenAI API (which speaks Responses itself).
bool shouldAdaptForCodexResponses(std::string_view upstreamHost, std::string_view restPath);

// A Responses request body as a Chat Completions one. Fails, leaving the caller's body as it
// was, when the body is not a JSON object.
Result<ChatRequestRewrite> transformResponsesRequestToChatCompletions(std::string_view body);

std::string extractTextFromResponsesContent(const Json& value);
std::string extractReasoningSummary(const Json& item);

// Chat Completions usage as Responses usage; none when nothing maps.
std::optional<Json> chatUsageToResponsesUsage(const Json& usage);

// Turns a Chat Completions event stream into the Responses events Codex reads.
class ChatCompletionsToResponsesConverter : public ChatStreamConverter {
 public:
  // `model` is written into "response.created" and "response.completed".
  explicit ChatCompletionsToResponsesConverter(std::string model) : model_(std::move(model)) {}

  // A whole (unstreamed) Chat Completions reply as one Responses object, the form that
  // "response.completed" carries.
  static Result<std::string> convertWholeReply(std::string_view body, std::string_view model);

 protected:
  void onPayload(const Json& payload) override;
  void onUpstreamDone() override;

 private:
  struct TextItem {
    std::string id;
    int64_t outputIndex = 0;
    std::string text;
    bool done = false;
  };
  struct ToolCall {
    std::string itemID, callID, name;
    int64_t outputIndex = 0;
    std::string args;
    bool added = false, done = false;
  };

  void handlePayload(const Json& payload, bool emitHeader);
  void emitCreated();
  void reasoningDelta(const std::string& text);
  void finishReasoning();
  void textDelta(const std::string& text);
  void toolCallDelta(const Json& fragment);
  void finishOpenItems();
  Json responseObject() const;

  Json reasoningDoneItem(const TextItem& r) const;
  Json messageDoneItem(const TextItem& m) const;
  Json callItem(const ToolCall& c, bool done) const;

  std::string model_;
  std::string responseID_;
  bool headerEmitted_ = false;
  bool completedSent_ = false;
  // Every item of a kind in start order; the last one is the current one. A kind gets a
  // further item only when data arrives for one that has already finished.
  std::vector<TextItem> reasonings_, messages_;
  std::vector<ToolCall> calls_;
  std::map<int64_t, size_t> callByIndex_;  // upstream tool-call index -> current entry in calls_
  int64_t nextOutputIndex_ = 0;
  Json usage_;
};

std::unique_ptr<ChatStreamConverter> newChatCompletionsToResponsesConverter(std::string model);

}  // namespace zanu
