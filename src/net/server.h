#pragma once
#include <memory>
#include <string>
#include "base/error.h"
#include "net/http.h"

namespace zanu {

struct ServerOptions {
  size_t maxBodyBytes = 64u << 20;            // 413 above it
  int headerReadTimeoutSeconds = 30;          // a client that stalls before its headers is dropped
  int bodyReadTimeoutSeconds = 60;            // longest wait for the next piece of a request body
};

// Thread-per-connection HTTP/1.1 server with keep-alive.
class HttpServer {
 public:
  HttpServer(Handler handler, ServerOptions opts = {});
  ~HttpServer();
  // Binds host:port ("0" picks a free port).
  Status listen(const std::string& host, const std::string& port);
  int port() const;  // the bound port
  // Accepts until stop(); returns the error that ended serving, if any.
  Status serve();
  // Starts serve() on a background thread (tests).
  void start();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// For the WebSocket layer: takes the socket out of a connection returned by hijack() as a
// raw descriptor (the caller owns it) and the bytes already read past the request.
// Fails for connections that did not come from HttpServer.
Result<int> releaseHijackedSocket(Conn& c, std::string& pending);

}  // namespace zanu
