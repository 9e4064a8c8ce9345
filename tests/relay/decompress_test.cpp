#include <gtest/gtest.h>

#include <zlib.h>
#include <zstd.h>

#include "relay/decompress.h"
#include "relay/compressed_bodies.h"

namespace zanu {
namespace {

using test::gzipOf;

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
