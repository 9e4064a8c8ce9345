#pragma once
// The texts of the two stream conditions that readers and writers across modules test for.

namespace zanu {

// A read found the stream's end.
inline constexpr const char* kEndOfStream = "EOF";
// A read or write on a stream whose other side has been closed.
inline constexpr const char* kClosedPipe = "io: read/write on closed pipe";

}  // namespace zanu
