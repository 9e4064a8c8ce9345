#pragma once
// Recorded reply bodies as text: upstreams may answer gzip or zstd compressed.
#include <string>
#include <string_view>
#include "net/http.h"

namespace zanu {

// The decoded body when "Content-Encoding" (or the body's magic bytes) says zstd or gzip;
// the body unchanged when it is 3 bytes or fewer, does not decode, or decodes to nothing.
std::string aiGatewayMaybeGunzip(const Headers& headers, std::string_view body);

}  // namespace zanu
