#pragma once
// Compressed bodies of zeros that inflate to far more than their own size, made in a moment
// without holding the inflated bytes: for tests of every decoder's limit.
#include <cstddef>
#include <string>

namespace zanu::test {

// One zstd frame of `mib` MiB of zero bytes (about 32 bytes per MiB); no content size declared.
std::string zstdZeroBomb(size_t mib);
// One gzip member of `mib` MiB of zero bytes (about 1 KiB per MiB), CRC and length included.
std::string gzipZeroBomb(size_t mib);

}  // namespace zanu::test
