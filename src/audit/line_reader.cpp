#include "audit/line_reader.h"

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace zanu::audit {

Result<LineReader> LineReader::open(const ForeignPath& p) {
  auto opened = openForeignFile(p);
  if (!opened) {
    const bool missing = opened.error().kind == FileRefusal::Kind::Missing;
    return fail("open " + p.full() + ": " + opened.error().refusalText(),
                missing ? ErrorKind::NotFound : ErrorKind::Internal);
  }
  FILE* f = ::fdopen(opened->fd.get(), "rb");
  if (!f) return fail("open " + p.full() + ": " + errnoText(errno));
  opened->fd.release();
  LineReader r;
  r.f_.reset(f);
  r.path_ = p.full();
  return r;
}

Result<LineReader> LineReader::open(const std::string& path, const std::string& placeRoot) {
  if (placeRoot.empty()) return open(path);
  auto p = foreignPathUnder(placeRoot, path);
  if (!p) return fail("open " + path + ": not below " + placeRoot);
  return open(*p);
}

Result<LineReader> LineReader::open(const std::string& path) {
  // own-place: the audit root's index files are written by the server alone.
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return fail("open " + path + ": " + errnoText(errno), errno == ENOENT ? ErrorKind::NotFound : ErrorKind::Internal);
  LineReader r;
  r.f_.reset(f);
  r.path_ = path;
  return r;
}

Result<bool> LineReader::next(std::string& line) {
  std::string_view v;
  auto more = next(v);
  line.assign(v);
  return more;
}

Result<bool> LineReader::next(std::string_view& line) {
  // Large reads: a query goes through a gigabyte of lines, and each read is one system call.
  static constexpr size_t kChunk = 1 << 20;
  line = {};
  ended_ = false;
  size_t scanFrom = pos_;
  while (true) {
    const char* base = buf_.data();
    if (const void* nl = std::memchr(base + scanFrom, '\n', len_ - scanFrom)) {
      size_t end = static_cast<size_t>(static_cast<const char*>(nl) - base);
      if (end - pos_ > kMaxLineBytes) return fail("read " + path_ + ": line longer than 8 MiB");
      line = std::string_view(base + pos_, end - pos_);
      pos_ = end + 1;
      ended_ = true;
      return true;
    }
    if (len_ - pos_ > kMaxLineBytes) return fail("read " + path_ + ": line longer than 8 MiB");
    if (eof_) {
      if (pos_ == len_) return false;
      line = std::string_view(base + pos_, len_ - pos_);
      pos_ = len_;
      return true;
    }
    // The start of a line that goes on past the buffer moves to the front; the buffer grows only
    // for a line longer than a chunk.
    size_t keep = len_ - pos_;
    if (keep && pos_) std::memmove(buf_.data(), base + pos_, keep);
    pos_ = 0;
    len_ = keep;
    scanFrom = keep;
    if (buf_.size() - len_ < kChunk) buf_.resize(len_ + kChunk);
    size_t got = std::fread(buf_.data() + len_, 1, buf_.size() - len_, f_.get());
    if (got == 0) {
      if (std::ferror(f_.get())) return fail("read " + path_ + ": " + errnoText(errno));
      eof_ = true;
    }
    len_ += got;
  }
}

bool isSkippedLine(std::string_view t) {
  return t.empty() || (t.size() > 8 && t.substr(0, 9) == "{\"_seal\":");
}

}  // namespace zanu::audit
