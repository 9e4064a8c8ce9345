#pragma once
// A streaming multipart/form-data reader: parts are kept in memory up to a threshold shared by
// the form, the rest spill to unnamed temporary files (gone with the form); a body past its cap fails.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "base/error.h"
#include "base/fd.h"
#include "net/http.h"

namespace zanu {

// Pulls up to n bytes; 0 at the end of the body.
using BodySource = std::function<Result<size_t>(char* buf, size_t n)>;

struct MultipartPart {
  std::string name;         // the form field ("name" of Content-Disposition)
  std::string fileName;     // last element of "filename"
  bool file = false;        // the part declared a "filename" (possibly empty)
  std::string contentType;  // as declared, "" when none
  Headers header;
  uint64_t size = 0;
  std::string data;       // the content, when kept in memory
  // The unnamed temporary file holding the content otherwise (shared by copies of the part).
  std::shared_ptr<const UniqueFd> spill;

  bool isFile() const { return file; }
  // Opens the content for reading (a memfd for in-memory parts).
  Result<UniqueFd> open() const;
  // Reads the whole content (for small fields).
  Result<std::string> readAll() const;
};

struct MultipartForm {
  std::vector<MultipartPart> parts;
  MultipartForm() = default;
  MultipartForm(MultipartForm&&) = default;
  MultipartForm& operator=(MultipartForm&&) = default;
  ~MultipartForm();
  // The first file part with this field name, nullptr when none.
  const MultipartPart* file(std::string_view field) const;
  // The first plain field's value, "" when none.
  std::string value(std::string_view field) const;
};

struct MultipartOptions {
  uint64_t memoryLimit = 32u << 20;  // bytes of content kept in memory across the form
  uint64_t maxBodyBytes = 0;         // 0: no cap of its own
  std::string tempDir;               // "" : the system's
};

// A multipart body read part by part as it arrives, nothing kept: each part's headers, then
// its content in pieces. Memory stays bounded whatever the body's size.
class MultipartStream {
 public:
  // An error when contentType is not multipart with a boundary. maxBodyBytes 0: no cap.
  static Result<MultipartStream> open(std::string_view contentType, BodySource source, uint64_t maxBodyBytes = 0);
  MultipartStream(MultipartStream&&) noexcept;
  MultipartStream& operator=(MultipartStream&&) noexcept;
  ~MultipartStream();
  // The next part's headers into part (its content unread, size 0), skipping what is left of
  // the current one; false after the closing delimiter.
  Result<bool> next(MultipartPart& part);
  // Up to n bytes of the current part's content; 0 at its end.
  Result<size_t> read(char* buf, size_t n);
  bool finished() const;

 private:
  struct State;
  explicit MultipartStream(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The request's body as a source: streamed from the connection when the route reads its body
// itself (Request::bodyReader), else the bytes already read.
BodySource requestBodySource(const Request& r);

// The boundary of a "multipart/form-data; boundary=..." type; an error otherwise.
Result<std::string> multipartBoundary(std::string_view contentType);
Result<MultipartForm> readMultipart(std::string_view contentType, const BodySource& source,
                                    const MultipartOptions& opts = {});
// The request's body as the source.
Result<MultipartForm> readMultipartRequest(const Request& r, const MultipartOptions& opts = {});

}  // namespace zanu
