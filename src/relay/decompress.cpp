#include "relay/decompress.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "net/decompress.h"

namespace zanu {

std::string aiGatewayMaybeGunzipCapped(const Headers& headers, std::string_view body, size_t cap, bool* cut) {
  if (cut) *cut = false;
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
  std::string out;
  DecodeEnd end;
  if (enc.find("zstd") != std::string::npos || starts({0x28, 0xB5, 0x2F, 0xFD})) {
    end = zstdDecodeInto(body, cap, out);
  } else if (enc.find("gzip") != std::string::npos || starts({0x1F, 0x8B})) {
    end = gzipDecodeInto(body, cap, out);
  } else {
    return std::string(body);
  }
  if (end == DecodeEnd::Failed || end == DecodeEnd::Truncated || out.empty()) return std::string(body);
  if (cut) *cut = end == DecodeEnd::Cut;
  return out;
}

std::string aiGatewayMaybeGunzip(const Headers& headers, std::string_view body) {
  return aiGatewayMaybeGunzipCapped(headers, body, std::numeric_limits<size_t>::max(), nullptr);
}

}  // namespace zanu
