#include "gateway/adapt_messages.h"

#include <algorithm>

#include "base/strings.h"
#include "gateway/providers_config.h"
#include "gateway/runtime_ai.h"

namespace zanu {

bool shouldAdaptDeepSeekForAnthropic(std::string_view upstreamHost, std::string_view upstreamBasePath,
                                     std::string_view restPath) {
  return containsStr(toLowerASCII(upstreamHost), "deepseek") && containsStr(toLowerASCII(restPath), "/messages") &&
         !containsStr(toLowerASCII(upstreamBasePath), "/anthropic");
}

bool shouldAdaptAnthropicToChatCompletions(std::string_view routeDialect, std::string_view agent,
                                           std::string_view upstreamHost, std::string_view upstreamBasePath,
                                           std::string_view restPath) {
  if (shouldAdaptDeepSeekForAnthropic(upstreamHost, upstreamBasePath, restPath)) return true;
  if (normalizeAIGatewayProvider(routeDialect) != "anthropic") return false;
  if (!containsStr(toLowerASCII(restPath), "/messages")) return false;
  if (containsStr(toLowerASCII(upstreamBasePath), "/anthropic")) return false;
  return aiGatewayEffectiveProviderProtocol(routeDialect, agent) == "openai";
}

std::string aiGatewayEffectiveProviderProtocol(std::string_view routeDialect, std::string_view agent) {
  ResolvedRuntimeAI resolved = resolveRuntimeAIConfigForAgent(routeDialect, agent);
  if (resolved.err) return "";
  auto provider = loadProviderByKey(resolved.config.Provider);
  if (!provider) return "";
  return normalizeAIGatewayProvider(provider->Protocol);
}

std::string flattenAnthropicSystem(const Json& value) { return joinTextBlocks(value); }
std::string flattenToolResultContent(const Json& value) { return joinTextBlocks(value); }

Json convertAnthropicMessageToChatCompletions(std::string_view role, const Json& content) {
  Json out = Json::array();
  if (content.is_string()) {
    out.push_back(Json{{"role", role}, {"content", content}});
    return out;
  }
  if (!content.is_array()) return out;
  std::string text;
  Json calls = Json::array();
  Json toolMessages = Json::array();
  for (const auto& block : content) {
    if (!block.is_object()) continue;
    std::string type = getString(block, "type");
    if (type == "text") {
      text += getString(block, "text");
    } else if (type == "tool_use") {
      const Json* input = getMember(block, "input");
      calls.push_back(Json{{"id", getString(block, "id")},
                           {"type", "function"},
                           {"function", Json{{"name", getString(block, "name")},
                                             {"arguments", input ? toJSON(sortedKeys(*input)) : "null"}}}});
    } else if (type == "tool_result") {
      const Json* c = getMember(block, "content");
      toolMessages.push_back(Json{{"role", "tool"},
                                  {"tool_call_id", getString(block, "tool_use_id")},
                                  {"content", c ? flattenToolResultContent(*c) : ""}});
    }
  }
  if (role == "assistant") {
    Json msg{{"role", "assistant"}, {"content", text.empty() ? Json() : Json(text)}};
    if (!calls.empty()) msg["tool_calls"] = std::move(calls);
    msg["reasoning_content"] = "";
    out.push_back(std::move(msg));
    for (auto& m : toolMessages) out.push_back(std::move(m));
  } else {
    for (auto& m : toolMessages) out.push_back(std::move(m));
    if (!text.empty()) out.push_back(Json{{"role", role}, {"content", text}});
  }
  return out;
}

Result<ChatRequestRewrite> transformMessagesRequestToChatCompletions(std::string_view body) {
  auto parsed = parseJSON(body);
  if (!parsed) return fail("request body is not valid JSON");
  if (!parsed->is_object()) return fail("request body is not a JSON object");
  const Json& req = *parsed;

  ChatRequestRewrite r;
  Json out = Json::object();
  r.model = getString(req, "model");
  if (!r.model.empty()) out["model"] = r.model;
  if (const Json* s = getMember(req, "stream"); s && s->is_boolean()) {
    out["stream"] = *s;
    r.stream = s->get<bool>();
    if (r.stream) {
      const Json* opts = getMember(req, "stream_options");
      out["stream_options"] = opts ? *opts : Json{{"include_usage", true}};
    }
  }
  for (const char* key : {"temperature", "top_p", "max_tokens"}) {
    if (const Json* v = getMember(req, key)) out[key] = *v;
  }
  if (const Json* v = getMember(req, "stop_sequences")) out["stop"] = *v;
  out["thinking"] = Json{{"type", "disabled"}};

  Json messages = Json::array();
  if (const Json* sys = getMember(req, "system")) {
    std::string text = flattenAnthropicSystem(*sys);
    if (!isBlank(text)) messages.push_back(Json{{"role", "system"}, {"content", text}});
  }
  if (const Json* list = getMember(req, "messages"); list && list->is_array()) {
    for (const auto& m : *list) {
      if (!m.is_object()) continue;
      const Json* content = getMember(m, "content");
      for (auto& converted : convertAnthropicMessageToChatCompletions(getString(m, "role"), content ? *content : Json())) {
        messages.push_back(std::move(converted));
      }
    }
  }
  out["messages"] = std::move(messages);

  if (const Json* tools = getMember(req, "tools"); tools && tools->is_array()) {
    Json converted = Json::array();
    for (const auto& t : *tools) {
      if (!t.is_object()) continue;
      std::string type = getString(t, "type");
      if (!type.empty() && type != "custom" && type != "function") continue;  // provider-hosted kinds
      converted.push_back(chatFunctionTool(t, "input_schema"));
    }
    if (!converted.empty()) out["tools"] = std::move(converted);
  }
  if (const Json* v = getMember(req, "tool_choice")) out["tool_choice"] = *v;

  r.body = toJSON(sortedKeys(out));
  return r;
}

std::optional<Json> chatUsageToAnthropicUsage(const Json& usage) {
  if (!usage.is_object() || usage.empty()) return std::nullopt;
  int64_t prompt = getInt(usage, "prompt_tokens", 0);
  int64_t completion = getInt(usage, "completion_tokens", 0);
  int64_t cached = 0;
  if (const Json* d = getMember(usage, "prompt_tokens_details")) cached = getInt(*d, "cached_tokens", 0);
  if (cached == 0) cached = getInt(usage, "prompt_cache_hit_tokens", 0);
  Json out{{"output_tokens", completion}, {"input_tokens", std::max<int64_t>(0, prompt - cached)}};
  if (cached > 0) out["cache_read_input_tokens"] = cached;
  return out;
}

std::string anthropicStopReason(std::string_view finishReason) {
  if (finishReason == "length") return "max_tokens";
  if (finishReason == "tool_calls") return "tool_use";
  if (finishReason == "content_filter") return "stop_sequence";
  return "end_turn";
}

void ChatCompletionsToMessagesConverter::onPayload(const Json& payload) {
  if (!headerEmitted_) {
    headerEmitted_ = true;
    std::string id = getString(payload, "id");
    messageID_ = "msg_" + (id.empty() ? nowNanosText() : id);
    emitMessageStart();
  }
  if (const Json* u = nonEmptyObject(payload, "usage")) usage_ = *u;
  const Json* choice = firstChoice(payload);
  if (!choice) return;
  if (const Json* delta = getMember(*choice, "delta"); delta && delta->is_object()) {
    // Reasoning text is not passed on: the agent asked for no thinking.
    if (std::string c = getString(*delta, "content"); !c.empty()) textDelta(c);
    if (const Json* calls = getMember(*delta, "tool_calls"); calls && calls->is_array()) {
      for (const auto& frag : *calls) {
        if (frag.is_object()) toolCallDelta(frag);
      }
    }
  }
  if (std::string fr = getString(*choice, "finish_reason"); !fr.empty()) finishReason_ = fr;
}

void ChatCompletionsToMessagesConverter::emitMessageStart() {
  emitEvent("message_start", Json{{"message", Json{{"id", messageID_},
                                                   {"type", "message"},
                                                   {"role", "assistant"},
                                                   {"content", Json::array()},
                                                   {"model", model_},
                                                   {"stop_reason", nullptr},
                                                   {"stop_sequence", nullptr},
                                                   {"usage", Json{{"input_tokens", 0}, {"output_tokens", 0}}}}}});
  emitEvent("ping", Json::object());
}

void ChatCompletionsToMessagesConverter::textDelta(const std::string& text) {
  if (!textBlock_ || blocks_[*textBlock_].closed) {
    // A text block that a tool block has closed does not reopen: late text gets a new one.
    Block b;
    b.index = nextBlockIndex_++;
    b.started = true;
    emitEvent("content_block_start", Json{{"index", b.index}, {"content_block", Json{{"type", "text"}, {"text", ""}}}});
    blocks_.push_back(std::move(b));
    textBlock_ = blocks_.size() - 1;
  }
  Block& b = blocks_[*textBlock_];
  emitEvent("content_block_delta", Json{{"index", b.index}, {"delta", Json{{"type", "text_delta"}, {"text", text}}}});
  b.text += text;
}

void ChatCompletionsToMessagesConverter::closeTextBlock() {
  if (!textBlock_ || blocks_[*textBlock_].closed) return;
  Block& b = blocks_[*textBlock_];
  b.closed = true;
  emitEvent("content_block_stop", Json{{"index", b.index}});
}

void ChatCompletionsToMessagesConverter::toolCallDelta(const Json& fragment) {
  int64_t index = getInt(fragment, "index", 0);
  auto it = toolByIndex_.find(index);
  if (it == toolByIndex_.end()) {
    Block b;
    b.tool = true;
    blocks_.push_back(std::move(b));
    it = toolByIndex_.emplace(index, blocks_.size() - 1).first;
  }
  size_t at = it->second;
  if (std::string id = getString(fragment, "id"); !id.empty()) blocks_[at].id = id;
  std::string piece;
  if (const Json* fn = getMember(fragment, "function"); fn && fn->is_object()) {
    if (std::string name = getString(*fn, "name"); !name.empty()) blocks_[at].name = name;
    piece = getString(*fn, "arguments");
    blocks_[at].text += piece;
  }
  auto argsDelta = [this](int64_t blockIndex, const std::string& json) {
    emitEvent("content_block_delta",
              Json{{"index", blockIndex}, {"delta", Json{{"type", "input_json_delta"}, {"partial_json", json}}}});
  };
  if (blocks_[at].started) {
    if (!piece.empty()) argsDelta(blocks_[at].index, piece);
    return;
  }
  if (blocks_[at].name.empty()) return;  // arguments before the name wait for it
  closeTextBlock();
  Block& b = blocks_[at];
  b.started = true;
  b.index = nextBlockIndex_++;
  emitEvent("content_block_start",
            Json{{"index", b.index},
                 {"content_block",
                  Json{{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", Json::object()}}}});
  if (!b.text.empty()) argsDelta(b.index, b.text);
}

void ChatCompletionsToMessagesConverter::onUpstreamDone() {
  if (!headerEmitted_) return;  // nothing parsed: an empty reply
  closeTextBlock();
  std::vector<Block*> open;
  for (auto& b : blocks_) {
    if (b.tool && b.started && !b.closed) open.push_back(&b);
  }
  std::sort(open.begin(), open.end(), [](const Block* a, const Block* b) { return a->index < b->index; });
  for (Block* b : open) {
    b->closed = true;
    emitEvent("content_block_stop", Json{{"index", b->index}});
  }
  Json usage = chatUsageToAnthropicUsage(usage_).value_or(Json{{"output_tokens", 0}});
  emitEvent("message_delta",
            Json{{"delta", Json{{"stop_reason", anthropicStopReason(finishReason_)}, {"stop_sequence", nullptr}}},
                 {"usage", std::move(usage)}});
  emitEvent("message_stop", Json::object());
}

Result<std::string> ChatCompletionsToMessagesConverter::convertWholeReply(std::string_view body, std::string_view model) {
  auto parsed = parseJSON(body);
  if (!parsed || !parsed->is_object()) return fail("reply body is not a JSON object");
  const Json& reply = *parsed;
  std::string id = getString(reply, "id");

  ChatCompletionsToMessagesConverter conv{std::string(model)};
  conv.messageID_ = "msg_" + (id.empty() ? nowNanosText() : id);
  conv.headerEmitted_ = true;
  if (const Json* first = firstChoice(reply)) {
    if (const Json* msg = getMember(*first, "message"); msg && msg->is_object()) {
      if (std::string c = getString(*msg, "content"); !c.empty()) conv.textDelta(c);
      if (const Json* calls = getMember(*msg, "tool_calls"); calls && calls->is_array()) {
        for (size_t k = 0; k < calls->size(); ++k) {
          Json call = (*calls)[k];
          if (!call.is_object()) continue;
          if (!call.contains("index")) call["index"] = k;
          conv.toolCallDelta(call);
        }
      }
    }
    conv.finishReason_ = getString(*first, "finish_reason");
  }

  Json content = Json::array();
  std::vector<const Block*> started;
  for (const auto& b : conv.blocks_) {
    if (b.started) started.push_back(&b);
  }
  std::sort(started.begin(), started.end(), [](const Block* a, const Block* b) { return a->index < b->index; });
  for (const Block* b : started) {
    if (!b->tool) {
      content.push_back(Json{{"type", "text"}, {"text", b->text}});
      continue;
    }
    auto input = parseJSON(b->text);
    content.push_back(Json{{"type", "tool_use"},
                           {"id", b->id},
                           {"name", b->name},
                           {"input", input && input->is_object() ? *input : Json::object()}});
  }
  const Json* usage = getMember(reply, "usage");
  Json msg{{"id", conv.messageID_},
           {"type", "message"},
           {"role", "assistant"},
           {"model", std::string(model)},
           {"content", std::move(content)},
           {"stop_reason", anthropicStopReason(conv.finishReason_)},
           {"stop_sequence", nullptr},
           {"usage", chatUsageToAnthropicUsage(usage ? *usage : Json())
                         .value_or(Json{{"input_tokens", 0}, {"output_tokens", 0}})}};
  return toJSON(sortedKeys(msg));
}

std::unique_ptr<ChatStreamConverter> newChatCompletionsToMessagesConverter(std::string model) {
  return std::make_unique<ChatCompletionsToMessagesConverter>(std::move(model));
}

}  // namespace zanu
