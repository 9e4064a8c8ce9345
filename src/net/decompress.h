#pragma once
// Decoders of compressed bodies (gzip, zstd), shared by the recorders and the audit scan.
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace zanu {

// How a decode ended: the whole input decoded; stopped at the cap; the input ended inside a
// member or frame (a cut body); or bytes that are no such stream.
enum class DecodeEnd { Whole, Cut, Truncated, Failed };

// Appends the decoded bytes to out, at most cap of them. Every gzip member and every zstd
// frame is decoded.
DecodeEnd zstdDecodeInto(std::string_view in, size_t cap, std::string& out);
DecodeEnd gzipDecodeInto(std::string_view in, size_t cap, std::string& out);

// A body judged by its first bytes: compressed when they are the gzip or zstd magic; then text
// holds at most cap decoded bytes and end tells how the decoding ended.
struct MagicDecode {
  bool compressed = false;
  DecodeEnd end = DecodeEnd::Whole;
  std::string text;
  const char* format = "";  // "gzip" or "zstd"
};

// Never holds more than cap decoded bytes, whatever the input claims to inflate to.
MagicDecode decodeByMagic(std::string_view body, size_t cap);

}  // namespace zanu
