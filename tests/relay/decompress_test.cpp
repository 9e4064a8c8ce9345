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
      // A cut body is no body: the recorder keeps what it got as it came.
      {"cut gzip stays", &gz, gzipOf(text).substr(0, gzipOf(text).size() / 2), gzipOf(text).substr(0, gzipOf(text).size() / 2)},
      {"gzip without its trailer stays", &gz, gzipOf(text).substr(0, gzipOf(text).size() - 4),
       gzipOf(text).substr(0, gzipOf(text).size() - 4)},
      {"cut zstd stays", &zs, zstdOf(text).substr(0, zstdOf(text).size() / 2),
       zstdOf(text).substr(0, zstdOf(text).size() / 2)},
      {"every gzip member", &gz, gzipOf("first member, ") + gzipOf(text), "first member, " + text},
      {"every zstd frame", &zs, zstdOf("one ") + zstdOf(text), "one " + text},
      {"garbage after a member stays", &gz, gzipOf(text) + "trailing", gzipOf(text) + "trailing"},
  };
  for (const auto& c : cases) EXPECT_TRUE(aiGatewayMaybeGunzip(*c.headers, c.body) == c.want) << c.name;
}

TEST(MaybeGunzip, DecodingStopsAtTheCap) {
  // A small body that inflates far: the decoder stops at the cap instead of following it.
  const std::string bomb = gzipOf(std::string(64u << 20, 'x'));
  Headers gz;
  gz.set("Content-Encoding", "gzip");
  bool cut = false;
  std::string out = aiGatewayMaybeGunzipCapped(gz, bomb, 1u << 20, &cut);
  EXPECT_TRUE(cut);
  EXPECT_EQ(out, std::string(1u << 20, 'x'));
  out = aiGatewayMaybeGunzipCapped(gz, gzipOf("small"), 1u << 20, &cut);
  EXPECT_FALSE(cut);
  EXPECT_EQ(out, "small");
}

}  // namespace
}  // namespace zanu
