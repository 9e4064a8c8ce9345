#include "relay/decompress.h"

#include <algorithm>
#include <optional>

#include "net/decompress.h"

namespace zanu {

std::string aiGatewayMaybeGunzip(const Headers& headers, std::string_view body) {
  if (body.size() <= 3) return std::string(body);
  std::string enc = headers.get("Content-Encoding");
  std::transform(enc.begin(), enc.end(), enc.begin(), [](unsigned char c) { return std::tolower(c); });
  auto starts = [&](std::initializer_list<unsigned char> magic) {
    size_t i = 0;
    for (unsigned char m : magic) {
      if (static_cast<unsigned char>(body[i++]) != m) return false;
    }
    return true;
  };
  std::optional<std::string> out;
  if (enc.find("zstd") != std::string::npos || starts({0x28, 0xB5, 0x2F, 0xFD})) {
    out = zstdDecode(body);
  } else if (enc.find("gzip") != std::string::npos || starts({0x1F, 0x8B})) {
    out = gzipDecode(body);
  } else {
    return std::string(body);
  }
  if (!out || out->empty()) return std::string(body);
  return *out;
}

}  // namespace zanu
