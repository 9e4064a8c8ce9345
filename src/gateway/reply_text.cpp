#include "gateway/reply_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "base/strings.h"

namespace zanu {

namespace {

const Json* replyTextMember(const Json& item, std::string_view key) {
  if (!item.is_object()) return nullptr;
  auto it = item.find(std::string(key));
  return it == item.end() ? nullptr : &*it;
}

std::string replyTextString(const Json& item, std::string_view key) {
  const Json* v = replyTextMember(item, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

// Shortest digits that read back to the same value, laid out as "%g": exponent form below
// 1e-4 and from 1e6 on.
std::string shortestG(double x) {
  std::array<char, 64> sci{};
  auto r = std::to_chars(sci.data(), sci.data() + sci.size(), x, std::chars_format::scientific);
  std::string s(sci.data(), r.ptr);
  auto e = s.find('e');
  if (e == std::string::npos) return s;
  int exp = std::stoi(s.substr(e + 1));
  if (exp < -4 || exp >= 6) return s;
  std::array<char, 64> fixed{};
  auto f = std::to_chars(fixed.data(), fixed.data() + fixed.size(), x, std::chars_format::fixed);
  return std::string(fixed.data(), f.ptr);
}

}  // namespace

std::string scalarToString(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    return std::to_string(v.get<int64_t>());
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return std::to_string(static_cast<int64_t>(d));
    }
    return shortestG(d);
  }
  if (v.is_object()) return fmt::format("{{{} fields}}", v.size());
  if (v.is_array()) return fmt::format("[{} items]", v.size());
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

std::string imTruncateLongString(std::string_view text, int64_t limit) {
  if (limit <= 0) return std::string(text);
  size_t n = codePointCount(text);
  if (n <= static_cast<size_t>(limit)) return std::string(text);
  return firstCodePoints(text, static_cast<size_t>(limit)) + fmt::format("\n...(truncated, {} chars total)", n);
}

std::optional<Json> normalizeToolInput(const Json& input) {
  if (input.is_object()) return input;
  if (input.is_string()) {
    std::string t = trimSpace(input.get<std::string>());
    if (t.empty()) return std::nullopt;
    if (auto parsed = parseJSON(t); parsed && parsed->is_object()) return *parsed;
  }
  return std::nullopt;
}

std::string summarizeToolForIM(const Json& input) {
  if (auto obj = normalizeToolInput(input)) {
    static const std::array<std::string_view, 12> keys = {"command", "file_path", "filePath", "path",
                                                          "notebook_path", "url", "pattern", "query",
                                                          "prompt", "description", "expression", "name"};
    for (auto key : keys) {
      auto it = obj->find(std::string(key));
      if (it == obj->end()) continue;
      std::string t = trimSpace(scalarToString(*it));
      if (!t.empty()) return imTruncateLongString(t, 500);
    }
    std::vector<std::string> names;
    for (auto it = obj->begin(); it != obj->end(); ++it) names.push_back(it.key());
    std::sort(names.begin(), names.end());
    std::vector<std::string> lines;
    for (const auto& k : names) {
      if (lines.size() >= 4) break;
      std::string t = trimSpace(scalarToString((*obj)[k]));
      if (t.empty()) continue;
      lines.push_back(k + ": " + imTruncateLongString(t, 200));
    }
    return joinStrings(lines, "\n");
  }
  if (input.is_string()) {
    std::string t = trimSpace(input.get<std::string>());
    if (!t.empty()) return imTruncateLongString(t, 500);
  }
  return "";
}

std::string renderReplyItems(const std::vector<Json>& items, bool full) {
  std::vector<std::string> pieces;
  for (const auto& item : items) {
    std::string type = replyTextString(item, "type");
    if (type == "text" || type == "thinking") {
      std::string t = trimSpace(replyTextString(item, type));
      if (!t.empty()) pieces.push_back("[" + type + "]\n" + t);
    } else if (type == "tool_use" && full) {
      std::string name = replyTextString(item, "name");
      std::string id = replyTextString(item, "tool_id");
      const Json* input = replyTextMember(item, "input");
      std::string inputText;
      if (input != nullptr && input->is_string()) {
        inputText = input->get<std::string>();
      } else {
        try {
          inputText = toJSON(sortedKeys(input != nullptr ? *input : Json()));
        } catch (...) {
          inputText.clear();
        }
      }
      pieces.push_back(id.empty() ? fmt::format("[tool_use name={}]\n{}", name, inputText)
                                  : fmt::format("[tool_use name={} id={}]\n{}", name, id, inputText));
    }
  }
  return joinStrings(pieces, "\n\n");
}

std::string renderReplyItemForIM(const Json* item) {
  if (item == nullptr) return "";
  std::string type = replyTextString(*item, "type");
  if (type == "text") {
    std::string t = trimSpace(replyTextString(*item, "text"));
    return t.empty() ? t : imTruncateLongString(t, 2500);
  }
  if (type == "tool_use") {
    std::string name = replyTextString(*item, "name");
    if (isBlank(name)) name = "tool";
    const Json* input = replyTextMember(*item, "input");
    std::string summary = summarizeToolForIM(input != nullptr ? *input : Json());
    std::string out = "\xF0\x9F\x94\xA7 " + name;
    if (!summary.empty()) out += "\n" + summary;
    return out;
  }
  return "";
}

}  // namespace zanu
