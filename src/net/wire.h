#pragma once
// The pure parts of the HTTP wire format the server uses: no Beast here, so they are quick to
// compile and test on their own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "base/timeutil.h"
#include "net/http.h"

namespace zanu {

// The Date header of a reply sent at t.
std::string httpDate(TimePoint t);
// Unix seconds of an HTTP date (IMF-fixdate, RFC 850 or asctime form); none when malformed.
std::optional<int64_t> parseHTTPDate(std::string_view s);
// Whether a reply with this status may carry a body (not 1xx, 204 or 304).
bool bodyAllowedForStatus(int status);
// Whether s starts with prefix, ASCII case ignored.
bool hasPrefixFold(std::string_view s, std::string_view prefix);
// The content type of a reply whose handler set none, from its first 512 bytes (a small
// version of the usual sniffing table).
std::string sniffContentType(std::string_view data);
// A header name of token characters only; other names are dropped from replies.
bool validHeaderName(std::string_view name);
// A header value may not split the reply: CR and LF become spaces (then trimmed).
std::string cleanHeaderValue(std::string_view v);
// Fills path, rawPath, rawQuery and host from the request target; false when it is malformed.
bool parseTarget(const std::string& method, std::string target, Request& r);

}  // namespace zanu
