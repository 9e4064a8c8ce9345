#include "gateway/adapt_responses.h"

#include <algorithm>
#include <set>

#include "base/outside_addresses.h"
#include "base/strings.h"

namespace zanu {
namespace {

constexpr std::string_view kDiscardedToolCall =
    "Tool call discarded by client \u2014 no result produced (e.g. tool not available in local registry).";

// An input element's kind: its "type" when non-empty text, else "message".
std::string inputKind(const Json& el) {
  std::string t = getString(el, "type");
  return t.empty() ? "message" : t;
}

bool isKind(const Json& el, std::string_view kind) { return el.is_object() && inputKind(el) == kind; }

Json textPart(std::string_view type, const std::string& text) {
  return Json{{"type", type}, {"text", text}};
}

}  // namespace

bool shouldAdaptForCodexResponses(std::string_view upstreamHost, std::string_view restPath) {
  if (!containsStr(toLowerASCII(restPath), "/responses")) return false;
  std::string publicHost = toLowerASCII(outsideAddress(OutsideAddress::OpenAIAPIHost));
  return !containsStr(toLowerASCII(upstreamHost), publicHost);
}

std::string extractTextFromResponsesContent(const Json& value) { return joinTextBlocks(value); }

std::string extractReasoningSummary(const Json& item) {
  for (const char* key : {"summary", "content"}) {
    const Json* list = getMember(item, key);
    if (!list || !list->is_array()) continue;
    std::string text = joinTextBlocks(*list);
    if (!text.empty()) return text;
  }
  return "";
}

Result<ChatRequestRewrite> transformResponsesRequestToChatCompletions(std::string_view body) {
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
  for (const char* key : {"temperature", "top_p", "max_tokens", "stop"}) {
    if (const Json* v = getMember(req, key)) out[key] = *v;
  }
  out["thinking"] = Json{{"type", "disabled"}};

  Json messages = Json::array();
  if (const Json* ins = getMember(req, "instructions"); ins && ins->is_string() && !isBlank(ins->get_ref<const std::string&>())) {
    messages.push_back(Json{{"role", "system"}, {"content", *ins}});
  }
  if (const Json* input = getMember(req, "input"); input && input->is_array()) {
    const Json& items = *input;
    std::set<std::string> answered;  // call ids that some output element names
    for (const auto& el : items) {
      if (!isKind(el, "function_call_output")) continue;
      std::string id = getString(el, "call_id");
      if (!id.empty()) answered.insert(std::move(id));
    }
    std::string pendingReasoning;
    auto takeReasoning = [&] {
      std::string r = pendingReasoning.empty() ? "." : std::move(pendingReasoning);
      pendingReasoning.clear();
      return r;
    };
    size_t i = 0;
    while (i < items.size()) {
      const Json& el = items[i];
      if (!el.is_object()) {
        ++i;
        continue;
      }
      std::string kind = inputKind(el);
      if (kind == "reasoning") {
        pendingReasoning = extractReasoningSummary(el);
        ++i;
      } else if (kind == "message") {
        ++i;
        std::string roleText = getString(el, "role");
        if (roleText.empty()) continue;
        if (roleText == "developer") roleText = "system";
        const Json* content = getMember(el, "content");
        std::string text = content ? extractTextFromResponsesContent(*content) : "";
        if (text.empty()) continue;
        Json msg{{"role", roleText}, {"content", text}};
        if (roleText == "assistant") msg["reasoning_content"] = takeReasoning();
        messages.push_back(std::move(msg));
      } else if (kind == "function_call") {
        size_t end = i;
        while (end < items.size() && isKind(items[end], "function_call")) ++end;
        Json calls = Json::array();
        for (size_t k = i; k < end; ++k) {
          calls.push_back(Json{{"id", getString(items[k], "call_id")},
                               {"type", "function"},
                               {"function", Json{{"name", getString(items[k], "name")},
                                                 {"arguments", getString(items[k], "arguments")}}}});
        }
        messages.push_back(Json{{"role", "assistant"},
                                {"content", nullptr},
                                {"reasoning_content", takeReasoning()},
                                {"tool_calls", calls}});
        for (const auto& call : calls) {
          std::string callID = call["id"].get<std::string>();
          std::string output;
          for (size_t k = end; k < items.size(); ++k) {
            if (!isKind(items[k], "function_call_output") || getString(items[k], "call_id") != callID) continue;
            output = getString(items[k], "output");
            break;
          }
          if (output.empty() && !callID.empty() && !answered.contains(callID)) output = kDiscardedToolCall;
          messages.push_back(Json{{"role", "tool"}, {"tool_call_id", callID}, {"content", output}});
        }
        i = end;
      } else {
        ++i;  // outputs are taken by their calls; other kinds carry nothing for the provider
      }
    }
  }
  out["messages"] = std::move(messages);

  if (const Json* tools = getMember(req, "tools"); tools && tools->is_array()) {
    Json converted = Json::array();
    for (const auto& t : *tools) {
      if (!t.is_object() || getString(t, "type") != "function") continue;
      const Json* nested = getMember(t, "function");
      const Json& src = nested && nested->is_object() ? *nested : t;
      converted.push_back(chatFunctionTool(src, "parameters"));
    }
    if (!converted.empty()) out["tools"] = std::move(converted);
  }
  if (const Json* v = getMember(req, "tool_choice")) out["tool_choice"] = *v;

  r.body = toJSON(sortedKeys(out));
  return r;
}

std::optional<Json> chatUsageToResponsesUsage(const Json& usage) {
  if (!usage.is_object() || usage.empty()) return std::nullopt;
  Json out = Json::object();
  const std::pair<const char*, const char*> fields[] = {
      {"prompt_tokens", "input_tokens"}, {"completion_tokens", "output_tokens"}, {"total_tokens", "total_tokens"}};
  for (const auto& [from, to] : fields) {
    const Json* v = getMember(usage, from);
    if (v && v->is_number()) out[to] = *v;
  }
  Json cached;
  if (const Json* d = getMember(usage, "prompt_tokens_details")) {
    const Json* c = getMember(*d, "cached_tokens");
    if (c && c->is_number() && c->get<double>() != 0) cached = *c;
  }
  if (cached.is_null()) {
    const Json* hit = getMember(usage, "prompt_cache_hit_tokens");
    if (hit && hit->is_number()) cached = *hit;
  }
  if (cached.is_number() && cached.get<double>() > 0) out["input_tokens_details"] = Json{{"cached_tokens", cached}};
  if (out.empty()) return std::nullopt;
  return out;
}

void ChatCompletionsToResponsesConverter::onPayload(const Json& payload) {
  if (!headerEmitted_) {
    headerEmitted_ = true;
    std::string id = getString(payload, "id");
    responseID_ = "resp_" + (id.empty() ? nowNanosText() : id);
    emitCreated();
  }
  if (const Json* u = nonEmptyObject(payload, "usage")) usage_ = *u;
  const Json* choice = firstChoice(payload);
  if (!choice) return;
  if (const Json* delta = getMember(*choice, "delta"); delta && delta->is_object()) {
    if (std::string r = getString(*delta, "reasoning_content"); !r.empty()) reasoningDelta(r);
    if (std::string c = getString(*delta, "content"); !c.empty()) {
      finishReasoning();
      textDelta(c);
    }
    if (const Json* calls = getMember(*delta, "tool_calls"); calls && calls->is_array()) {
      finishReasoning();
      for (const auto& frag : *calls) {
        if (frag.is_object()) toolCallDelta(frag);
      }
    }
  }
  if (!getString(*choice, "finish_reason").empty()) finishOpenItems();
}

void ChatCompletionsToResponsesConverter::emitCreated() {
  emitEvent("response.created",
            Json{{"response", Json{{"id", responseID_}, {"object", "response"}, {"status", "in_progress"}, {"model", model_}}}});
}

void ChatCompletionsToResponsesConverter::reasoningDelta(const std::string& text) {
  if (reasonings_.empty() || reasonings_.back().done) {
    TextItem r;
    r.id = nextItemID("rs_");
    r.outputIndex = nextOutputIndex_++;
    emitEvent("response.output_item.added",
              Json{{"output_index", r.outputIndex},
                   {"item", Json{{"id", r.id}, {"type", "reasoning"}, {"summary", Json::array()}, {"status", "in_progress"}}}});
    emitEvent("response.reasoning_summary_part.added", Json{{"output_index", r.outputIndex},
                                                            {"item_id", r.id},
                                                            {"summary_index", 0},
                                                            {"part", textPart("summary_text", "")}});
    reasonings_.push_back(std::move(r));
  }
  TextItem& r = reasonings_.back();
  emitEvent("response.reasoning_summary_text.delta",
            Json{{"output_index", r.outputIndex}, {"item_id", r.id}, {"summary_index", 0}, {"delta", text}});
  r.text += text;
}

void ChatCompletionsToResponsesConverter::finishReasoning() {
  if (reasonings_.empty() || reasonings_.back().done) return;
  TextItem& r = reasonings_.back();
  r.done = true;
  emitEvent("response.reasoning_summary_text.done",
            Json{{"output_index", r.outputIndex}, {"item_id", r.id}, {"summary_index", 0}, {"text", r.text}});
  emitEvent("response.reasoning_summary_part.done", Json{{"output_index", r.outputIndex},
                                                         {"item_id", r.id},
                                                         {"summary_index", 0},
                                                         {"part", textPart("summary_text", r.text)}});
  emitEvent("response.output_item.done", Json{{"output_index", r.outputIndex}, {"item", reasoningDoneItem(r)}});
}

void ChatCompletionsToResponsesConverter::textDelta(const std::string& text) {
  if (messages_.empty() || messages_.back().done) {
    TextItem m;
    m.id = nextItemID("msg_");
    m.outputIndex = nextOutputIndex_++;
    emitEvent("response.output_item.added",
              Json{{"output_index", m.outputIndex},
                   {"item", Json{{"id", m.id},
                                 {"type", "message"},
                                 {"role", "assistant"},
                                 {"content", Json::array()},
                                 {"status", "in_progress"}}}});
    emitEvent("response.content_part.added", Json{{"output_index", m.outputIndex},
                                                  {"item_id", m.id},
                                                  {"content_index", 0},
                                                  {"part", textPart("output_text", "")}});
    messages_.push_back(std::move(m));
  }
  TextItem& m = messages_.back();
  emitEvent("response.output_text.delta",
            Json{{"output_index", m.outputIndex}, {"item_id", m.id}, {"content_index", 0}, {"delta", text}});
  m.text += text;
}

void ChatCompletionsToResponsesConverter::toolCallDelta(const Json& fragment) {
  int64_t index = getInt(fragment, "index", 0);
  auto it = callByIndex_.find(index);
  if (it == callByIndex_.end()) {
    calls_.emplace_back();
    it = callByIndex_.emplace(index, calls_.size() - 1).first;
  } else if (calls_[it->second].done) {
    // More data for a call that has finished: a new item carries it.
    ToolCall next;
    next.callID = calls_[it->second].callID;
    next.name = calls_[it->second].name;
    calls_.push_back(std::move(next));
    it->second = calls_.size() - 1;
  }
  ToolCall& c = calls_[it->second];
  if (std::string id = getString(fragment, "id"); !id.empty()) c.callID = id;
  std::string piece;
  if (const Json* fn = getMember(fragment, "function"); fn && fn->is_object()) {
    if (std::string name = getString(*fn, "name"); !name.empty()) c.name = name;
    piece = getString(*fn, "arguments");
    c.args += piece;
  }
  if (c.added) {
    if (!piece.empty()) {
      emitEvent("response.function_call_arguments.delta",
                Json{{"output_index", c.outputIndex}, {"item_id", c.itemID}, {"delta", piece}});
    }
    return;
  }
  if (c.name.empty()) return;  // arguments before the name wait for it
  c.added = true;
  c.itemID = nextItemID("fc_");
  c.outputIndex = nextOutputIndex_++;
  emitEvent("response.output_item.added", Json{{"output_index", c.outputIndex}, {"item", callItem(c, false)}});
  if (!c.args.empty()) {
    emitEvent("response.function_call_arguments.delta",
              Json{{"output_index", c.outputIndex}, {"item_id", c.itemID}, {"delta", c.args}});
  }
}

void ChatCompletionsToResponsesConverter::finishOpenItems() {
  finishReasoning();
  if (!messages_.empty() && !messages_.back().done) {
    TextItem& m = messages_.back();
    m.done = true;
    emitEvent("response.output_text.done",
              Json{{"output_index", m.outputIndex}, {"item_id", m.id}, {"content_index", 0}, {"text", m.text}});
    emitEvent("response.content_part.done", Json{{"output_index", m.outputIndex},
                                                 {"item_id", m.id},
                                                 {"content_index", 0},
                                                 {"part", textPart("output_text", m.text)}});
    emitEvent("response.output_item.done", Json{{"output_index", m.outputIndex}, {"item", messageDoneItem(m)}});
  }
  std::vector<ToolCall*> open;
  for (auto& c : calls_) {
    if (c.added && !c.done) open.push_back(&c);
  }
  std::sort(open.begin(), open.end(), [](const ToolCall* a, const ToolCall* b) { return a->outputIndex < b->outputIndex; });
  for (ToolCall* c : open) {
    c->done = true;
    emitEvent("response.function_call_arguments.done",
              Json{{"output_index", c->outputIndex}, {"item_id", c->itemID}, {"arguments", c->args}});
    emitEvent("response.output_item.done", Json{{"output_index", c->outputIndex}, {"item", callItem(*c, true)}});
  }
}

void ChatCompletionsToResponsesConverter::onUpstreamDone() {
  if (headerEmitted_) finishOpenItems();
  if (completedSent_) return;
  completedSent_ = true;
  if (responseID_.empty()) responseID_ = "resp_" + nowNanosText();
  emitEvent("response.completed", Json{{"response", responseObject()}});
  emitRaw("data: [DONE]\n\n");
}

Json ChatCompletionsToResponsesConverter::responseObject() const {
  Json output = Json::array();
  for (const auto& r : reasonings_) output.push_back(reasoningDoneItem(r));
  for (const auto& m : messages_) output.push_back(messageDoneItem(m));
  std::vector<const ToolCall*> started;
  for (const auto& c : calls_) {
    if (c.added) started.push_back(&c);
  }
  std::sort(started.begin(), started.end(),
            [](const ToolCall* a, const ToolCall* b) { return a->outputIndex < b->outputIndex; });
  for (const ToolCall* c : started) output.push_back(callItem(*c, true));

  Json resp{{"id", responseID_}, {"object", "response"}, {"status", "completed"}, {"model", model_}, {"output", output}};
  if (auto u = chatUsageToResponsesUsage(usage_)) resp["usage"] = std::move(*u);
  return resp;
}

Json ChatCompletionsToResponsesConverter::reasoningDoneItem(const TextItem& r) const {
  return Json{{"id", r.id},
              {"type", "reasoning"},
              {"summary", Json::array({textPart("summary_text", r.text)})},
              {"status", "completed"}};
}

Json ChatCompletionsToResponsesConverter::messageDoneItem(const TextItem& m) const {
  return Json{{"id", m.id},
              {"type", "message"},
              {"role", "assistant"},
              {"status", "completed"},
              {"content", Json::array({textPart("output_text", m.text)})}};
}

Json ChatCompletionsToResponsesConverter::callItem(const ToolCall& c, bool done) const {
  return Json{{"id", c.itemID},
              {"type", "function_call"},
              {"call_id", c.callID},
              {"name", c.name},
              {"arguments", done ? c.args : std::string()},
              {"status", done ? "completed" : "in_progress"}};
}

Result<std::string> ChatCompletionsToResponsesConverter::convertWholeReply(std::string_view body, std::string_view model) {
  auto parsed = parseJSON(body);
  if (!parsed || !parsed->is_object()) return fail("reply body is not a JSON object");
  const Json& reply = *parsed;
  // The reply's one message read as a single delta carrying everything.
  Json choice = Json::object();
  if (const Json* first = firstChoice(reply)) {
    Json delta = Json::object();
    if (const Json* msg = getMember(*first, "message"); msg && msg->is_object()) {
      for (const char* key : {"reasoning_content", "content"}) {
        if (const Json* v = getMember(*msg, key)) delta[key] = *v;
      }
      if (const Json* calls = getMember(*msg, "tool_calls"); calls && calls->is_array()) {
        Json indexed = Json::array();
        for (size_t k = 0; k < calls->size(); ++k) {
          Json call = (*calls)[k];
          if (call.is_object() && !call.contains("index")) call["index"] = k;
          indexed.push_back(std::move(call));
        }
        delta["tool_calls"] = std::move(indexed);
      }
    }
    choice["delta"] = std::move(delta);
  }
  Json payload = Json::object();
  if (const Json* id = getMember(reply, "id")) payload["id"] = *id;
  payload["choices"] = Json::array({choice});
  if (const Json* u = getMember(reply, "usage")) payload["usage"] = *u;

  ChatCompletionsToResponsesConverter conv{std::string(model)};
  conv.onPayload(payload);
  conv.finishOpenItems();
  return toJSON(sortedKeys(conv.responseObject()));
}

std::unique_ptr<ChatStreamConverter> newChatCompletionsToResponsesConverter(std::string model) {
  return std::make_unique<ChatCompletionsToResponsesConverter>(std::move(model));
}

}  // namespace zanu
