#include "net/decompress.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>

namespace zanu {

DecodeEnd zstdDecodeInto(std::string_view in, size_t cap, std::string& out) {
  ZSTD_DStream* ds = ZSTD_createDStream();
  if (!ds) return DecodeEnd::Failed;
  ZSTD_initDStream(ds);
  std::string buf(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  DecodeEnd end = DecodeEnd::Failed;
  const size_t start = out.size();
  for (;;) {
    ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
    size_t r = ZSTD_decompressStream(ds, &ob, &ib);
    if (ZSTD_isError(r)) break;
    out.append(buf.data(), std::min(ob.pos, cap - (out.size() - start)));
    if (out.size() - start >= cap) {
      end = DecodeEnd::Cut;
      break;
    }
    // All input taken and nothing more held back: whole only when the last frame ended.
    if (ib.pos == ib.size && ob.pos < ob.size) {
      end = r == 0 ? DecodeEnd::Whole : DecodeEnd::Truncated;
      break;
    }
  }
  ZSTD_freeDStream(ds);
  return end;
}

DecodeEnd gzipDecodeInto(std::string_view in, size_t cap, std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return DecodeEnd::Failed;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), std::numeric_limits<uInt>::max()));
  size_t fed = zs.avail_in;
  char buf[16384];
  DecodeEnd end = DecodeEnd::Failed;
  const size_t start = out.size();
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
    out.append(buf, std::min(sizeof buf - zs.avail_out, cap - (out.size() - start)));
    if (out.size() - start >= cap) {
      end = DecodeEnd::Cut;
      break;
    }
    if (zs.avail_in == 0 && fed < in.size()) {  // bodies past 4 GiB go in slices
      size_t more = std::min<size_t>(in.size() - fed, std::numeric_limits<uInt>::max());
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
      zs.avail_in = static_cast<uInt>(more);
      fed += more;
    }
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) {
        end = DecodeEnd::Whole;
        break;
      }
      // Another member follows; anything else after a member is an error.
      if (inflateReset(&zs) != Z_OK) break;
      continue;
    }
    // No progress possible: the input ended inside a member (a cut body).
    if (rc == Z_BUF_ERROR || (zs.avail_in == 0 && zs.avail_out != 0)) {
      end = DecodeEnd::Truncated;
      break;
    }
  }
  inflateEnd(&zs);
  return end;
}

MagicDecode decodeByMagic(std::string_view body, size_t cap) {
  MagicDecode d;
  if (body.size() <= 3) return d;
  auto b = [&](size_t i) { return static_cast<unsigned char>(body[i]); };
  bool zstd = b(0) == 0x28 && b(1) == 0xB5 && b(2) == 0x2F && b(3) == 0xFD;
  bool gzip = b(0) == 0x1F && b(1) == 0x8B;
  if (!zstd && !gzip) return d;
  d.compressed = true;
  d.format = zstd ? "zstd" : "gzip";
  // The buffer is sized once, to the size the stream declares (zstd's frame header, gzip's
  // trailer) or, when it declares none or more than the cap, to the cap: pages are only taken
  // as they are written, and a growing buffer would hold a large body twice while it doubles.
  uint64_t declared = 0;
  if (zstd) {
    unsigned long long n = ZSTD_getFrameContentSize(body.data(), body.size());
    if (n != ZSTD_CONTENTSIZE_UNKNOWN && n != ZSTD_CONTENTSIZE_ERROR) declared = n;
  } else {
    const auto* t = reinterpret_cast<const unsigned char*>(body.data() + body.size() - 4);
    declared = uint64_t{t[0]} | uint64_t{t[1]} << 8 | uint64_t{t[2]} << 16 | uint64_t{t[3]} << 24;
  }
  d.text.reserve(static_cast<size_t>(declared > 0 && declared <= cap ? declared : cap));
  d.end = zstd ? zstdDecodeInto(body, cap, d.text) : gzipDecodeInto(body, cap, d.text);
  return d;
}

}  // namespace zanu
