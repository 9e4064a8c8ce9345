#include "gateway/request_reading.h"
#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "gateway/value_helpers.h"

namespace zanu {

namespace {

bool hasToolType(const Json& o) {
  std::string type = aiGatewayTextOf(o, "type");
  if (type == "tool_result" || type == "function_call_output") return true;
  for (auto key : {"tool_use_id", "tool_call_id", "call_id"}) {
    if (!aiGatewayTextOf(o, key).empty()) return true;
  }
  return false;
}

bool isUserPrompt(const Json& el) {
  return isNonEmptyObject(el) && aiGatewayTextOf(el, "role") == "user" && !aiGatewayItemIsToolResult(el);
}

std::string questionOf(const Json& el) {
  const Json& content = jsonMember(el, "content");
  // Trimmed straight from the message's text: one copy of a long question, not two.
  if (content.is_string() && !isBlank(content.get_ref<const std::string&>())) {
    return trimSpace(content.get_ref<const std::string&>());
  }
  if (content.is_array()) {
    std::vector<std::string> parts;
    for (const auto& p : content) {
      if (std::string t = trimSpace(aiGatewayContentPartToText(p)); !t.empty()) parts.push_back(std::move(t));
    }
    if (!parts.empty()) return joinStrings(parts, "\n");
  }
  return trimSpace(aiGatewayContentPartToText(el));
}

std::string questionFrom(std::span<const Json> list) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (!isUserPrompt(*it)) continue;
    if (std::string q = questionOf(*it); !q.empty()) return q;
  }
  return "";
}

int64_t lastUserPrompt(const std::vector<Json>& list, bool items) {
  for (auto i = static_cast<int64_t>(list.size()) - 1; i >= 0; --i) {
    const Json& el = list[static_cast<size_t>(i)];
    if (!isUserPrompt(el)) continue;
    if (!isBlank(aiGatewayFlattenPromptValue(jsonMember(el, "content")))) return i;
    if (items && !isBlank(aiGatewayContentPartToText(el))) return i;
  }
  return -1;
}

// Every block from open to the nearest following close removed; an unclosed open stays.
// One pass: after a block the search goes on where the block ended, so nothing the removal
// joins together is looked at again. The text is closed up in place (what is kept only ever
// moves towards the front), so a long question is neither copied nor given new pages.
void removeBlocks(std::string& s, std::string_view open, std::string_view close) {
  size_t a = s.find(open);
  size_t kept = 0, from = 0;  // the kept text ends at kept; the unread text starts at from
  while (a != std::string::npos) {
    size_t b = s.find(close, a + open.size());
    if (b == std::string::npos) break;
    if (kept != from) std::memmove(s.data() + kept, s.data() + from, a - from);
    kept += a - from;
    from = b + close.size();
    a = s.find(open, from);
  }
  if (from == 0) return;
  if (kept != from) std::memmove(s.data() + kept, s.data() + from, s.size() - from);
  s.resize(kept + (s.size() - from));
}

// Every occurrence of tag taken out, left to right, in one pass and in place.
void removeAll(std::string& s, std::string_view tag) {
  size_t at = s.find(tag);
  if (at == std::string::npos) return;
  size_t kept = 0, from = 0;
  while (at != std::string::npos) {
    if (kept != from) std::memmove(s.data() + kept, s.data() + from, at - from);
    kept += at - from;
    from = at + tag.size();
    at = s.find(tag, from);
  }
  std::memmove(s.data() + kept, s.data() + from, s.size() - from);
  s.resize(kept + (s.size() - from));
}

// Leading and trailing white space dropped; a text that starts and ends with a visible ASCII
// character (most do) is left as it is, without a copy.
void trimInPlace(std::string& s) {
  auto plain = [](char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x80; };
  if (!s.empty() && plain(s.front()) && plain(s.back())) return;
  std::string_view t = trimSpaceView(s);
  const size_t begin = static_cast<size_t>(t.data() - s.data()), size = t.size();
  if (begin > 0) s.erase(0, begin);
  s.resize(size);
}

constexpr std::string_view kSanitizedTags[] = {"<system-reminder>", "</system-reminder>", "<environment_context>",
                                               "</environment_context>"};
constexpr std::string_view kSenderMark = "Sender (untrusted metadata):";

bool hasSanitizedTag(std::string_view text) {
  for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    for (auto tag : kSanitizedTags) {
      if (text.substr(at).starts_with(tag)) return true;
    }
  }
  return false;
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size()) {
    DecodedRune r = decodeRune(s, i);
    if (!r.valid || !isSpaceRune(r.rune)) break;
    i += r.size;
  }
  return i;
}

}  // namespace

std::string aiGatewayTextOf(const Json& obj, std::string_view key) {
  const Json* v = getMember(obj, key);
  return v && v->is_string() ? trimSpace(v->get_ref<const std::string&>()) : std::string();
}

std::vector<Json> aiGatewayExtractMessages(const Json& body) {
  std::vector<Json> out;
  const Json& messages = jsonMember(body, "messages");
  if (!messages.is_array()) return out;
  for (const auto& m : messages) {
    if (isNonEmptyObject(m)) out.push_back(m);
  }
  return out;
}

std::vector<Json> aiGatewayInputItems(const Json& body) {
  const Json& input = jsonMember(body, "input");
  if (input.is_array()) return {input.begin(), input.end()};
  if (input.is_null()) return {};
  return {input};
}

std::vector<Json> aiGatewayCurrentHistoryItems(const aiGatewayCurrentSnapshot& current) {
  const Json& body = current.body;
  if (!isNonEmptyObject(body)) return {};
  const Json& messages = jsonMember(body, "messages");
  if (messages.is_array() && !messages.empty()) return {messages.begin(), messages.end()};
  const Json& input = jsonMember(body, "input");
  if (input.is_array() && !input.empty()) return {input.begin(), input.end()};
  if (getMember(body, "input") != nullptr && !input.is_null()) return {input};
  return {};
}

std::string aiGatewayFlattenPromptValue(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  auto joinFlattened = [](auto begin, auto end) {
    std::vector<std::string> parts;
    for (auto it = begin; it != end; ++it) {
      if (std::string t = trimSpace(aiGatewayFlattenPromptValue(*it)); !t.empty()) parts.push_back(std::move(t));
    }
    return joinStrings(parts, "\n");
  };
  if (v.is_array()) return joinFlattened(v.begin(), v.end());
  if (v.is_object()) {
    if (std::string t = trimSpace(aiGatewayContentPartToText(v)); !t.empty()) return t;
    std::vector<Json> values;
    for (auto key : {"text", "content", "input", "output", "thinking"}) values.push_back(jsonMember(v, key));
    return joinFlattened(values.begin(), values.end());
  }
  return aiGatewayJSONString(v);
}

std::string aiGatewayJoinUniqueText(const std::vector<std::string>& texts) {
  std::vector<std::string> kept;
  for (const auto& t : texts) {
    std::string s = trimSpace(t);
    if (s.empty() || std::find(kept.begin(), kept.end(), s) != kept.end()) continue;
    kept.push_back(std::move(s));
  }
  return joinStrings(kept, "\n\n");
}

std::string aiGatewayCompactText(std::string_view text, int64_t n) {
  std::string t = trimSpace(text);
  if (t.empty()) return "";
  if (n >= 1 && codePointCount(t) > static_cast<size_t>(n)) {
    return trimSpace(firstCodePoints(t, static_cast<size_t>(n))) + "... [truncated]";
  }
  return t;
}

std::vector<std::string> aiGatewayStringList(const std::vector<Json>& values, int64_t n) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (n >= 1 && static_cast<int64_t>(out.size()) >= n) break;
    std::string text = v.is_string() ? v.get<std::string>() : v.is_null() ? "" : aiGatewayJSONString(v);
    if (std::string s = aiGatewayCompactText(text, 120); !s.empty()) out.push_back(std::move(s));
  }
  return out;
}

bool aiGatewayItemIsToolResult(const Json& item) {
  if (!isNonEmptyObject(item)) return false;
  if (hasToolType(item)) return true;
  const Json& content = jsonMember(item, "content");
  if (!content.is_array() || content.empty()) return false;
  bool anyText = false;
  for (const auto& el : content) {
    if (isNonEmptyObject(el)) {
      if (hasToolType(el)) return true;
      if (!isBlank(aiGatewayContentPartToText(el))) anyText = true;
    } else if (el.is_string()) {
      if (!isBlank(el.get_ref<const std::string&>())) anyText = true;
    } else if (!el.is_null() && !isBlank(aiGatewayJSONString(el))) {
      anyText = true;
    }
  }
  return !anyText;
}

std::string aiGatewayQuestionFromMessages(const std::vector<Json>& messages) { return questionFrom(messages); }

std::string aiGatewayQuestionFromMessageList(const Json& messages) {
  if (!messages.is_array()) return "";
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!isNonEmptyObject(*it) || !isUserPrompt(*it)) continue;
    if (std::string q = questionOf(*it); !q.empty()) return q;
  }
  return "";
}
std::string aiGatewayQuestionFromItems(std::span<const Json> items) { return questionFrom(items); }

int64_t aiGatewayLastUserPromptIndexMessages(const std::vector<Json>& messages) {
  return lastUserPrompt(messages, false);
}

int64_t aiGatewayLastUserPromptIndexItems(const std::vector<Json>& items) { return lastUserPrompt(items, true); }

std::string aiGatewaySanitizeUserQuestion(std::string_view text) {
  std::string s(text);
  aiGatewaySanitizeUserQuestionInPlace(s);
  return s;
}

void aiGatewaySanitizeUserQuestionInPlace(std::string& s) {
  // Each step is one pass over the text and works in place: a question of megabytes costs a
  // few scans and no copy.
  removeBlocks(s, "<system-reminder>", "</system-reminder>");
  removeBlocks(s, "<environment_context>", "</environment_context>");
  // One scan tells whether any stray tag is left; most often none is, and the tags' own
  // passes are not needed.
  if (hasSanitizedTag(s)) {
    for (auto tag : kSanitizedTags) removeAll(s, tag);
  }
  trimInPlace(s);
  if (s.starts_with(kSenderMark)) {
    size_t i = skipSpace(s, kSenderMark.size());
    if (std::string_view(s).substr(i).starts_with("```json")) {
      size_t close = s.find("```", i + 7);
      if (close != std::string::npos) {
        s.erase(0, skipSpace(s, close + 3));
        trimInPlace(s);
      }
    }
    if (s.starts_with("[")) {
      size_t end = 1;
      while (end < s.size() && s[end] != ']' && s[end] != '\n') ++end;
      if (end < s.size() && s[end] == ']' && end > 1) s.erase(0, skipSpace(s, end + 1));
    }
  }
  trimInPlace(s);
}

bool aiGatewaySanitizeKeepsQuestion(std::string_view text) {
  // Sanitizing changes a text only through a tag, white space at an end or the sender mark.
  return !text.starts_with(kSenderMark) && trimSpaceView(text).size() == text.size() && !hasSanitizedTag(text);
}

bool aiGatewayShouldSkipInternalPrompt(std::string_view text) {
  std::string t = toLowerASCII(trimSpace(text));
  if (t.empty()) return false;
  for (auto needle : {"generate a concise, sentence-case title", "return json with a single \"title\" field",
                      "the messages above are a conversation to summarize", "<previous-summary>"}) {
    if (t.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::pair<std::string, std::string> aiGatewayClassifyQuestion(std::string_view text) {
  std::string t = trimSpace(text);
  std::string lower = toLowerASCII(t);
  auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  if (t.empty()) return {"internal", "empty"};
  if (lower.starts_with("perform a web search for the query:")) return {"internal", "tool_prompt"};
  if (t.find("Sender (untrusted metadata):") != std::string::npos) return {"user", "forwarded_user"};
  if (has("the messages above are a conversation to summarize")) return {"internal", "summary"};
  if (has("<previous-summary>")) return {"internal", "summary_update"};
  if (has("system-reminder")) return {"system", "system_prompt"};
  if (has("[suggestion mode:") || has("reply with only the suggestion") ||
      has("would they think \"i was just about to type that\"")) {
    return {"internal", "suggestion_mode"};
  }
  if (trimSpace(lower) == "reply in chinese") return {"auto", "bootstrap"};
  return {"user", "prompt"};
}

std::string aiGatewayBuildSystemPrompt(const Json& body) {
  std::vector<std::string> texts;
  texts.push_back(aiGatewayTextOf(body, "instructions"));
  if (const Json* system = getMember(body, "system"); system && !system->is_null()) {
    texts.push_back(trimSpace(aiGatewayFlattenPromptValue(*system)));
  }
  auto systemRole = [](const Json& el) {
    std::string role = aiGatewayTextOf(el, "role");
    return role == "system" || role == "developer";
  };
  for (const auto& m : aiGatewayExtractMessages(body)) {
    if (systemRole(m)) texts.push_back(trimSpace(aiGatewayFlattenPromptValue(jsonMember(m, "content"))));
  }
  for (const auto& item : aiGatewayInputItems(body)) {
    if (isNonEmptyObject(item) && systemRole(item)) {
      texts.push_back(trimSpace(aiGatewayFlattenPromptValue(jsonMember(item, "content"))));
    }
  }
  return aiGatewayCompactText(aiGatewayJoinUniqueText(texts), 24000);
}

std::string aiGatewayMessageQuestionTime(const aiGatewayCurrentSnapshot& current,
                                         const aiGatewayReplySnapshot& reply) {
  if (trimSpace(current.turn_id) == trimSpace(reply.turn_id)) {
    if (std::string t = aiGatewayFirstNonEmpty({current.timestamp, current.started_at}); !t.empty()) return t;
  }
  return trimSpace(reply.started_at);
}

std::string aiGatewayMessageAnswerTime(const aiGatewayReplySnapshot& reply) {
  if (std::string t = trimSpace(reply.updated_at); !t.empty()) return t;
  return trimSpace(reply.started_at);
}

std::string aiGatewaySanitizeMessageAnswer(std::string_view text) {
  std::string t = trimSpace(text);
  constexpr std::string_view kMarker = "[[reply_to_current]]";
  if (t.starts_with(kMarker)) t = trimSpace(std::string_view(t).substr(kMarker.size()));
  return t;
}

}  // namespace zanu
