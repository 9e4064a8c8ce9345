#include "support/test_server.h"

#include <stdexcept>

namespace zanu::test {

TestServer::TestServer(Handler handler, ServerOptions opts)
    : server_(std::make_unique<HttpServer>(std::move(handler), opts)) {
  if (auto st = server_->listen("127.0.0.1", "0"); !st) {
    throw std::runtime_error("test server: " + st.error().message);
  }
  server_->start();
}

// A handler may still be writing (history files, the database) after its client has read the
// reply; the test's home and database must outlive it.
TestServer::~TestServer() {
  server_->stop();
  server_->waitHandlersDone(std::chrono::seconds(10));
}

int TestServer::port() const { return server_->port(); }

std::string TestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

}  // namespace zanu::test
