#pragma once
// The real HttpServer serving a handler on 127.0.0.1 with a free port, for in-process tests.
#include <memory>
#include <string>
#include <string_view>
#include "net/http.h"
#include "net/server.h"

namespace zanu::test {

class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions opts = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" followed by path.
  std::string url(std::string_view path = "") const;

 private:
  std::unique_ptr<HttpServer> server_;
};

}  // namespace zanu::test
