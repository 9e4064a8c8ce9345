#include "support/bombs.h"

#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace zanu::test {

std::string zstdZeroBomb(size_t mib) {
  const std::string zeros(size_t{1} << 20, '\0');
  ZSTD_CCtx* cx = ZSTD_createCCtx();
  std::string out, buf(ZSTD_CStreamOutSize(), '\0');
  for (size_t i = 0; i < mib; i++) {
    ZSTD_inBuffer in{zeros.data(), zeros.size(), 0};
    ZSTD_EndDirective mode = i + 1 == mib ? ZSTD_e_end : ZSTD_e_continue;
    for (bool done = false; !done;) {
      ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
      size_t left = ZSTD_compressStream2(cx, &ob, &in, mode);
      if (ZSTD_isError(left)) throw std::runtime_error(ZSTD_getErrorName(left));
      out.append(buf.data(), ob.pos);
      done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
    }
  }
  ZSTD_freeCCtx(cx);
  return out;
}

std::string gzipZeroBomb(size_t mib) {
  // One MiB of zeros as raw deflate blocks ending in a full flush: byte-aligned and free of
  // references to what came before, so the same bytes repeat for every MiB.
  const std::string zeros(size_t{1} << 20, '\0');
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string chunk(deflateBound(&zs, zeros.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  zs.avail_in = static_cast<uInt>(zeros.size());
  zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
  zs.avail_out = static_cast<uInt>(chunk.size());
  if (deflate(&zs, Z_FULL_FLUSH) != Z_OK) throw std::runtime_error("deflate");
  chunk.resize(chunk.size() - zs.avail_out);
  deflateEnd(&zs);

  uLong crcMiB = crc32(0L, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
  uLong crc = crc32(0L, Z_NULL, 0);
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  out.reserve(10 + chunk.size() * mib + 10);
  for (size_t i = 0; i < mib; i++) {
    out += chunk;
    crc = crc32_combine(crc, crcMiB, static_cast<z_off_t>(zeros.size()));
  }
  out += std::string("\x03\x00", 2);  // an empty final block
  uint64_t size = static_cast<uint64_t>(mib) << 20;
  for (int k = 0; k < 4; k++) out += static_cast<char>((crc >> (8 * k)) & 0xFF);
  for (int k = 0; k < 4; k++) out += static_cast<char>((size >> (8 * k)) & 0xFF);
  return out;
}

}  // namespace zanu::test
