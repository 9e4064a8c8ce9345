#pragma once
// The dialect bridges as the gateway relay uses them: the request rewrite before the request
// goes upstream, and the choice of the reply conversion when the answer arrives.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "gateway/adapt_stream.h"

namespace zanu {

struct AdaptedGatewayRequest {
  std::string body;      // the bytes to relay
  std::string restPath;  // the rest path to relay to
  // Set when the body was converted; the relay adds the matching marker header with "1".
  bool responsesAdapted = false;  // kAdaptResponsesHeader
  bool messagesAdapted = false;   // kAdaptMessagesHeader
  std::string model;              // the request's model, for the converted reply
  bool stream = false;            // the converted request asked for a streamed reply
};

// The Responses step, then the Messages step on the rest path it left. A failed conversion is
// logged and leaves body and path as they were.
AdaptedGatewayRequest adaptGatewayRequest(std::string_view routeDialect, std::string_view agent,
                                          std::string_view upstreamHost, std::string_view upstreamBasePath,
                                          std::string restPath, std::string body);

// A reply is converted when its request carried the marker with exactly "1", its status is
// 2xx and it has a body; every other reply passes unchanged.
bool replyNeedsConversion(std::optional<std::string_view> markerValue, int status, bool hasBody);

enum class ReplyDialect { Responses, Messages };

std::unique_ptr<ChatStreamConverter> newReplyConverter(ReplyDialect dialect, std::string model);

// An unstreamed Chat Completions reply (JSON) as one object of the dialect; fails when the
// body is not a JSON object, so the caller relays it unchanged.
Result<std::string> convertWholeReply(ReplyDialect dialect, std::string_view body, std::string_view model);

}  // namespace zanu
