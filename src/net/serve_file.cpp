#include "net/serve_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "net/media_types.h"
#include "net/wire.h"

namespace zanu {

namespace {

constexpr size_t kServePiece = 256 * 1024;

std::optional<uint64_t> parseRangeNumber(std::string_view s) {
  if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  auto v = parseInt64(s);
  if (!v || *v < 0) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

std::optional<int64_t> headerTime(const Request& r, std::string_view name) {
  std::string v = r.header.get(name);
  if (v.empty()) return std::nullopt;
  return parseHTTPDate(v);
}

enum class Precondition { None, NotModified, Failed };

Precondition checkPreconditions(const Request& r, std::optional<int64_t> mod) {
  if (!mod || *mod <= 0) return Precondition::None;
  if (r.header.get("If-Match").empty()) {
    if (auto t = headerTime(r, "If-Unmodified-Since"); t && *mod > *t) return Precondition::Failed;
  }
  if (r.header.get("If-None-Match").empty() && (r.method == "GET" || r.method == "HEAD")) {
    if (auto t = headerTime(r, "If-Modified-Since"); t && *mod <= *t) return Precondition::NotModified;
  }
  return Precondition::None;
}

// Whether the Range header still applies: an If-Range date must equal the content's time;
// an entity tag never matches (none is sent).
bool rangeStillValid(const Request& r, std::optional<int64_t> mod) {
  std::string ir = r.header.get("If-Range");
  if (ir.empty()) return true;
  if (ir.front() == '"' || ir.starts_with("W/")) return false;
  auto t = parseHTTPDate(ir);
  return t && mod && *t == *mod;
}

// Copies [start, start+length) to the writer in pieces; false once the client has gone or
// the read failed (the reply is then cut short).
bool copyRange(ResponseWriter& w, const ContentReader& read, uint64_t start, uint64_t length) {
  std::string buf(static_cast<size_t>(std::min<uint64_t>(length, kServePiece)), '\0');
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, buf.size()));
    auto got = read(buf.data(), want, start);
    if (!got || *got == 0) return false;
    if (w.write(std::string_view(buf.data(), *got)) == 0) return false;
    start += *got;
    length -= *got;
  }
  return true;
}

}  // namespace

Result<std::vector<ByteRange>> parseByteRanges(std::string_view header, uint64_t size) {
  std::vector<ByteRange> out;
  if (header.empty()) return out;
  if (!header.starts_with("bytes=")) return fail("invalid range");
  bool noOverlap = false;
  for (const std::string& piece : splitString(header.substr(6), ",")) {
    std::string ra = trimSpace(piece);
    if (ra.empty()) continue;
    auto dash = ra.find('-');
    if (dash == std::string::npos) return fail("invalid range");
    std::string a = trimSpace(ra.substr(0, dash)), b = trimSpace(ra.substr(dash + 1));
    ByteRange br;
    if (a.empty()) {
      // A suffix: the last n bytes.
      if (b.empty() || b.front() == '-') return fail("invalid range");
      auto n = parseRangeNumber(b);
      if (!n) return fail("invalid range");
      uint64_t len = std::min(*n, size);
      br.start = size - len;
      br.length = len;
      if (len == 0) {
        noOverlap = true;
        continue;
      }
    } else {
      auto first = parseRangeNumber(a);
      if (!first) return fail("invalid range");
      if (*first >= size) {
        noOverlap = true;
        continue;
      }
      br.start = *first;
      if (b.empty()) {
        br.length = size - br.start;
      } else {
        auto last = parseRangeNumber(b);
        if (!last || *first > *last) return fail("invalid range");
        uint64_t end = std::min(*last, size - 1);
        br.length = end - br.start + 1;
      }
    }
    out.push_back(br);
  }
  if (noOverlap && out.empty()) return fail("invalid range: failed to overlap");
  return out;
}

void serveContent(ResponseWriter& w, const Request& r, const ServedContent& c) {
  Headers& h = w.header();
  if (c.modTime && *c.modTime > 0) h.set("Last-Modified", httpDate(TimePoint(std::chrono::seconds(*c.modTime))));
  switch (checkPreconditions(r, c.modTime)) {
    case Precondition::Failed:
      w.writeHeader(412);
      return;
    case Precondition::NotModified:
      h.del("Content-Type");
      h.del("Content-Length");
      h.del("Content-Encoding");
      w.writeHeader(304);
      return;
    case Precondition::None: break;
  }

  std::string ctype = h.get("Content-Type");
  if (!h.has("Content-Type")) {
    ctype = mediaTypeByName(c.name);
    if (ctype.empty()) {
      char head[512];
      auto got = c.read(head, std::min<uint64_t>(sizeof head, c.size), 0);
      ctype = sniffContentType(got ? std::string_view(head, *got) : std::string_view());
    }
    h.set("Content-Type", ctype);
  }
  h.set("Accept-Ranges", "bytes");

  std::string rangeHeader = r.header.get("Range");
  if (!rangeStillValid(r, c.modTime)) rangeHeader.clear();
  auto ranges = parseByteRanges(rangeHeader, c.size);
  if (!ranges) {
    if (c.size == 0) {
      // Some clients send a range with every request: an empty file is simply whole.
      ranges = std::vector<ByteRange>();
    } else {
      h.set("Content-Range", fmt::format("bytes */{}", c.size));
      h.set("Content-Type", "text/plain; charset=utf-8");
      h.set("X-Content-Type-Options", "nosniff");
      w.writeHeader(416);
      w.write(ranges.error().message + "\n");
      return;
    }
  }
  uint64_t sum = 0;
  for (const auto& br : *ranges) sum += br.length;
  if (sum > c.size) ranges->clear();  // asked for more than the whole: send the whole

  const bool head = r.method == "HEAD";
  if (ranges->empty()) {
    h.set("Content-Length", std::to_string(c.size));
    w.writeHeader(200);
    if (!head) copyRange(w, c.read, 0, c.size);
    return;
  }
  if (ranges->size() == 1) {
    const ByteRange& br = ranges->front();
    h.set("Content-Range", fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, c.size));
    h.set("Content-Length", std::to_string(br.length));
    w.writeHeader(206);
    if (!head) copyRange(w, c.read, br.start, br.length);
    return;
  }
  std::string boundary = hexEncode(randomBytes(15));
  std::vector<std::string> partHeads;
  uint64_t total = 0;
  for (const auto& br : *ranges) {
    partHeads.push_back(fmt::format("\r\n--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
                                    boundary, br.start, br.start + br.length - 1, c.size, ctype));
    total += partHeads.back().size() + br.length;
  }
  std::string closing = fmt::format("\r\n--{}--\r\n", boundary);
  total += closing.size();
  h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.set("Content-Length", std::to_string(total));
  w.writeHeader(206);
  if (head) return;
  for (size_t i = 0; i < ranges->size(); i++) {
    if (w.write(partHeads[i]) == 0) return;
    if (!copyRange(w, c.read, (*ranges)[i].start, (*ranges)[i].length)) return;
  }
  w.write(closing);
}

void serveFile(ResponseWriter& w, const Request& r, int fd, std::string_view name) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(500);
    w.write("500 Internal Server Error\n");
    return;
  }
  ServedContent c;
  c.name = std::string(name);
  c.modTime = st.st_mtim.tv_sec;
  c.size = static_cast<uint64_t>(st.st_size);
  c.read = [fd](char* buf, size_t n, uint64_t off) -> Result<size_t> {
    for (;;) {
      ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(off));
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return fail(errnoText(errno));
    }
  };
  serveContent(w, r, c);
}

void serveBytes(ResponseWriter& w, const Request& r, std::string_view name,
                std::optional<int64_t> modTime, std::string_view data) {
  ServedContent c;
  c.name = std::string(name);
  c.modTime = modTime;
  c.size = data.size();
  c.read = [data](char* buf, size_t n, uint64_t off) -> Result<size_t> {
    if (off >= data.size()) return size_t{0};
    size_t k = std::min<size_t>(n, data.size() - off);
    std::copy_n(data.data() + off, k, buf);
    return k;
  };
  serveContent(w, r, c);
}

}  // namespace zanu
