#include "net/multipart.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/strings.h"

namespace zanu {

namespace {

constexpr size_t kPartHeaderLimit = 16 * 1024;
constexpr size_t kReadPiece = 64 * 1024;

// "a=b; c=\"d\"" parameters of a header value after its first ";", names lower-cased.
std::vector<std::pair<std::string, std::string>> headerParams(std::string_view v) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = v.find(';');
  while (i != std::string_view::npos && i < v.size()) {
    i++;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) i++;
    size_t eq = v.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = toLowerASCII(trimSpace(v.substr(i, eq - i)));
    i = eq + 1;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) i++;
    std::string val;
    if (i < v.size() && v[i] == '"') {
      i++;
      while (i < v.size() && v[i] != '"') {
        if (v[i] == '\\' && i + 1 < v.size()) i++;
        val.push_back(v[i++]);
      }
      if (i < v.size()) i++;
      i = v.find(';', i);
    } else {
      size_t end = v.find(';', i);
      val = trimSpace(v.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
      i = end;
    }
    out.emplace_back(std::move(key), std::move(val));
  }
  return out;
}

// RFC 5987 "UTF-8''percent%20encoded".
std::string extValue(std::string_view v) {
  auto q = v.find("''");
  if (q == std::string_view::npos) return "";
  std::string_view enc = v.substr(q + 2);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < enc.size(); i++) {
    if (enc[i] == '%' && i + 2 < enc.size() && hex(enc[i + 1]) >= 0 && hex(enc[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(enc[i + 1]) * 16 + hex(enc[i + 2])));
      i += 2;
      continue;
    }
    out.push_back(enc[i]);
  }
  return out;
}

// Spills parts past the form's memory threshold to temporary files.
class FormSink {
 public:
  explicit FormSink(const MultipartOptions& opts) : opts_(opts) {}

  Status sink(MultipartPart& part, std::string_view bytes) {
    if (bytes.empty()) return {};
    part.size += bytes.size();
    if (!spill_ && inMemory_ + bytes.size() <= opts_.memoryLimit) {
      inMemory_ += bytes.size();
      part.data.append(bytes);
      return {};
    }
    if (!spill_) {
      std::string dir = opts_.tempDir.empty() ? tempDir() : opts_.tempDir;
      auto fd = namelessFile(dir);
      if (!fd) return std::unexpected(fd.error());
      spill_ = std::make_shared<const UniqueFd>(std::move(*fd));
      part.spill = spill_;
      if (!writeAll(spill_->get(), part.data)) return fail("multipart: temporary file: " + errnoText(errno));
      inMemory_ -= part.data.size();
      part.data.clear();
      part.data.shrink_to_fit();
    }
    if (!writeAll(spill_->get(), bytes)) return fail("multipart: temporary file: " + errnoText(errno));
    return {};
  }

  Status endPart() {
    spill_.reset();  // the part holds it
    return {};
  }

 private:
  // A file in a temporary folder that no name ever leads to (or only between its making and its
  // unlinking, where O_TMPFILE is not offered): what another program does in the folder cannot
  // reach it, and it is read back only through the descriptor.
  static Result<UniqueFd> namelessFile(const std::string& dir) {
    // own-place: an unnamed file (O_TMPFILE), reached only by its descriptor
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return fail("multipart: temporary file: " + errnoText(errno));
    }
    std::string tmpl = dir + "/multipart-XXXXXX";
    // own-place: made with O_EXCL and unlinked at once; only the descriptor is used afterwards
    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return fail("multipart: temporary file: " + errnoText(errno));
    ::unlink(tmpl.c_str());
    return UniqueFd(fd);
  }

  const MultipartOptions& opts_;
  uint64_t inMemory_ = 0;
  std::shared_ptr<const UniqueFd> spill_;
};

}  // namespace

struct MultipartStream::State {
  BodySource src;
  uint64_t maxBodyBytes = 0;
  std::string delim;
  std::string buf;
  bool started = false;  // the preamble is behind
  bool inPart = false;   // a part's content is being read
  bool finished = false; // the closing delimiter was read
  bool eof = false;
  uint64_t total = 0;

  // More bytes into buf; false at the end of the body.
  Result<bool> fill() {
    if (eof) return false;
    size_t old = buf.size();
    buf.resize(old + kReadPiece);
    auto got = src(buf.data() + old, kReadPiece);
    if (!got) {
      buf.resize(old);
      return std::unexpected(got.error());
    }
    buf.resize(old + *got);
    total += *got;
    if (maxBodyBytes > 0 && total > maxBodyBytes) return fail("multipart: body too large");
    if (*got == 0) eof = true;
    return *got > 0;
  }

  Result<bool> need(size_t n) {
    while (buf.size() < n) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return false;
    }
    return true;
  }

  // Position of needle in buf, reading more while it is not there (up to limit bytes).
  Result<size_t> findFill(std::string_view needle, size_t limit) {
    size_t from = 0;
    for (;;) {
      size_t at = buf.find(needle, from);
      if (at != std::string::npos) return at;
      if (buf.size() > limit) return std::string::npos;
      from = buf.size() >= needle.size() ? buf.size() - needle.size() + 1 : 0;
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::string::npos;
    }
  }

  // Drops the preamble up to and including the first delimiter.
  Status skipPreamble() {
    // The first delimiter may stand at the very start (no CRLF before it).
    buf.insert(0, "\r\n");
    for (;;) {
      size_t at = buf.find(delim);
      if (at != std::string::npos) {
        buf.erase(0, at + delim.size());
        return {};
      }
      if (buf.size() > delim.size()) buf.erase(0, buf.size() - delim.size());
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return fail("multipart: no delimiter");
    }
  }

  Status readHeaders(MultipartPart& part) {
    auto two = need(2);
    if (!two) return std::unexpected(two.error());
    if (*two && buf.compare(0, 2, "\r\n") == 0) {
      buf.erase(0, 2);  // no headers at all
    } else {
      auto end = findFill("\r\n\r\n", kPartHeaderLimit);
      if (!end) return std::unexpected(end.error());
      if (*end == std::string::npos) return fail("multipart: malformed part header");
      std::string block = buf.substr(0, *end);
      buf.erase(0, *end + 4);
      for (const std::string& line : splitString(block, "\r\n")) {
        auto colon = line.find(':');
        if (colon == std::string::npos) return fail("multipart: malformed part header");
        part.header.add(canonicalHeaderKey(trimSpace(line.substr(0, colon))), trimSpace(line.substr(colon + 1)));
      }
    }
    std::string disp = part.header.get("Content-Disposition");
    std::string fileName, fileNameExt;
    bool hasFileName = false;
    for (auto& [k, v] : headerParams(disp)) {
      if (k == "name") part.name = v;
      else if (k == "filename") { fileName = v; hasFileName = true; }
      else if (k == "filename*") { fileNameExt = extValue(v); hasFileName = true; }
    }
    if (!fileNameExt.empty()) fileName = fileNameExt;
    if (hasFileName) {
      part.file = true;
      auto slash = fileName.rfind('/');
      part.fileName = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    }
    part.contentType = part.header.get("Content-Type");
    return {};
  }
};

MultipartStream::MultipartStream(std::unique_ptr<State> s) : s_(std::move(s)) {}
MultipartStream::MultipartStream(MultipartStream&&) noexcept = default;
MultipartStream& MultipartStream::operator=(MultipartStream&&) noexcept = default;
MultipartStream::~MultipartStream() = default;

Result<MultipartStream> MultipartStream::open(std::string_view contentType, BodySource source,
                                              uint64_t maxBodyBytes) {
  auto boundary = multipartBoundary(contentType);
  if (!boundary) return std::unexpected(boundary.error());
  auto s = std::make_unique<State>();
  s->src = std::move(source);
  s->maxBodyBytes = maxBodyBytes;
  s->delim = "\r\n--" + *boundary;
  return MultipartStream(std::move(s));
}

Result<bool> MultipartStream::next(MultipartPart& part) {
  State& s = *s_;
  if (s.finished) return false;
  if (!s.started) {
    s.started = true;
    if (auto st = s.skipPreamble(); !st) return std::unexpected(st.error());
  } else if (s.inPart) {
    char scratch[16384];
    for (;;) {
      auto got = read(scratch, sizeof scratch);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
    }
  }
  // After a delimiter: "--" ends the body, else white space and CRLF start a part.
  auto two = s.need(2);
  if (!two) return std::unexpected(two.error());
  if (!*two) return fail("multipart: unexpected end of body");
  if (s.buf.compare(0, 2, "--") == 0) {
    s.finished = true;
    return false;
  }
  auto eol = s.findFill("\r\n", kPartHeaderLimit);
  if (!eol) return std::unexpected(eol.error());
  if (*eol == std::string::npos) return fail("multipart: malformed delimiter line");
  if (trimChars(s.buf.substr(0, *eol), " \t") != "") return fail("multipart: malformed delimiter line");
  s.buf.erase(0, *eol + 2);
  part = MultipartPart();
  if (auto st = s.readHeaders(part); !st) return std::unexpected(st.error());
  s.inPart = true;
  return true;
}

Result<size_t> MultipartStream::read(char* out, size_t n) {
  State& s = *s_;
  if (!s.inPart || n == 0) return 0;
  for (;;) {
    size_t at = s.buf.find(s.delim);
    size_t emit = 0;
    if (at != std::string::npos) {
      if (at == 0) {
        s.buf.erase(0, s.delim.size());
        s.inPart = false;
        return 0;
      }
      emit = at;
    } else if (s.buf.size() >= s.delim.size()) {
      // Everything but a possible start of the delimiter is content.
      emit = s.buf.size() - (s.delim.size() - 1);
    }
    if (emit > 0) {
      size_t k = std::min(emit, n);
      std::memcpy(out, s.buf.data(), k);
      s.buf.erase(0, k);
      return k;
    }
    auto more = s.fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return fail("multipart: unexpected end of body");
  }
}

bool MultipartStream::finished() const { return s_->finished; }

namespace {

Result<MultipartForm> collectForm(MultipartStream& stream, const MultipartOptions& opts) {
  MultipartForm form;
  FormSink sink(opts);
  std::string piece(kReadPiece, '\0');
  for (;;) {
    MultipartPart part;
    auto more = stream.next(part);
    if (!more) return std::unexpected(more.error());
    if (!*more) return form;
    for (;;) {
      auto got = stream.read(piece.data(), piece.size());
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
      if (auto st = sink.sink(part, std::string_view(piece.data(), *got)); !st) return std::unexpected(st.error());
    }
    if (auto st = sink.endPart(); !st) return std::unexpected(st.error());
    form.parts.push_back(std::move(part));
  }
}

}  // namespace

Result<UniqueFd> MultipartPart::open() const {
  if (spill) {
    // A read of its own from the start: the spill file opened again through this process's
    // descriptor of it (it has no name).
    // own-place: the spill file this process made and holds open
    int fd = ::open(("/proc/self/fd/" + std::to_string(spill->get())).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errnoText(errno));
    return UniqueFd(fd);
  }
  int fd = ::memfd_create("multipart-part", MFD_CLOEXEC);
  if (fd < 0) return fail(errnoText(errno));
  UniqueFd owned(fd);
  if (!writeAll(fd, data) || ::lseek(fd, 0, SEEK_SET) != 0) return fail(errnoText(errno));
  return owned;
}

Result<std::string> MultipartPart::readAll() const {
  if (!spill) return data;
  std::string out(static_cast<size_t>(size), '\0');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(spill->get(), out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("multipart: cannot read a spilled part");
    done += static_cast<size_t>(n);
  }
  return out;
}

MultipartForm::~MultipartForm() = default;

const MultipartPart* MultipartForm::file(std::string_view field) const {
  for (const auto& p : parts) {
    if (p.isFile() && p.name == field) return &p;
  }
  return nullptr;
}

std::string MultipartForm::value(std::string_view field) const {
  for (const auto& p : parts) {
    if (!p.isFile() && p.name == field) return p.readAll().value_or("");
  }
  return "";
}

Result<std::string> multipartBoundary(std::string_view contentType) {
  auto semi = contentType.find(';');
  std::string media = toLowerASCII(trimSpace(contentType.substr(0, semi)));
  if (media != "multipart/form-data" && media != "multipart/mixed") {
    return fail("request Content-Type isn't multipart/form-data", ErrorKind::BadRequest);
  }
  for (auto& [k, v] : headerParams(contentType)) {
    if (k == "boundary") {
      if (v.empty() || v.size() > 70) break;
      return v;
    }
  }
  return fail("no multipart boundary param in Content-Type", ErrorKind::BadRequest);
}

Result<MultipartForm> readMultipart(std::string_view contentType, const BodySource& source,
                                    const MultipartOptions& opts) {
  auto boundary = multipartBoundary(contentType);
  if (!boundary) return std::unexpected(boundary.error());
  auto stream = MultipartStream::open(contentType, source, opts.maxBodyBytes);
  if (!stream) return std::unexpected(stream.error());
  auto form = collectForm(*stream, opts);
  if (!form) return std::unexpected(Error(form.error().message, ErrorKind::BadRequest));
  return form;
}

BodySource requestBodySource(const Request& r) {
  if (r.bodyReader) return r.bodyReader;
  auto pos = std::make_shared<size_t>(0);
  const std::string* body = &r.body;
  return [body, pos](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, body->size() - *pos);
    std::copy_n(body->data() + *pos, k, buf);
    *pos += k;
    return k;
  };
}

Result<MultipartForm> readMultipartRequest(const Request& r, const MultipartOptions& opts) {
  return readMultipart(r.header.get("Content-Type"), requestBodySource(r), opts);
}

}  // namespace zanu
