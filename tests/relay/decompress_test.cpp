#include <gtest/gtest.h>

#include <zlib.h>
#include <zstd.h>

#include "relay/decompress.h"

namespace zanu {
namespace {

std::string gzipOf(const std::string& text) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string zstdOf(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
  return out;
}

TEST(MaybeGunzip, ByHeaderOrMagic) {
  const std::string text = std::string(70000, 'a') + R"({"choices":[]})";
  Headers none, gz, zs, both;
  gz.set("Content-Encoding", "GZIP");
  zs.set("Content-Encoding", "zstd");
  both.set("Content-Encoding", "zstd, gzip");
  struct Case {
    std::string name;
    const Headers* headers;
    std::string body, want;
  };
  const std::vector<Case> cases = {
      {"gzip by header", &gz, gzipOf(text), text},
      {"gzip by magic", &none, gzipOf(text), text},
      {"zstd by header", &zs, zstdOf(text), text},
      {"zstd by magic", &none, zstdOf(text), text},
      {"zstd wins over gzip in the header", &both, zstdOf(text), text},
      {"plain text", &none, "hello world", "hello world"},
      {"three bytes stay", &gz, "\x1f\x8b\x08", "\x1f\x8b\x08"},
      {"broken gzip stays", &gz, "\x1f\x8bnot really", "\x1f\x8bnot really"},
      {"claimed zstd that is not", &zs, "plain body", "plain body"},
  };
  for (const auto& c : cases) EXPECT_EQ(aiGatewayMaybeGunzip(*c.headers, c.body), c.want) << c.name;
}

}  // namespace
}  // namespace zanu
