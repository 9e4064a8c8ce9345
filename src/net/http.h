#pragma once
// The writer-style HTTP interface every handler is written against. No Beast here:
// Beast stays inside src/net/*.cpp.
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/error.h"

namespace zanu {

// Header map keyed by canonical name ("Content-Type"); a name may hold several values.
class Headers {
 public:
  std::string get(std::string_view name) const;  // first value or ""
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  void set(std::string_view name, std::string_view value);  // replaces all values
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  const std::map<std::string, std::vector<std::string>>& all() const { return map_; }

 private:
  std::map<std::string, std::vector<std::string>> map_;
};

struct Request {
  std::string method;
  std::string path;      // decoded path, without the query
  std::string rawPath;   // as sent (escaped), without the query
  std::string rawQuery;  // text after "?", without it
  std::string proto = "HTTP/1.1";
  std::string host;
  Headers header;
  std::string body;
  std::string remoteAddr;  // "127.0.0.1:54321"
  // The most body bytes the server reads for this request; 0: the server's default. A route
  // that needs more sets it before the body is read.
  size_t maxBodyBytes = 0;
  // Set by a route that answers an over-limit body itself: the server then calls the handler
  // with bodyTooLarge set and an empty body (and closes the connection after the reply)
  // instead of its own 413.
  bool oversizeToHandler = false;
  bool bodyTooLarge = false;
  // Set by a route that reads its body itself as it arrives (large uploads): the handler runs
  // once the headers are in and pulls the body through bodyReader (up to n bytes, 0 at its end;
  // an error past maxBodyBytes sets bodyTooLarge). A body the handler leaves unread ends the
  // connection after the reply. Requests whose whole body came with the headers may still
  // carry it in body, with no reader.
  bool streamBody = false;
  std::function<Result<size_t>(char* buf, size_t n)> bodyReader;
  // Set by a route whose clients read JSON: refusals of the body answer {"detail": ...}, with
  // this text when the body cannot be read.
  std::string bodyRefusalDetail;
  // Per-request values set by wrappers (for instance the token row of the caller).
  std::map<std::string, std::any> context;

  // First value of a query parameter, "" when absent.
  std::string query(std::string_view key) const;
  bool hasQuery(std::string_view key) const;
  std::vector<std::string> queryValues(std::string_view key) const;
  std::string cookie(std::string_view name) const;
  // True when the peer is on the loopback address (127.0.0.0/8 or ::1).
  bool fromLoopback() const;
  // True when the Host header names this machine's loopback: "localhost", an address of
  // 127.0.0.0/8 or "[::1]", with or without a port.
  bool hostIsLoopback() const;
  // The guard of the routes that take no token and serve loopback peers only: the peer is on
  // loopback, the Host names loopback (a page whose name was rebound to 127.0.0.1 still sends
  // its own name) and no Origin is sent (a web page's request).
  bool fromLoopbackClient() const;
};

// A connection taken over from the server (WebSocket, CONNECT tunnels). Bytes the server
// had already read past the request are returned by the first reads.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<size_t> read(char* buf, size_t n) = 0;  // 0 on orderly close
  virtual Status writeAll(std::string_view bytes) = 0;
  virtual void close() = 0;
  virtual int nativeHandle() = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // The first call decides the status; later calls are ignored.
  virtual void writeHeader(int status) = 0;
  // Writes body bytes (deciding status 200 when none was written); returns bytes taken,
  // 0 once the client has gone.
  virtual size_t write(std::string_view bytes) = 0;
  // Sends what is buffered now; the reply continues chunked.
  virtual void flush() = 0;
  // Called last by a writer that removed the length: the reply goes out chunked, as after
  // flush(), but a writer may hold it to send it whole with its end when the handler returns.
  virtual void endUnsized() { flush(); }
  // Takes the connection over; nothing more is written through the writer afterwards.
  virtual Result<std::unique_ptr<Conn>> hijack() = 0;
  // The status written so far, 0 when none.
  virtual int status() const = 0;
  // True once the client has closed its side or the connection broke (long handlers stop).
  virtual bool clientGone() { return false; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

}  // namespace zanu
