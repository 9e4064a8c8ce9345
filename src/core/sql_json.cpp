#include "core/sql_json.h"

namespace zanu {

SqlValue sqlValueOfJson(const Json& v) {
  if (v.is_null()) return nullptr;
  if (v.is_boolean()) return int64_t{v.get<bool>() ? 1 : 0};
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return static_cast<double>(u);
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  return toJSON(v);
}

}  // namespace zanu
