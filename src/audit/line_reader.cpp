#include "audit/line_reader.h"

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace zanu::audit {

Result<LineReader> LineReader::open(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return fail("open " + path + ": " + errnoText(errno), errno == ENOENT ? ErrorKind::NotFound : ErrorKind::Internal);
  LineReader r;
  r.f_.reset(f);
  r.path_ = path;
  return r;
}

Result<bool> LineReader::next(std::string& line) {
  line.clear();
  ended_ = false;
  while (true) {
    const char* start = buf_.data() + pos_;
    size_t avail = buf_.size() - pos_;
    if (const void* nl = std::memchr(start, '\n', avail)) {
      size_t n = static_cast<const char*>(nl) - start;
      if (line.size() + n > kMaxLineBytes) return fail("read " + path_ + ": line longer than 8 MiB");
      line.append(start, n);
      pos_ += n + 1;
      ended_ = true;
      return true;
    }
    if (line.size() + avail > kMaxLineBytes) return fail("read " + path_ + ": line longer than 8 MiB");
    line.append(start, avail);
    buf_.clear();
    pos_ = 0;
    if (eof_) return !line.empty();
    buf_.resize(256 * 1024);
    size_t got = std::fread(buf_.data(), 1, buf_.size(), f_.get());
    buf_.resize(got);
    if (got == 0) {
      if (std::ferror(f_.get())) return fail("read " + path_ + ": " + errnoText(errno));
      eof_ = true;
    }
  }
}

bool isSkippedLine(std::string_view t) {
  return t.empty() || (t.size() > 8 && t.substr(0, 9) == "{\"_seal\":");
}

}  // namespace zanu::audit
