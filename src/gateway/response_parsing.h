#pragma once
// What an upstream reply produced: thinking, answer, tool calls, usage and stop reason, read
// from Anthropic Messages, Chat Completions and Responses replies, whole or streamed.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/json.h"
#include "base/strings.h"
#include "gateway/history_records.h"
#include "net/http.h"

namespace zanu {

struct aiGatewayParsedReply {
  std::string thinking, answer;
  std::vector<aiGatewayToolCall> toolCalls;
  Json usage = Json::object();
  std::string stopReason;
  // The text is the stream's deltas in order, which the caller kept itself (the parse was fed
  // them with addKeptDelta); the string here is then empty.
  bool thinkingFromStream = false, answerFromStream = false;
};

struct aiGatewayStreamDelta {
  std::string Kind;  // "answer", "thinking" or "tool_call"
  std::string Content, ToolID, ToolName;
  std::optional<int64_t> ToolIndex;
  bool operator==(const aiGatewayStreamDelta&) const = default;
};

// One event-stream line: "ping", "done", "data" (with the object when the data is one) or
// "unknown".
struct aiGatewaySSELine {
  std::string kind;
  std::optional<Json> payload;
};
aiGatewaySSELine aiGatewayParseSSELine(std::string_view line);

// The live deltas of one event; rewrites the payload's "usage" for message_start and
// message_delta, so read the usage after this call.
std::vector<aiGatewayStreamDelta> aiGatewayExtractStreamDeltas(Json& payload);

// The delta of a stream line that is a plain text or thinking delta event, read without a
// JSON tree: exactly what aiGatewayParseSSELine and aiGatewayExtractStreamDeltas give for it,
// and all they give (the payload holds nothing else that the stream's readers use). None for
// every other line, which then takes the full parse.
std::optional<aiGatewayStreamDelta> aiGatewayPlainStreamDelta(std::string_view line);

// The assembly state of one streamed reply.
class aiGatewayStreamAccumulator {
 public:
  bool handleResponsesEvent(const Json& payload);
  void mergeOutputItem(const Json& item, bool done);
  void mergeSnapshot(const aiGatewayParsedReply& snapshot);
  aiGatewayToolCall& updateToolCall(const std::string& id, const std::string& name, const std::string& arguments,
                                    std::optional<int64_t> index, bool replace);

  void appendThinking(std::string_view s) { thinking_ += s; }
  void appendAnswer(std::string_view s) { answer_ += s; }
  // Text the caller keeps: from now on the texts are the caller's, and are not blank.
  void keptThinking() { thinkingKept_ = true; }
  void keptAnswer() { answerKept_ = true; }
  bool thinkingKept() const { return thinkingKept_; }
  bool answerKept() const { return answerKept_; }
  bool thinkingBlank() const { return !thinkingKept_ && isBlank(thinking_); }
  bool answerBlank() const { return !answerKept_ && isBlank(answer_); }
  void mergeUsage(const Json& usage);
  const std::string& thinking() const { return thinking_; }
  const std::string& answer() const { return answer_; }
  std::string takeThinking() { return std::move(thinking_); }
  std::string takeAnswer() { return std::move(answer_); }
  const Json& usage() const { return usage_; }
  // Tool calls in the order their keys were created.
  std::vector<aiGatewayToolCall> toolCalls() const;

 private:
  std::string thinking_, answer_;
  std::vector<aiGatewayToolCall> records_;         // creation order
  std::map<std::string, size_t, std::less<>> keys_;  // id, "index:N" or "auto:N" -> record
  Json usage_ = Json::object();
  int64_t autoCounter_ = 0;
  bool thinkingKept_ = false, answerKept_ = false;
};

// The parse of a streamed reply, fed one line (or one decoded payload) at a time: what the
// live side already decoded is not decoded again at the end.
class aiGatewayStreamParser {
 public:
  void addLine(std::string_view line);
  // A decoded "data" payload and its deltas (aiGatewayExtractStreamDeltas, already applied).
  void add(const Json& payload, const std::vector<aiGatewayStreamDelta>& deltas);
  // The deltas of a payload that holds nothing else the parse reads: no "usage" or "choices",
  // a type that is neither "message_delta" nor one of the "response." events.
  void addDeltas(const std::vector<aiGatewayStreamDelta>& deltas);
  void addDelta(const aiGatewayStreamDelta& delta);
  // The same for a delta whose text the caller keeps in order with every other text delta of
  // the stream (the recorder's reply does): a non-blank text is not copied here, and the
  // result says the caller's text stands for it.
  void addKeptDelta(const aiGatewayStreamDelta& delta);
  // add() for a payload whose deltas the caller keeps so (addKeptDelta).
  void addKept(const Json& payload, const std::vector<aiGatewayStreamDelta>& deltas);
  aiGatewayParsedReply result() const;
  // The same, the texts moved out: the parser is spent.
  aiGatewayParsedReply take();

 private:
  // The payload's usage, stop reason and Responses events; true when the payload was a
  // Responses event (its deltas are read from it then).
  bool addPayload(const Json& payload);
  aiGatewayStreamAccumulator acc_;
  std::string stop_;
};

aiGatewayParsedReply aiGatewayParseStreamResponse(std::string_view body);
aiGatewayParsedReply aiGatewayExtractNonStreamResponse(const Json& body);
// The decompressed reply body as a stream or a whole body (plain text becomes the answer).
aiGatewayParsedReply aiGatewayParseResponse(const Headers& headers, std::string_view body);
// Cached OpenAI input tokens moved into "cache_read_input_tokens"; in place.
Json& aiGatewayNormalizeOpenAIUsage(Json& usage);

}  // namespace zanu
