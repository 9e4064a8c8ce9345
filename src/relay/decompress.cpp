#include "relay/decompress.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <optional>

namespace zanu {

namespace {

std::optional<std::string> zstdDecode(std::string_view in) {
  ZSTD_DStream* ds = ZSTD_createDStream();
  if (!ds) return std::nullopt;
  ZSTD_initDStream(ds);
  std::string out;
  std::string buf(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  for (;;) {
    ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
    size_t r = ZSTD_decompressStream(ds, &ob, &ib);
    if (ZSTD_isError(r)) {
      ZSTD_freeDStream(ds);
      return std::nullopt;
    }
    out.append(buf.data(), ob.pos);
    // All input taken and the output not filled: nothing more is held back.
    if (ib.pos == ib.size && ob.pos < ob.size) break;
  }
  ZSTD_freeDStream(ds);
  return out;
}

std::optional<std::string> gzipDecode(std::string_view in) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return std::nullopt;
    }
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;  // truncated: keep what decoded
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace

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
