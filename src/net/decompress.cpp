#include "net/decompress.h"

#include <zlib.h>
#include <zstd.h>

namespace zanu {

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


std::optional<std::string> decodeByMagic(std::string_view body) {
  if (body.size() <= 3) return std::nullopt;
  auto b = [&](size_t i) { return static_cast<unsigned char>(body[i]); };
  std::optional<std::string> out;
  if (b(0) == 0x28 && b(1) == 0xB5 && b(2) == 0x2F && b(3) == 0xFD) out = zstdDecode(body);
  else if (b(0) == 0x1F && b(1) == 0x8B) out = gzipDecode(body);
  if (!out || out->empty()) return std::nullopt;
  return out;
}

}  // namespace zanu
