#pragma once
// Serving a handler in-process: a request built from a method and URL, and a writer that
// keeps the whole response in memory.
#include <string>
#include "base/error.h"
#include "net/http.h"

namespace zanu {

// Starts at status 200 with no headers and an empty body; a streaming handler's flushes
// change nothing, so its response is collected whole.
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void writeHeader(int status) override;
  size_t write(std::string_view bytes) override;
  void flush() override {}
  Result<std::unique_ptr<Conn>> hijack() override;
  int status() const override { return wroteHeader ? code : 0; }

  int code = 200;
  Headers headers;
  std::string body;
  bool wroteHeader = false;
};

// A request for method and an absolute "http://host/path?query" URL. Errors for a method
// that is not an HTTP token or a URL that does not parse.
Result<Request> newInProcessRequest(const std::string& method, const std::string& url, std::string body);

// Runs the handler to its end in the calling task; an exception answers 500 as the server would.
void serveInProcess(const Handler& handler, Request& r, ResponseRecorder& rec);

}  // namespace zanu
