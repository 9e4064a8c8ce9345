#pragma once
// HTTP/1.1 messages read from an open connection the caller owns (proxies that speak HTTP on
// sockets of their own). The parsing is Beast's; no Beast in this header.
#include <cstdint>
#include <memory>
#include <string>
#include "base/error.h"
#include "net/http.h"

namespace zanu {

// One request read from a connection: the head first, then the whole body.
class HttpRequestReader {
 public:
  // Bytes read past the head stay in the reader; the body read takes them first.
  explicit HttpRequestReader(Conn& conn, size_t maxBodyBytes = size_t(128) << 20);
  ~HttpRequestReader();
  HttpRequestReader(const HttpRequestReader&) = delete;
  HttpRequestReader& operator=(const HttpRequestReader&) = delete;

  Status readHead();
  // Valid after readHead.
  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }  // as on the request line
  int versionMinor() const { return versionMinor_; }
  const Headers& header() const { return header_; }
  // The decoded body (Content-Length or chunked), read to its end.
  Result<std::string> readBody();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string method_, target_;
  int versionMinor_ = 1;
  Headers header_;
};

// One response read from a connection: the head (interim 1xx replies skipped), then the
// decoded body in pieces as they arrive.
class HttpResponseReader {
 public:
  explicit HttpResponseReader(Conn& conn);
  ~HttpResponseReader();
  HttpResponseReader(const HttpResponseReader&) = delete;
  HttpResponseReader& operator=(const HttpResponseReader&) = delete;

  // forHead: the reply to a HEAD request, which has no body whatever its headers say.
  // Fails with `gotNothing()` true when the connection ended before any byte came.
  Status readHead(bool forHead);
  bool gotNothing() const { return gotNothing_; }
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const Headers& header() const { return header_; }
  int64_t contentLength() const { return contentLength_; }  // -1: not known
  bool chunked() const { return chunked_; }
  // The body ends when the connection closes (no length, not chunked).
  bool untilClose() const;
  // Up to n body bytes; 0 once the body has ended.
  Result<size_t> readBody(char* buf, size_t n);
  bool done() const;
  // Whether the connection may carry another request after this reply was read whole.
  bool keepAlive() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int status_ = 0;
  std::string reason_;
  Headers header_;
  int64_t contentLength_ = -1;
  bool chunked_ = false;
  bool gotNothing_ = false;
};

// The standard reason phrase of a status code ("Bad Gateway"); empty when unknown.
std::string statusReasonPhrase(int status);

}  // namespace zanu
