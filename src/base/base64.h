#pragma once
// Standard base64 (RFC 4648 alphabet, with padding).
#include <string>
#include <string_view>
#include "base/error.h"

namespace zanu {

std::string base64Encode(std::string_view bytes);
// Strict decoding; carriage returns and line feeds are skipped. The error names the first
// offending input byte: "illegal base64 data at input byte N".
Result<std::string> base64Decode(std::string_view text);

}  // namespace zanu
