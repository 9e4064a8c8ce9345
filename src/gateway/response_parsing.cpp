#include "gateway/response_parsing.h"

#include <utility>

#include "base/json.h"
#include "base/json_cursor.h"
#include "base/strings.h"
#include "gateway/value_helpers.h"

namespace zanu {

namespace {

bool nonEmptyList(const Json& v) { return v.is_array() && !v.empty(); }

std::string str(const Json& obj, std::string_view key) {
  const Json& v = jsonMember(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string trimmed(const Json& obj, std::string_view key) { return trimSpace(str(obj, key)); }

std::optional<int64_t> optInt(const Json& obj, std::string_view key) {
  return aiGatewayOptionalInt(jsonMember(obj, key));
}

std::string idOf(const Json& payload) {
  return aiGatewayFirstNonEmpty({trimmed(payload, "item_id"), trimmed(payload, "call_id")});
}

bool isToolItemType(std::string_view t) {
  return t == "tool_call" || t == "function_call" || t == "shell_call" || t == "web_search_call" ||
         t == "apply_patch_call" || t == "custom_tool_call";
}

}  // namespace

aiGatewaySSELine aiGatewayParseSSELine(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() == ':') return {"ping", std::nullopt};
  if (line.starts_with("data:")) {
    std::string data = trimSpace(line.substr(5));
    if (data == "[DONE]") return {"done", std::nullopt};
    auto parsed = parseJSON(data);
    if (parsed && parsed->is_object()) return {"data", std::move(*parsed)};
    return {"data", std::nullopt};
  }
  return {"unknown", std::nullopt};
}

std::vector<aiGatewayStreamDelta> aiGatewayExtractStreamDeltas(Json& payload) {
  std::vector<aiGatewayStreamDelta> out;
  if (!isNonEmptyObject(payload)) return out;
  std::string type = trimmed(payload, "type");
  if (type == "message_start") {
    const Json& message = jsonMember(payload, "message");
    if (isNonEmptyObject(message) && isNonEmptyObject(jsonMember(message, "usage"))) {
      const Json& own = jsonMember(payload, "usage");
      payload["usage"] = aiGatewayMergeUsage(own.is_object() ? own : Json::object(), jsonMember(message, "usage"));
    }
    return out;
  }
  if (type == "message_delta") {
    if (isNonEmptyObject(jsonMember(payload, "usage"))) {
      payload["usage"] = aiGatewayMergeUsage(Json::object(), jsonMember(payload, "usage"));
    }
    return out;
  }
  if (type == "content_block_delta") {
    const Json& delta = jsonMember(payload, "delta");
    std::string dt = str(delta, "type");
    if (dt == "text_delta") {
      out.push_back({"answer", str(delta, "text"), "", "", std::nullopt});
    } else if (dt == "thinking_delta") {
      out.push_back({"thinking", str(delta, "thinking"), "", "", std::nullopt});
    } else if (dt == "input_json_delta") {
      std::string json = str(delta, "partial_json");
      if (json.empty()) json = str(delta, "input_json");
      out.push_back({"tool_call", json, "", "", optInt(payload, "index")});
    }
    return out;
  }
  if (type == "content_block_start") {
    const Json& block = jsonMember(payload, "content_block");
    if (str(block, "type") == "tool_use") {
      out.push_back({"tool_call", "", trimmed(block, "id"), trimmed(block, "name"), optInt(payload, "index")});
    }
    return out;
  }
  if (type == "response.output_text.delta" || type == "response.reasoning_summary_text.delta") {
    if (std::string d = str(payload, "delta"); !d.empty()) {
      out.push_back({type == "response.output_text.delta" ? "answer" : "thinking", d, "", "", std::nullopt});
    }
    return out;
  }
  if (type == "response.function_call_arguments.delta" || type == "response.custom_tool_call_input.delta") {
    std::string name = trimmed(payload, "name");
    if (name.empty() && type == "response.custom_tool_call_input.delta") name = "custom_tool_call";
    out.push_back({"tool_call", str(payload, "delta"), idOf(payload), name, optInt(payload, "output_index")});
    return out;
  }
  const Json& choices = jsonMember(payload, "choices");
  if (!nonEmptyList(choices)) return out;
  const Json& delta = jsonMember(choices[0], "delta");
  if (std::string r = str(delta, "reasoning_content"); !r.empty()) out.push_back({"thinking", r, "", "", std::nullopt});
  if (std::string c = str(delta, "content"); !c.empty()) out.push_back({"answer", c, "", "", std::nullopt});
  const Json& calls = jsonMember(delta, "tool_calls");
  if (calls.is_array()) {
    for (const auto& call : calls) {
      const Json& fn = jsonMember(call, "function");
      out.push_back({"tool_call", str(fn, "arguments"), trimmed(call, "id"), trimmed(fn, "name"), optInt(call, "index")});
    }
  }
  return out;
}

void aiGatewayStreamAccumulator::mergeUsage(const Json& usage) { usage_ = aiGatewayMergeUsage(usage_, usage); }

aiGatewayToolCall& aiGatewayStreamAccumulator::updateToolCall(const std::string& id, const std::string& name,
                                                              const std::string& arguments,
                                                              std::optional<int64_t> index, bool replace) {
  std::string indexKey = index ? "index:" + std::to_string(*index) : "";
  std::optional<size_t> found;
  if (!id.empty()) {
    if (auto it = keys_.find(id); it != keys_.end()) found = it->second;
  }
  if (!found && !indexKey.empty()) {
    if (auto it = keys_.find(indexKey); it != keys_.end()) found = it->second;
  }
  std::string usedKey;
  if (!found) {
    records_.push_back({id, name, ""});
    found = records_.size() - 1;
    usedKey = !id.empty() ? id : !indexKey.empty() ? indexKey : "auto:" + std::to_string(autoCounter_++);
    keys_[usedKey] = *found;
  }
  for (const std::string& k : {id, indexKey}) {
    if (!k.empty() && k != usedKey && !keys_.contains(k)) keys_[k] = *found;
  }
  aiGatewayToolCall& rec = records_[*found];
  if (!id.empty() && rec.tool_id.empty()) rec.tool_id = id;
  if (!name.empty()) rec.tool_name = name;
  if (arguments.empty()) return rec;
  if (replace || rec.arguments.empty()) {
    rec.arguments = arguments;
  } else if (arguments != rec.arguments) {
    rec.arguments += arguments;
  }
  return rec;
}

std::vector<aiGatewayToolCall> aiGatewayStreamAccumulator::toolCalls() const { return records_; }

void aiGatewayStreamAccumulator::mergeOutputItem(const Json& item, bool done) {
  aiGatewayParsedReply r = aiGatewayExtractNonStreamResponse(Json{{"output", Json::array({item})}});
  if (isToolItemType(trimmed(item, "type"))) {
    for (const auto& c : r.toolCalls) updateToolCall(c.tool_id, c.tool_name, c.arguments, std::nullopt, done);
    return;
  }
  if (!isBlank(r.thinking) && thinkingBlank()) thinking_ += r.thinking;
  if (!isBlank(r.answer) && answerBlank()) answer_ += r.answer;
}

void aiGatewayStreamAccumulator::mergeSnapshot(const aiGatewayParsedReply& s) {
  if (!isBlank(s.thinking) && thinkingBlank()) thinking_ += s.thinking;
  if (!isBlank(s.answer) && answerBlank()) answer_ += s.answer;
  for (const auto& c : s.toolCalls) updateToolCall(c.tool_id, c.tool_name, c.arguments, std::nullopt, true);
  if (isNonEmptyObject(s.usage) && usage_.empty()) usage_ = s.usage;
}

bool aiGatewayStreamAccumulator::handleResponsesEvent(const Json& payload) {
  std::string type = trimmed(payload, "type");
  if (!type.starts_with("response.")) return false;
  if (type == "response.completed") {
    const Json& response = jsonMember(payload, "response");
    if (isNonEmptyObject(response)) {
      if (isNonEmptyObject(jsonMember(response, "usage"))) mergeUsage(jsonMember(response, "usage"));
      mergeSnapshot(aiGatewayExtractNonStreamResponse(response));
    }
    return true;
  }
  if (type == "response.output_item.added" || type == "response.output_item.done") {
    if (isNonEmptyObject(jsonMember(payload, "item"))) mergeOutputItem(jsonMember(payload, "item"), type.ends_with(".done"));
    return true;
  }
  if (type == "response.web_search_call.in_progress" || type == "response.web_search_call.searching" ||
      type == "response.web_search_call.completed") {
    std::string status = type.substr(type.rfind('.') + 1);
    updateToolCall(idOf(payload), "web_search_call", aiGatewayJSONString(Json{{"status", status}}),
                   optInt(payload, "output_index"), true);
    return true;
  }
  if (type == "response.function_call_arguments.done" || type == "response.custom_tool_call_input.done") {
    std::string name = trimmed(payload, "name");
    if (name.empty() && type == "response.custom_tool_call_input.done") name = "custom_tool_call";
    std::string args = trimmed(payload, "arguments");
    if (args.empty()) {
      const Json& input = jsonMember(payload, "input");
      if (input.is_string()) {
        args = input.get<std::string>();
      } else if (!input.is_null()) {
        args = aiGatewayJSONString(input);
      }
    }
    updateToolCall(idOf(payload), name, args, optInt(payload, "output_index"), true);
    return true;
  }
  return false;
}

namespace {

// A reader of the one payload shape that most stream lines have, a text or thinking delta
// ({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"…"}}), that
// decodes only the strings it needs. It accepts exactly what the JSON parser accepts for
// that shape and gives up (the full parse then decides) on anything else: nested values
// other than "delta", repeated keys, members the parse reads ("usage", "message",
// "choices"), exponents, surrogate escapes.
class DeltaLineReader {
 public:
  explicit DeltaLineReader(std::string_view text) : c_{text.data(), text.data() + text.size()} {}

  std::optional<aiGatewayStreamDelta> read() {
    std::string type, deltaType, text, thinking;
    bool hasType = false, hasIndex = false, hasDelta = false, hasText = false, hasThinking = false,
         hasDeltaType = false;
    if (!c_.object([&](std::string_view key) {
          if (key == "type") return once(hasType) && c_.str(&type);
          if (key == "index") return once(hasIndex) && number();
          if (key == "delta") {
            return once(hasDelta) && c_.object([&](std::string_view k) {
                     if (k == "type") return once(hasDeltaType) && c_.str(&deltaType);
                     if (k == "text") return once(hasText) && c_.str(&text);
                     if (k == "thinking") return once(hasThinking) && c_.str(&thinking);
                     return scalar();
                   });
          }
          if (key == "usage" || key == "message" || key == "choices") return false;
          return scalar();
        })) {
      return std::nullopt;
    }
    c_.ws();
    if (c_.p != c_.end || type != "content_block_delta" || !hasDelta) return std::nullopt;
    if (deltaType == "text_delta" && hasText) return aiGatewayStreamDelta{"answer", std::move(text), "", "", std::nullopt};
    if (deltaType == "thinking_delta" && hasThinking) {
      return aiGatewayStreamDelta{"thinking", std::move(thinking), "", "", std::nullopt};
    }
    return std::nullopt;
  }

 private:
  static bool once(bool& seen) { return !std::exchange(seen, true); }

  // A number without an exponent: the parse may refuse one out of range.
  bool number() {
    bool isInt = false, exponent = false;
    return c_.number(isInt, &exponent) && !exponent;
  }
  // Any value but an object or array (whose members the parse might read).
  bool scalar() {
    c_.ws();
    if (c_.p < c_.end && (*c_.p == '{' || *c_.p == '[')) return false;
    if (c_.p < c_.end && *c_.p != '"' && *c_.p != 't' && *c_.p != 'f' && *c_.p != 'n') return number();
    return c_.skipValue();
  }

  JSONCursor c_;
};

}  // namespace

std::optional<aiGatewayStreamDelta> aiGatewayPlainStreamDelta(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.starts_with("data:")) return std::nullopt;
  std::string_view data = line.substr(5);
  // Only plain edges: then trimming the data leaves it as it is.
  while (!data.empty() && (data.front() == ' ' || data.front() == '\t')) data.remove_prefix(1);
  if (data.size() < 2 || data.front() != '{' || data.back() != '}') return std::nullopt;
  return DeltaLineReader(data).read();
}

void aiGatewayStreamParser::add(const Json& payload, const std::vector<aiGatewayStreamDelta>& deltas) {
  if (addPayload(payload)) return;
  addDeltas(deltas);
}

void aiGatewayStreamParser::addKept(const Json& payload, const std::vector<aiGatewayStreamDelta>& deltas) {
  if (addPayload(payload)) return;
  for (const auto& d : deltas) addKeptDelta(d);
}

bool aiGatewayStreamParser::addPayload(const Json& payload) {
  if (isNonEmptyObject(jsonMember(payload, "usage"))) acc_.mergeUsage(jsonMember(payload, "usage"));
  if (trimmed(payload, "type") == "message_delta") {
    if (std::string r = trimmed(jsonMember(payload, "delta"), "stop_reason"); !r.empty()) stop_ = r;
  }
  const Json& choices = jsonMember(payload, "choices");
  if (nonEmptyList(choices) && choices[0].is_object()) {
    if (std::string r = trimmed(choices[0], "finish_reason"); !r.empty()) stop_ = r;
  }
  return acc_.handleResponsesEvent(payload);
}

void aiGatewayStreamParser::addDeltas(const std::vector<aiGatewayStreamDelta>& deltas) {
  for (const auto& d : deltas) addDelta(d);
}

void aiGatewayStreamParser::addDelta(const aiGatewayStreamDelta& d) {
  if (d.Kind == "answer" && !d.Content.empty()) {
    acc_.appendAnswer(d.Content);
  } else if (d.Kind == "thinking" && !d.Content.empty()) {
    acc_.appendThinking(d.Content);
  } else if (d.Kind == "tool_call") {
    acc_.updateToolCall(d.ToolID, d.ToolName, d.Content, d.ToolIndex, false);
  }
}

void aiGatewayStreamParser::addLine(std::string_view line) {
  auto parsed = aiGatewayParseSSELine(line);
  if (parsed.kind != "data" || !parsed.payload) return;
  Json& payload = *parsed.payload;
  auto deltas = aiGatewayExtractStreamDeltas(payload);
  add(payload, deltas);
}

void aiGatewayStreamParser::addKeptDelta(const aiGatewayStreamDelta& d) {
  if (d.Kind == "answer" && !isBlank(d.Content)) {
    acc_.keptAnswer();
  } else if (d.Kind == "thinking" && !isBlank(d.Content)) {
    acc_.keptThinking();
  } else {
    addDelta(d);
  }
}

aiGatewayParsedReply aiGatewayStreamParser::take() {
  aiGatewayParsedReply r;
  r.toolCalls = acc_.toolCalls();
  r.usage = acc_.usage().is_object() ? acc_.usage() : Json::object();
  std::string stop = stop_;
  if (stop.empty() && !r.toolCalls.empty() && acc_.answerBlank()) stop = "tool_use";
  r.thinkingFromStream = acc_.thinkingKept();
  r.answerFromStream = acc_.answerKept();
  if (!r.thinkingFromStream) r.thinking = acc_.takeThinking();
  if (!r.answerFromStream) r.answer = acc_.takeAnswer();
  r.stopReason = stop;
  aiGatewayNormalizeOpenAIUsage(r.usage);
  return r;
}

aiGatewayParsedReply aiGatewayStreamParser::result() const {
  aiGatewayParsedReply r;
  r.thinkingFromStream = acc_.thinkingKept();
  r.answerFromStream = acc_.answerKept();
  if (!r.thinkingFromStream) r.thinking = acc_.thinking();
  if (!r.answerFromStream) r.answer = acc_.answer();
  r.toolCalls = acc_.toolCalls();
  r.usage = acc_.usage().is_object() ? acc_.usage() : Json::object();
  std::string stop = stop_;
  if (stop.empty() && !r.toolCalls.empty() && acc_.answerBlank()) stop = "tool_use";
  r.stopReason = stop;
  aiGatewayNormalizeOpenAIUsage(r.usage);
  return r;
}

aiGatewayParsedReply aiGatewayParseStreamResponse(std::string_view body) {
  // Lines read in place: a line feed ends a line, and a carriage return right before it goes
  // with it.
  aiGatewayStreamParser parser;
  size_t start = 0;
  for (;;) {
    size_t nl = body.find('\n', start);
    if (nl == std::string_view::npos) break;
    std::string_view line = body.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    parser.addLine(line);
    start = nl + 1;
  }
  parser.addLine(body.substr(start));
  return parser.result();
}

aiGatewayParsedReply aiGatewayExtractNonStreamResponse(const Json& body) {
  aiGatewayParsedReply r;
  if (isNonEmptyObject(jsonMember(body, "usage"))) r.usage = jsonMember(body, "usage");
  const Json& choices = jsonMember(body, "choices");
  if (nonEmptyList(choices)) {
    const Json& first = choices[0];
    const Json& message = jsonMember(first, "message");
    r.thinking = trimmed(message, "reasoning_content");
    r.answer = trimmed(message, "content");
    r.stopReason = trimmed(first, "finish_reason");
    const Json& calls = jsonMember(message, "tool_calls");
    if (calls.is_array()) {
      for (const auto& c : calls) {
        if (!c.is_object()) continue;
        const Json& fn = jsonMember(c, "function");
        r.toolCalls.push_back({trimmed(c, "id"), trimmed(fn, "name"), trimmed(fn, "arguments")});
      }
    }
    return r;
  }
  const Json& content = jsonMember(body, "content");
  if (nonEmptyList(content)) {
    for (const auto& part : content) {
      if (!part.is_object()) continue;
      std::string type = trimmed(part, "type");
      if (type == "text") {
        r.answer += trimmed(part, "text");
      } else if (type == "thinking") {
        r.thinking += trimmed(part, "thinking");
      } else if (type == "tool_use") {
        r.toolCalls.push_back({trimmed(part, "id"), trimmed(part, "name"), aiGatewayJSONString(jsonMember(part, "input"))});
      }
    }
    if (!isBlank(r.thinking) || !isBlank(r.answer) || !r.toolCalls.empty()) {
      r.stopReason = trimmed(body, "stop_reason");
      return r;
    }
  }
  const Json& output = jsonMember(body, "output");
  if (!nonEmptyList(output)) return r;
  std::vector<std::string> thinking, answer;
  for (const auto& item : output) {
    if (!item.is_object()) continue;
    std::string type = trimmed(item, "type");
    const Json& parts = jsonMember(item, "content");
    if (parts.is_array()) {
      for (const auto& p : parts) {
        std::string pt = trimmed(p, "type");
        if (pt != "output_text" && pt != "text") continue;
        if (std::string t = trimSpace(aiGatewayContentPartToText(p)); !t.empty()) answer.push_back(std::move(t));
      }
    }
    std::string id = aiGatewayFirstNonEmpty({trimmed(item, "call_id"), trimmed(item, "id")});
    if (type == "reasoning") {
      const Json& summary = jsonMember(item, "summary");
      if (summary.is_array()) {
        for (const auto& s : summary) {
          if (std::string t = trimSpace(aiGatewayContentPartToText(s)); !t.empty()) thinking.push_back(std::move(t));
        }
      }
    } else if (type == "tool_call" || type == "function_call") {
      r.toolCalls.push_back({id, trimmed(item, "name"), trimmed(item, "arguments")});
    } else if (type == "shell_call" || type == "web_search_call" || type == "apply_patch_call") {
      std::string args;
      for (auto key : {"arguments", "input", "action", "operation", "query"}) {
        const Json& v = jsonMember(item, key);
        if (v.is_null()) continue;
        args = v.is_string() ? v.get<std::string>() : aiGatewayJSONString(v);
        break;
      }
      r.toolCalls.push_back({id, type, args});
    } else if (type == "custom_tool_call") {
      r.toolCalls.push_back({id, aiGatewayFirstNonEmpty({trimmed(item, "name"), "custom_tool_call"}),
                             aiGatewayFirstNonEmpty({trimmed(item, "input"), trimmed(item, "arguments")})});
    }
  }
  r.thinking = joinStrings(thinking, "\n");
  r.answer = joinStrings(answer, "\n");
  r.stopReason = !r.toolCalls.empty() && isBlank(r.answer) ? "tool_use" : "";
  return r;
}

aiGatewayParsedReply aiGatewayParseResponse(const Headers& headers, std::string_view body) {
  std::string contentType = toLowerASCII(trimSpace(headers.get("Content-Type")));
  // The trimmed body as a view when its ends are visible ASCII (a JSON object's are): a body of
  // megabytes is not copied to be looked at.
  auto plain = [](char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x80; };
  std::string trimmedCopy;
  std::string_view trimmedBody = body;
  if (body.empty() || !plain(body.front()) || !plain(body.back())) {
    trimmedCopy = trimSpace(body);
    trimmedBody = trimmedCopy;
  }
  if (contentType.find("text/event-stream") != std::string::npos || trimmedBody.starts_with("data:") ||
      trimmedBody.starts_with("event:")) {
    return aiGatewayParseStreamResponse(body);
  }
  // Only a text that ends as an object ends can decode to one: a reply cut short is not
  // decoded whole to find that out.
  std::optional<Json> parsed;
  if (trimmedBody.ends_with('}')) parsed = parseJSON(body);
  if (!parsed || !parsed->is_object()) {
    aiGatewayParsedReply r;
    r.answer = trimmedCopy.empty() ? std::string(trimmedBody) : std::move(trimmedCopy);
    return r;
  }
  aiGatewayParsedReply r = aiGatewayExtractNonStreamResponse(*parsed);
  if (r.usage.empty()) {
    const Json& usage = jsonMember(*parsed, "usage");
    r.usage = isNonEmptyObject(usage) ? usage : Json::object();
  }
  aiGatewayNormalizeOpenAIUsage(r.usage);
  return r;
}

Json& aiGatewayNormalizeOpenAIUsage(Json& usage) {
  if (!usage.is_object() || usage.empty()) return usage;
  int64_t cached = aiGatewayInt(jsonMember(jsonMember(usage, "input_tokens_details"), "cached_tokens"));
  if (cached == 0) cached = aiGatewayInt(jsonMember(jsonMember(usage, "prompt_tokens_details"), "cached_tokens"));
  if (cached <= 0 || aiGatewayInt(jsonMember(usage, "cache_read_input_tokens")) > 0) return usage;
  usage["cache_read_input_tokens"] = cached;
  int64_t prompt = aiGatewayInt(jsonMember(usage, "input_tokens"));
  if (prompt == 0) prompt = aiGatewayInt(jsonMember(usage, "prompt_tokens"));
  if (cached < prompt) usage["input_tokens"] = prompt - cached;
  return usage;
}

}  // namespace zanu
