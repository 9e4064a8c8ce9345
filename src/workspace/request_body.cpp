#include "workspace/request_body.h"

#include "base/strings.h"
#include "skills/json_fields.h"

namespace zanu {

Result<Json> decodeRequestObject(std::string_view body, std::string_view record) {
  if (isBlank(body)) return fail("EOF", ErrorKind::BadRequest);
  auto v = parseJSON(body);
  if (!v) {
    // The parser's own words, without the library's exception tag.
    std::string why = "invalid JSON body";
    try {
      Json reparsed = Json::parse(body);
    } catch (const Json::exception& e) {
      why = e.what();
      if (auto close = why.find("] "); why.starts_with("[") && close != std::string::npos) {
        why = why.substr(close + 2);
      }
    }
    return fail(why, ErrorKind::BadRequest);
  }
  if (v->is_null()) return Json::object();
  if (!v->is_object()) {
    return fail("json: cannot unmarshal " + skillcmd::jsonTypeWord(*v) + " into " + std::string(record),
                ErrorKind::BadRequest);
  }
  return std::move(*v);
}

}  // namespace zanu
