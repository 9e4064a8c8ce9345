#pragma once
// Serving a file's bytes with byte ranges and conditional requests: Last-Modified with
// If-Modified-Since / If-Unmodified-Since / If-Range (304, 412), Range as 206, multipart/byteranges
// or 416, HEAD. No entity tags. The body streams in pieces: a large file never sits in memory.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/error.h"
#include "net/http.h"

namespace zanu {

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

// The ranges of a "Range" header over size bytes: empty for no header; an error when the
// header is malformed or no range overlaps the content (416).
Result<std::vector<ByteRange>> parseByteRanges(std::string_view header, uint64_t size);

// Reads up to n bytes at offset; 0 at the end.
using ContentReader = std::function<Result<size_t>(char* buf, size_t n, uint64_t offset)>;

struct ServedContent {
  std::string name;                // its extension chooses the type when none is set
  std::optional<int64_t> modTime;  // Unix seconds; none: no Last-Modified, no date checks
  uint64_t size = 0;
  ContentReader read;
};

// Writes the reply for r (GET or HEAD). A "Content-Type" the caller set is kept; else the
// name's extension, else the sniffed first 512 bytes, decide it.
void serveContent(ResponseWriter& w, const Request& r, const ServedContent& content);
// The same from an open regular file (size and time from fstat; read with pread).
void serveFile(ResponseWriter& w, const Request& r, int fd, std::string_view name);
// The same from bytes in memory.
void serveBytes(ResponseWriter& w, const Request& r, std::string_view name,
                std::optional<int64_t> modTime, std::string_view data);

}  // namespace zanu
