#include "relay/decompress.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace zanu {

namespace {

enum class DecodeEnd { Whole, Cut, Failed };

DecodeEnd zstdDecode(std::string_view in, size_t cap, std::string& out) {
  ZSTD_DStream* ds = ZSTD_createDStream();
  if (!ds) return DecodeEnd::Failed;
  ZSTD_initDStream(ds);
  std::string buf(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  DecodeEnd end = DecodeEnd::Failed;
  for (;;) {
    ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
    size_t r = ZSTD_decompressStream(ds, &ob, &ib);
    if (ZSTD_isError(r)) break;
    out.append(buf.data(), std::min(ob.pos, cap - out.size()));
    if (out.size() >= cap) {
      end = DecodeEnd::Cut;
      break;
    }
    // All input taken and nothing more held back: whole only when the last frame ended.
    if (ib.pos == ib.size && ob.pos < ob.size) {
      if (r == 0) end = DecodeEnd::Whole;
      break;
    }
  }
  ZSTD_freeDStream(ds);
  return end;
}

DecodeEnd gzipDecode(std::string_view in, size_t cap, std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return DecodeEnd::Failed;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), std::numeric_limits<uInt>::max()));
  size_t fed = zs.avail_in;
  char buf[16384];
  DecodeEnd end = DecodeEnd::Failed;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
    out.append(buf, std::min(sizeof buf - zs.avail_out, cap - out.size()));
    if (out.size() >= cap) {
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
    if (rc == Z_BUF_ERROR || (zs.avail_in == 0 && zs.avail_out != 0)) break;
  }
  inflateEnd(&zs);
  return end;
}

}  // namespace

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
    end = zstdDecode(body, cap, out);
  } else if (enc.find("gzip") != std::string::npos || starts({0x1F, 0x8B})) {
    end = gzipDecode(body, cap, out);
  } else {
    return std::string(body);
  }
  if (end == DecodeEnd::Failed || out.empty()) return std::string(body);
  if (cut) *cut = end == DecodeEnd::Cut;
  return out;
}

std::string aiGatewayMaybeGunzip(const Headers& headers, std::string_view body) {
  return aiGatewayMaybeGunzipCapped(headers, body, std::numeric_limits<size_t>::max(), nullptr);
}

}  // namespace zanu
