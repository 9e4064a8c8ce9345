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

// The decoded bytes; nullopt when the input is not a stream of that kind. A truncated stream
// gives what decoded before the cut.
std::optional<std::string> zstdDecode(std::string_view in);
std::optional<std::string> gzipDecode(std::string_view in);

// The body decoded when its first bytes are the gzip or zstd magic and it decodes to something;
// nullopt otherwise (the body is taken as plain).
std::optional<std::string> decodeByMagic(std::string_view body);

}  // namespace zanu
