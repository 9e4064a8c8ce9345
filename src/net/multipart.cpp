#include "net/multipart.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

class PartReader {
 public:
  PartReader(const BodySource& src, const MultipartOptions& opts, std::string boundary)
      : src_(src), opts_(opts), delim_("\r\n--" + std::move(boundary)) {}

  Result<MultipartForm> run() {
    MultipartForm form;
    // The first delimiter may stand at the very start (no CRLF before it).
    buf_ = "\r\n";
    if (auto st = skipTo(); !st) return std::unexpected(st.error());
    for (;;) {
      // After a delimiter: "--" ends the body, else white space and CRLF start a part.
      if (!need(2)) return fail("multipart: unexpected end of body");
      if (buf_.compare(0, 2, "--") == 0) return form;
      size_t eol = findFill("\r\n", kPartHeaderLimit);
      if (eol == std::string::npos) return fail("multipart: malformed delimiter line");
      if (trimChars(buf_.substr(0, eol), " \t") != "") return fail("multipart: malformed delimiter line");
      buf_.erase(0, eol + 2);
      MultipartPart part;
      if (auto st = readHeaders(part); !st) return std::unexpected(st.error());
      if (auto st = readBody(part); !st) return std::unexpected(st.error());
      form.parts.push_back(std::move(part));
    }
  }

 private:
  // More bytes into buf_; false at the end of the body.
  Result<bool> fill() {
    if (eof_) return false;
    size_t old = buf_.size();
    buf_.resize(old + kReadPiece);
    auto got = src_(buf_.data() + old, kReadPiece);
    if (!got) {
      buf_.resize(old);
      return std::unexpected(got.error());
    }
    buf_.resize(old + *got);
    total_ += *got;
    if (opts_.maxBodyBytes > 0 && total_ > opts_.maxBodyBytes) return fail("multipart: body too large");
    if (*got == 0) eof_ = true;
    return *got > 0;
  }

  bool need(size_t n) {
    while (buf_.size() < n) {
      auto more = fill();
      if (!more || !*more) return false;
    }
    return true;
  }

  // Position of needle in buf_, reading more while it is not there (up to limit bytes).
  size_t findFill(std::string_view needle, size_t limit) {
    size_t from = 0;
    for (;;) {
      size_t at = buf_.find(needle, from);
      if (at != std::string::npos) return at;
      if (buf_.size() > limit) return std::string::npos;
      from = buf_.size() >= needle.size() ? buf_.size() - needle.size() + 1 : 0;
      auto more = fill();
      if (!more || !*more) return std::string::npos;
    }
  }

  // Drops the preamble up to and including the first delimiter.
  Status skipTo() {
    for (;;) {
      size_t at = buf_.find(delim_);
      if (at != std::string::npos) {
        buf_.erase(0, at + delim_.size());
        return {};
      }
      if (buf_.size() > delim_.size()) buf_.erase(0, buf_.size() - delim_.size());
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return fail("multipart: no delimiter");
    }
  }

  Status readHeaders(MultipartPart& part) {
    size_t end;
    if (buf_.compare(0, 2, "\r\n") == 0 || (need(2) && buf_.compare(0, 2, "\r\n") == 0)) {
      end = 0;  // no headers at all
      buf_.erase(0, 2);
    } else {
      end = findFill("\r\n\r\n", kPartHeaderLimit);
      if (end == std::string::npos) return fail("multipart: malformed part header");
      std::string block = buf_.substr(0, end);
      buf_.erase(0, end + 4);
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
      std::string tmpl = dir + "/multipart-XXXXXX";
      int fd = ::mkstemp(tmpl.data());
      if (fd < 0) return fail("multipart: temporary file: " + errnoText(errno));
      spill_ = UniqueFd(fd);
      part.spillPath = tmpl;
      if (!writeAll(spill_.get(), part.data)) return fail("multipart: temporary file: " + errnoText(errno));
      inMemory_ -= part.data.size();
      part.data.clear();
      part.data.shrink_to_fit();
    }
    if (!writeAll(spill_.get(), bytes)) return fail("multipart: temporary file: " + errnoText(errno));
    return {};
  }

  Status readBody(MultipartPart& part) {
    for (;;) {
      size_t at = buf_.find(delim_);
      if (at != std::string::npos) {
        if (auto st = sink(part, std::string_view(buf_).substr(0, at)); !st) return st;
        buf_.erase(0, at + delim_.size());
        break;
      }
      // Everything but a possible start of the delimiter is content.
      if (buf_.size() >= delim_.size()) {
        size_t keep = delim_.size() - 1;
        size_t emit = buf_.size() - keep;
        if (auto st = sink(part, std::string_view(buf_).substr(0, emit)); !st) return st;
        buf_.erase(0, emit);
      }
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return fail("multipart: unexpected end of body");
    }
    if (spill_) {
      if (spill_.reset() != 0) return fail("multipart: temporary file: " + errnoText(errno));
    }
    return {};
  }

  const BodySource& src_;
  const MultipartOptions& opts_;
  std::string delim_;
  std::string buf_;
  bool eof_ = false;
  uint64_t total_ = 0;
  uint64_t inMemory_ = 0;
  UniqueFd spill_;
};

}  // namespace

Result<UniqueFd> MultipartPart::open() const {
  if (!spillPath.empty()) {
    int fd = ::open(spillPath.c_str(), O_RDONLY | O_CLOEXEC);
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
  if (spillPath.empty()) return data;
  auto text = readFile(spillPath);
  if (!text) return fail("multipart: cannot read a spilled part");
  return *text;
}

MultipartForm::~MultipartForm() {
  for (const auto& p : parts) {
    if (!p.spillPath.empty()) ::unlink(p.spillPath.c_str());
  }
}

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
  PartReader reader(source, opts, *boundary);
  auto form = reader.run();
  if (!form) return std::unexpected(Error(form.error().message, ErrorKind::BadRequest));
  return form;
}

Result<MultipartForm> readMultipartRequest(const Request& r, const MultipartOptions& opts) {
  size_t pos = 0;
  const std::string& body = r.body;
  BodySource src = [&body, &pos](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, body.size() - pos);
    std::copy_n(body.data() + pos, k, buf);
    pos += k;
    return k;
  };
  return readMultipart(r.header.get("Content-Type"), src, opts);
}

}  // namespace zanu
