#pragma once
// Decoders of compressed bodies (gzip, zstd), shared by the recorders and the audit scan.
#include <optional>
#include <string>
#include <string_view>

namespace zanu {

// The decoded bytes; nullopt when the input is not a stream of that kind. A truncated stream
// gives what decoded before the cut.
std::optional<std::string> zstdDecode(std::string_view in);
std::optional<std::string> gzipDecode(std::string_view in);

// The body decoded when its first bytes are the gzip or zstd magic and it decodes to something;
// nullopt otherwise (the body is taken as plain).
std::optional<std::string> decodeByMagic(std::string_view body);

}  // namespace zanu
