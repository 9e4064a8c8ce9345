#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include "base/error.h"
#include "net/http.h"

namespace zanu {

struct ServerOptions {
  // 413 above it, unless the request's guard set its own limit (Request::maxBodyBytes);
  // the same as the WebSocket message limit.
  size_t maxBodyBytes = 8u << 20;
  int headerReadTimeoutSeconds = 30;  // a request's headers must arrive within this
  int bodyReadTimeoutSeconds = 120;   // the whole body must arrive within this of the headers
  // Further connections are closed at once; 0: from the descriptor limit in force at start.
  size_t maxConnections = 0;
  // Connections of one peer address still sending their request (bytes came, the request is
  // not whole); past it that peer's new ones are closed. Loopback counts too. 0: no cap.
  size_t maxSendingPerPeer = 256;
  // A handler thread without work for this long ends (tests set it short).
  std::chrono::milliseconds handlerIdleTime{30000};
  // Runs once a request's headers are in, before its body is read (the body is still empty):
  // the routes' token checks. A reply it writes is sent without reading the body, and the
  // connection is closed when a body was on its way. Nothing written: the body is read and the
  // handler runs with the same request.
  Handler beforeBody;
};

// HTTP/1.1 server with keep-alive. A few event-loop threads own the sockets and read every
// request (headers and body, with deadlines); a request gets a handler thread once it is
// whole, and the socket goes back to the loop after the reply. An idle or slow connection
// costs a socket and a buffer; a hijacked one (WebSockets, relays) keeps its handler's thread.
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
  // Waits until no handler runs (a handler may go on after its reply is out); false when
  // one still runs after `limit`.
  bool waitHandlersDone(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// For the WebSocket layer: takes the socket out of a connection returned by hijack() as a
// raw descriptor (the caller owns it) and the bytes already read past the request.
// Fails for connections that did not come from HttpServer.
Result<int> releaseHijackedSocket(Conn& c, std::string& pending);

// The connection cap that the descriptor limit in force allows, leaving room for the process.
size_t connectionCapFromDescriptors();

// Raises the soft limit on open descriptors to the hard limit; returns the limit now in force
// (0 when it cannot be read).
uint64_t raiseDescriptorLimit();

}  // namespace zanu
