#pragma once
// Reads an NDJSON file line by line with the readers' 8 MiB line limit.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/foreign_files.h"

namespace zanu::audit {

inline constexpr size_t kMaxLineBytes = 8 << 20;

class LineReader {
 public:
  ~LineReader() = default;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  LineReader(LineReader&&) noexcept = default;

  // The server's own files (the audit root's index).
  static Result<LineReader> open(const std::string& path);
  // A file in a place an agent writes (its worker folder): no link followed, no pipe waited on,
  // regular files only. A missing file is NotFound, any refusal an error.
  static Result<LineReader> open(const ForeignPath& p);
  // path as a file below placeRoot (a worker's folder) when placeRoot is given, else as the
  // server's own file.
  static Result<LineReader> open(const std::string& path, const std::string& placeRoot);
  // The next physical line without its "\n" (nothing else removed); false at the end. Fails on
  // a read error or a line longer than the limit.
  Result<bool> next(std::string& line);
  // The same line as a view into the reader's buffer, valid until the next call: no copy.
  Result<bool> next(std::string_view& line);
  // Whether the line last returned ended with "\n".
  bool lineEnded() const { return ended_; }

 private:
  LineReader() = default;
  struct Closer {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<FILE, Closer> f_;
  std::string path_;
  std::string buf_;
  size_t pos_ = 0, len_ = 0;  // the unread bytes are buf_[pos_, len_)
  bool eof_ = false;
  bool ended_ = false;
};

// A line the readers skip: blank, or the reserved {"_seal": form.
bool isSkippedLine(std::string_view trimmed);

}  // namespace zanu::audit
