#pragma once
// One JSON string (quotes included) in the wire form of toJSON, appended to out: for writers of
// fixed records that skip building a Json value.
#include <string>
#include <string_view>

namespace zanu {

void appendJSONString(std::string& out, std::string_view s);

}  // namespace zanu
