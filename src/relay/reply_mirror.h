#pragma once
// A debugging copy of every completed upstream request (ZANU_GATEWAY_REPLY_MIRROR): the
// request as recorded, the raw reply, what was parsed from it and the resulting reply
// snapshot, one file each under the agent's history folder. Credential headers are masked.
#include <optional>
#include <string>
#include <string_view>
#include "base/json.h"
#include "base/timeutil.h"
#include "gateway/history_records.h"
#include "gateway/response_parsing.h"
#include "net/http.h"

namespace zanu {

// What the recorder knows of a request when it completes.
struct aiGatewayMirrorRequest {
  std::string agent, turnID, requestID, conversationID, provider, model, question;
  TimePoint startedAt{};
  std::string method, url;
  aiGatewayHeaderMap headers;
  Json body;
};

// "1", "on", "yes" or "true" (trimmed, any case), read at every call.
bool aiGatewayReplyMirrorEnabled();
std::string aiGatewayReplyMirrorDir(std::string_view agent);
// Trimmed, every code point outside [A-Za-z0-9._-] made "_", at most 64; the fallback when blank.
std::string aiGatewayMirrorSafeFileSegment(std::string_view text, std::string_view fallback);
// True for a header whose value is a credential and is masked in a mirror file.
bool aiGatewayMirrorCredentialHeader(std::string_view name);
// Writes the file (0600 in a 0700 folder) and logs it; every failure is logged and swallowed.
void aiGatewayWriteReplyMirror(const aiGatewayMirrorRequest* req, int statusCode, const Headers& replyHeaders,
                               std::string_view replyBody, const aiGatewayParsedReply& parsed,
                               const aiGatewayReplySnapshot& reply);

}  // namespace zanu
