#include "skills/json_fields.h"

#include "base/strings.h"

namespace zanu::skillcmd {

std::string jsonTypeWord(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

const Json* FieldReader::find(std::string_view key) {
  if (!obj_.is_object()) return nullptr;
  const Json* hit = nullptr;
  auto it = obj_.find(std::string(key));
  if (it != obj_.end()) {
    hit = &*it;
  } else {
    for (auto i = obj_.begin(); i != obj_.end(); ++i) {
      if (equalFoldASCII(i.key(), key)) {
        hit = &i.value();
        break;
      }
    }
  }
  if (hit && hit->is_null()) return nullptr;
  return hit;
}

void FieldReader::typeError(std::string_view key, std::string_view want, const Json& got) {
  setError("json: cannot unmarshal " + jsonTypeWord(got) + " into field " + record_ + "." + std::string(key) +
           " of type " + std::string(want));
}

void FieldReader::str(std::string_view key, std::string& out) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_string()) return typeError(key, "string", *v);
  out = v->get<std::string>();
}

void FieldReader::optStr(std::string_view key, std::optional<std::string>& out) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_string()) return typeError(key, "string", *v);
  out = v->get<std::string>();
}

void FieldReader::boolean(std::string_view key, bool& out) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_boolean()) return typeError(key, "bool", *v);
  out = v->get<bool>();
}

void FieldReader::integer(std::string_view key, int64_t& out) {
  const Json* v = find(key);
  if (!v) return;
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return;
  }
  typeError(key, "int64", *v);
}

void FieldReader::strings(std::string_view key, std::vector<std::string>& out) {
  const Json* v = find(key);
  if (!v) {
    out.clear();
    return;
  }
  if (!v->is_array()) return typeError(key, "[]string", *v);
  out.clear();
  for (const Json& e : *v) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return typeError(key, "string", e);
    out.push_back(e.get<std::string>());
  }
}

const Json* FieldReader::object(std::string_view key) {
  const Json* v = find(key);
  if (!v) return nullptr;
  if (!v->is_object()) {
    typeError(key, "object", *v);
    return nullptr;
  }
  return v;
}

const Json* FieldReader::array(std::string_view key) {
  const Json* v = find(key);
  if (!v) return nullptr;
  if (!v->is_array()) {
    typeError(key, "array", *v);
    return nullptr;
  }
  return v;
}

Result<Json> parseJSONBounded(std::string_view text, int maxDepth) {
  // The depth is counted over the text first, so no parse, copy or write ever meets a value
  // nested deeper than the limit; brackets inside strings do not count.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return fail("nesting deeper than " + std::to_string(maxDepth));
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace zanu::skillcmd
