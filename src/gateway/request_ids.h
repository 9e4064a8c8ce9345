#pragma once
// The conversation, turn and request a recorded request belongs to, its question, whether it
// only carries tool results back or is an auxiliary side request, the title file of a title
// request, and the recorder's small text services (error text, previews, short ids).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "base/json.h"
#include "gateway/history_records.h"
#include "net/http.h"

namespace zanu {

struct aiGatewayCodexTurnMetadata {
  std::string session_id, turn_id, thread_source;
  int64_t turn_started_at_unix_ms = 0;
};

std::string aiGatewayExtractQuestion(const Json& body);
std::string aiGatewayCurrentQuestion(const aiGatewayCurrentSnapshot& current);
bool aiGatewayIsToolContinuation(const Json& body);
// "suggestion", "probe", "title" or "" for a real turn.
std::string aiGatewayAuxiliaryKind(std::string_view question, const Json& body);
bool aiGatewayLooksLikeTitleRequest(const Json& body);
std::string aiGatewayTitleSystemInstruction(const Json& body);
// title.json in the agent's (existing) history directory; failures are logged.
void aiGatewayWriteTitleFile(std::string_view agent, std::string_view turnID, std::string_view model,
                             std::string_view status, std::string_view title, std::string_view updatedAt);

std::string aiGatewayHeaderFirst(const Headers& headers, std::string_view name);
aiGatewayCodexTurnMetadata aiGatewayExtractCodexTurnMetadata(const Headers& headers);
std::string aiGatewayExtractSessionIDFromHeaders(const Headers& headers, const aiGatewayCodexTurnMetadata& meta);
std::string aiGatewayExtractSessionIDFromBody(const Json& body);
std::string aiGatewayExtractConversationID(const Json& body);

struct aiGatewayRequestIDs {
  std::string conversationID, requestID, turnID;
};
// The three ids of a recorded request, each falling back to a fresh short id.
aiGatewayRequestIDs aiGatewayRequestIdentifiers(const Headers& headers, const Json& body);

// The transport error's message, else the body's "detail" or "error"."message", else the
// trimmed body.
std::string aiGatewayExtractErrorText(std::string_view body, const std::optional<std::string>& transportError);
// White space folded to single spaces; longer than n code points: the first n + "...".
std::string aiGatewayPreviewText(std::string_view text, int64_t n);

// The preview of a text that only grows, kept up from each new chunk: the text folded (fields
// joined by one space) only as far as a preview of n code points reaches.
class aiGatewayGrowingPreview {
 public:
  explicit aiGatewayGrowingPreview(size_t n) : n_(n) {}
  // Folds the chunk in; false when the preview cannot change any more.
  bool add(std::string_view chunk);
  // aiGatewayPreviewText of the whole text so far, n code points.
  std::string preview() const;

 private:
  size_t n_;
  std::string folded_;
  size_t codePoints_ = 0;
  bool spacePending_ = false;
  bool full_ = false;  // past n code points: the rest cannot change the preview
};

// Eight lower-case hex digits from the random source.
std::string aiGatewayShortID();

}  // namespace zanu
