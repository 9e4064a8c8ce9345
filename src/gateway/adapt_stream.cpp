#include "gateway/adapt_stream.h"

#include <utility>

#include "base/strings.h"
#include "base/timeutil.h"

namespace zanu {

Json sanitizeFunctionParameters(Json value) {
  if (!value.is_object()) value = Json::object();
  auto missing = [&](const char* key) {
    auto it = value.find(key);
    return it == value.end() || it->is_null();
  };
  if (missing("type")) value["type"] = "object";
  if (missing("properties")) value["properties"] = Json::object();
  if (missing("required")) value["required"] = Json::array();
  return value;
}

std::string joinTextBlocks(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  std::string out;
  if (!value.is_array()) return out;
  for (const auto& el : value) {
    if (!el.is_object()) continue;
    auto it = el.find("text");
    if (it != el.end() && it->is_string()) out += it->get_ref<const std::string&>();
  }
  return out;
}

std::string replaceFirst(std::string_view path, std::string_view from, std::string_view to) {
  size_t at = path.find(from);
  if (at == std::string_view::npos) return std::string(path);
  std::string out(path.substr(0, at));
  out += to;
  out += path.substr(at + from.size());
  return out;
}

std::string nowNanosText() { return std::to_string(unixNanos(nowTime())); }

Json chatCompletionAsChunk(const Json& reply) {
  const Json* choice = firstChoice(reply);
  if (!choice) return nullptr;
  Json delta = Json::object();
  if (const Json* msg = getMember(*choice, "message"); msg && msg->is_object()) {
    for (const char* key : {"content", "reasoning_content"}) {
      if (const Json* v = getMember(*msg, key); v && v->is_string()) delta[key] = *v;
    }
    if (const Json* calls = getMember(*msg, "tool_calls"); calls && calls->is_array()) {
      Json numbered = Json::array();
      for (size_t k = 0; k < calls->size(); ++k) {
        Json call = (*calls)[k];
        if (!call.is_object()) continue;
        if (!call.contains("index")) call["index"] = k;
        numbered.push_back(std::move(call));
      }
      if (!numbered.empty()) delta["tool_calls"] = std::move(numbered);
    }
  }
  Json c = Json::object();
  c["index"] = 0;
  c["delta"] = std::move(delta);
  if (const Json* fr = getMember(*choice, "finish_reason"); fr && fr->is_string()) c["finish_reason"] = *fr;
  Json chunk = Json::object();
  for (const char* key : {"id", "model", "created"}) {
    if (const Json* v = getMember(reply, key)) chunk[key] = *v;
  }
  chunk["object"] = "chat.completion.chunk";
  chunk["choices"] = Json::array({std::move(c)});
  if (const Json* u = nonEmptyObject(reply, "usage")) chunk["usage"] = *u;
  return chunk;
}

const Json* firstChoice(const Json& payload) {
  const Json* choices = getMember(payload, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return nullptr;
  const Json& first = (*choices)[0];
  return first.is_object() ? &first : nullptr;
}

const Json* nonEmptyObject(const Json& obj, std::string_view key) {
  const Json* m = getMember(obj, key);
  return m && m->is_object() && !m->empty() ? m : nullptr;
}

std::string ChatStreamConverter::feed(std::string_view bytes) {
  if (upstreamDone_) return {};
  pending_ += bytes;
  if (shape_ == BodyShape::Unknown) {
    size_t first = pending_.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    shape_ = pending_[first] == '{' ? BodyShape::Whole : BodyShape::Stream;
  }
  if (shape_ == BodyShape::Whole) return {};  // read when it ends
  size_t start = 0;
  while (!upstreamDone_) {
    size_t nl = pending_.find('\n', std::max(start, scanned_));
    if (nl == std::string::npos) break;
    processLine(std::string_view(pending_).substr(start, nl - start));
    start = nl + 1;
  }
  if (upstreamDone_) {
    pending_.clear();
    scanned_ = 0;
  } else {
    pending_.erase(0, start);
    scanned_ = pending_.size();
  }
  return std::exchange(out_, {});
}

std::string ChatStreamConverter::finish(bool readError) {
  if (shape_ == BodyShape::Whole) {
    if (!readError && !upstreamDone_) processWholeBody();
    pending_.clear();
  } else if (!upstreamDone_ && !pending_.empty()) {
    std::string last = std::move(pending_);
    pending_.clear();
    processLine(last);
  }
  if (readError) {
    // A cut-short reply gets no closing events; the consumer ends it.
    upstreamDone_ = true;
    closed_ = true;
  } else {
    markDone();
  }
  return std::exchange(out_, {});
}

void ChatStreamConverter::processWholeBody() {
  auto parsed = parseJSON(pending_);
  if (!parsed || !parsed->is_object()) return;
  Json chunk = chatCompletionAsChunk(*parsed);
  if (chunk.is_object()) onPayload(chunk);
}

void ChatStreamConverter::markDone() {
  upstreamDone_ = true;
  if (closed_) return;
  closed_ = true;
  onUpstreamDone();
}

void ChatStreamConverter::processLine(std::string_view raw) {
  std::string line = trimSpace(raw);
  if (line.size() < 5 || !line.starts_with("data:")) return;
  std::string payload = trimSpace(std::string_view(line).substr(5));
  if (payload == "[DONE]") {
    markDone();
    return;
  }
  auto parsed = parseJSON(payload);
  if (!parsed || !parsed->is_object()) return;
  onPayload(*parsed);
}

void ChatStreamConverter::emitEvent(std::string_view name, Json fields) {
  fields["type"] = name;
  out_ += "event: ";
  out_ += name;
  out_ += "\ndata: ";
  out_ += toJSON(sortedKeys(fields));
  out_ += "\n\n";
}

std::string ChatStreamConverter::nextItemID(std::string_view prefix) {
  std::string id(prefix);
  id += nowNanosText();
  id += '_';
  id += std::to_string(++idCounter_);
  return id;
}

Json chatFunctionTool(const Json& src, std::string_view schemaKey) {
  Json fn = Json::object();
  if (const Json* v = getMember(src, "name")) fn["name"] = *v;
  if (const Json* v = getMember(src, "description")) fn["description"] = *v;
  const Json* schema = getMember(src, schemaKey);
  fn["parameters"] = sanitizeFunctionParameters(schema ? *schema : Json());
  return Json{{"type", "function"}, {"function", std::move(fn)}};
}

}  // namespace zanu
