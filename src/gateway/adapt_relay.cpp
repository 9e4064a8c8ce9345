#include "gateway/adapt_relay.h"

#include "base/log.h"
#include "gateway/adapt_messages.h"
#include "gateway/adapt_responses.h"

namespace zanu {

AdaptedGatewayRequest adaptGatewayRequest(std::string_view routeDialect, std::string_view agent,
                                          std::string_view upstreamHost, std::string_view upstreamBasePath,
                                          std::string restPath, std::string body) {
  AdaptedGatewayRequest a;
  a.restPath = std::move(restPath);
  a.body = std::move(body);
  if (shouldAdaptForCodexResponses(upstreamHost, a.restPath)) {
    auto r = transformResponsesRequestToChatCompletions(a.body);
    if (!r) {
      logf("[ai-gateway] codex responses->chat translation failed for {}: {}", agent, r.error().what());
    } else {
      a.body = std::move(r->body);
      a.restPath = replaceFirst(a.restPath, "/responses", "/chat/completions");
      a.responsesAdapted = true;
      a.model = std::move(r->model);
      a.stream = r->stream;
    }
  }
  if (shouldAdaptAnthropicToChatCompletions(routeDialect, agent, upstreamHost, upstreamBasePath, a.restPath)) {
    auto r = transformMessagesRequestToChatCompletions(a.body);
    if (!r) {
      logf("[ai-gateway] messages->chat translation failed for {}: {}", agent, r.error().what());
    } else {
      a.body = std::move(r->body);
      a.restPath = replaceFirst(a.restPath, "/messages", "/chat/completions");
      a.messagesAdapted = true;
      a.model = std::move(r->model);
      a.stream = r->stream;
    }
  }
  return a;
}

bool replyNeedsConversion(std::optional<std::string_view> markerValue, int status, bool hasBody) {
  return markerValue && *markerValue == "1" && status >= 200 && status <= 299 && hasBody;
}

std::unique_ptr<ChatStreamConverter> newReplyConverter(ReplyDialect dialect, std::string model) {
  if (dialect == ReplyDialect::Responses) return newChatCompletionsToResponsesConverter(std::move(model));
  return newChatCompletionsToMessagesConverter(std::move(model));
}

Result<std::string> convertWholeReply(ReplyDialect dialect, std::string_view body, std::string_view model) {
  if (dialect == ReplyDialect::Responses) return ChatCompletionsToResponsesConverter::convertWholeReply(body, model);
  return ChatCompletionsToMessagesConverter::convertWholeReply(body, model);
}

}  // namespace zanu
