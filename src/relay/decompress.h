#pragma once
// Recorded reply bodies as text: upstreams may answer gzip or zstd compressed.
#include <cstddef>
#include <string>
#include <string_view>
#include "net/http.h"

namespace zanu {

// The decoded body when "Content-Encoding" (or the body's magic bytes) says zstd or gzip;
// the body unchanged when it is 3 bytes or fewer, does not decode whole (a cut body, bytes
// after the last member that are no member), or decodes to nothing. Every gzip member and
// every zstd frame is decoded.
std::string aiGatewayMaybeGunzip(const Headers& headers, std::string_view body);

// The same with the decoded text stopped at cap bytes: *cut tells whether it was stopped
// (a decoding error past the cap counts as cut, not as an error).
std::string aiGatewayMaybeGunzipCapped(const Headers& headers, std::string_view body, size_t cap, bool* cut);

}  // namespace zanu
