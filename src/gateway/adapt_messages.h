#pragma once
// The bridge between the Anthropic Messages dialect (Claude Code, the built-in agent) and
// providers that only offer Chat Completions: the decision, the request rewrite and the reply
// conversion.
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

// A DeepSeek host reached at its Chat Completions base (no "/anthropic" in the base path) on a
// "/messages" rest path.
bool shouldAdaptDeepSeekForAnthropic(std::string_view upstreamHost, std::string_view upstreamBasePath,
                                     std::string_view restPath);

// The DeepSeek case, or a "/messages" request on the anthropic route whose pane's provider
// speaks "openai" (and whose base path has no "/anthropic").
bool shouldAdaptAnthropicToChatCompletions(std::string_view routeDialect, std::string_view agent,
                                           std::string_view upstreamHost, std::string_view upstreamBasePath,
                                           std::string_view restPath);

// The normalised protocol of the providers item serving the agent's pane on the route;
// "" when the pane's settings do not resolve or name no providers item.
std::string aiGatewayEffectiveProviderProtocol(std::string_view routeDialect, std::string_view agent);

// A Messages request body as a Chat Completions one. Fails, leaving the caller's body as it
// was, when the body is not a JSON object.
Result<ChatRequestRewrite> transformMessagesRequestToChatCompletions(std::string_view body);

std::string flattenAnthropicSystem(const Json& value);
std::string flattenToolResultContent(const Json& value);
Json convertAnthropicMessageToChatCompletions(std::string_view role, const Json& content);  // a list

// Chat Completions usage as Messages usage; none when the usage is absent or empty.
std::optional<Json> chatUsageToAnthropicUsage(const Json& usage);
// A Chat Completions finish reason as a Messages stop reason.
std::string anthropicStopReason(std::string_view finishReason);

// Turns a Chat Completions event stream into the Messages events Claude Code reads.
class ChatCompletionsToMessagesConverter : public ChatStreamConverter {
 public:
  // `model` is written into "message_start".
  explicit ChatCompletionsToMessagesConverter(std::string model) : model_(std::move(model)) {}

  // A whole (unstreamed) Chat Completions reply as one Messages object.
  static Result<std::string> convertWholeReply(std::string_view body, std::string_view model);

 protected:
  void onPayload(const Json& payload) override;
  void onUpstreamDone() override;

 private:
  struct Block {
    bool tool = false;
    int64_t index = 0;
    std::string text;  // answer text, or the tool's argument text
    std::string id, name;
    bool started = false, closed = false;
  };

  void emitMessageStart();
  void textDelta(const std::string& text);
  void closeTextBlock();
  void toolCallDelta(const Json& fragment);

  std::string model_;
  std::string messageID_;
  bool headerEmitted_ = false;
  std::vector<Block> blocks_;  // in creation order; a tool block starts once its name is known
  std::optional<size_t> textBlock_;        // the current text block
  std::map<int64_t, size_t> toolByIndex_;  // upstream tool-call index -> its block
  int64_t nextBlockIndex_ = 0;
  std::string finishReason_;
  Json usage_;
};

std::unique_ptr<ChatStreamConverter> newChatCompletionsToMessagesConverter(std::string model);

}  // namespace zanu
