#pragma once
// What the Responses and Messages bridges share: the marker headers the relay sets on a
// converted request, the parameter-schema fix-up, the joining of text blocks, and the push
// converter that turns a Chat Completions event stream into another dialect's events.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zanu {

inline constexpr std::string_view kAdaptResponsesHeader = "X-Zanu-Adapt-Responses-To-ChatCompletions";
inline constexpr std::string_view kAdaptMessagesHeader = "X-Zanu-Adapt-Messages-To-ChatCompletions";

// Content type of a converted streamed reply.
inline constexpr std::string_view kConvertedStreamContentType = "text/event-stream; charset=utf-8";

// A request body rewritten into the Chat Completions dialect.
struct ChatRequestRewrite {
  std::string body;   // the new body bytes
  std::string model;  // the request's "model" when non-empty text, else ""
  bool stream = false;  // the new body asks for a streamed reply
};

// A function tool's "parameters" made acceptable to strict providers: an object with at
// least "type", "properties" and "required" (a value that is no object becomes {}).
Json sanitizeFunctionParameters(Json value);
// A Chat Completions function tool from a tool description: its "name" and "description" as
// given, its parameters from the member named schemaKey, sanitized.
Json chatFunctionTool(const Json& src, std::string_view schemaKey);

// Text as it is; for a list, the text "text" members of its object elements joined with
// nothing between them; anything else "".
std::string joinTextBlocks(const Json& value);

// Replaces the first exact occurrence of `from` in the path.
std::string replaceFirst(std::string_view path, std::string_view from, std::string_view to);

// A Chat Completions event stream converted as its bytes arrive. The relay hands each chunk
// of the upstream body to feed() and sends what it returns at once; the events of a line
// leave with the chunk that completes that line. When the upstream body ends, finish() gives
// the closing events. Nothing after the upstream's "[DONE]" is read: its closing events come
// with the feed that holds it, and later bytes are ignored.
// Some compatible servers answer a streaming request with one whole "chat.completion" object:
// a body whose first byte (after white space) is "{" is held whole and, when it ends, read as
// that reply in one chunk, so the agent gets the same events a stream would have given.
class ChatStreamConverter {
 public:
  virtual ~ChatStreamConverter() = default;

  std::string feed(std::string_view bytes);
  // The upstream body ended. Its last unterminated line is still handled; then, unless the
  // body ended with a read error (the reply is cut short), the closing events follow.
  std::string finish(bool readError = false);

  bool upstreamDone() const { return upstreamDone_; }

 protected:
  // One "data:" payload that parsed as a JSON object.
  virtual void onPayload(const Json& payload) = 0;
  // The upstream is done; runs once.
  virtual void onUpstreamDone() = 0;

  // Appends "event: <name>", "data: <object with "type": name, keys in lexical order>" and
  // an empty line to the pending output.
  void emitEvent(std::string_view name, Json fields);
  // Appends raw bytes to the pending output.
  void emitRaw(std::string_view bytes) { out_ += bytes; }

  // Item ids from the clock end in a counter of this converter, so no two items of one
  // reply share an id however coarse the clock is.
  std::string nextItemID(std::string_view prefix);

 private:
  void processLine(std::string_view line);
  void processWholeBody();
  void markDone();

  enum class BodyShape { Unknown, Stream, Whole };
  BodyShape shape_ = BodyShape::Unknown;
  std::string out_;
  std::string pending_;   // bytes of the line not yet complete
  size_t scanned_ = 0;    // bytes of pending_ already known to hold no newline
  bool upstreamDone_ = false;
  bool closed_ = false;
  int64_t idCounter_ = 0;
};

// Wall-clock time as decimal nanoseconds since the Unix epoch.
std::string nowNanosText();

// A whole Chat Completions reply as the one stream chunk that carries all of it: the first
// choice's message becomes its delta (tool calls numbered by their position), with the reply's
// id, model, usage and finish reason. Null when the value is no reply with a choice.
Json chatCompletionAsChunk(const Json& reply);

// The first element of "choices" when it is an object, else nullptr.
const Json* firstChoice(const Json& payload);

// A non-empty JSON object under the key, else nullptr.
const Json* nonEmptyObject(const Json& obj, std::string_view key);

}  // namespace zanu
