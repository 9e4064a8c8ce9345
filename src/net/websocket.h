#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "base/error.h"
#include "net/http.h"

namespace zanu {

struct WsMessage {
  bool binary = false;
  std::string data;
};

// The close frame a peer sent: code 0 when none arrived (code 1005 when it came empty).
struct WsCloseStatus {
  int code = 0;
  std::string reason;
};

// A WebSocket over a hijacked server connection, or a client connection. One reader at a
// time; writes, pings and close are thread-safe and never interleave on the wire.
class WebSocket {
 public:
  using SteadyClock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kDefaultCloseWait{5000};

  virtual ~WebSocket() = default;
  virtual Result<WsMessage> read() = 0;  // error on close, time-out or a message over the limit
  virtual Status write(std::string_view data, bool binary = false) = 0;
  virtual Status ping(std::string_view data = {}) = 0;
  // Writes the close frame (code 1005: an empty payload) and waits for the peer's answer;
  // after `wait` (for the writer to finish and for the answer) the connection is cut.
  virtual void close(int code, std::string_view reason, std::chrono::milliseconds wait) = 0;
  void close(int code = 1000, std::string_view reason = {}) { close(code, reason, kDefaultCloseWait); }
  // Cuts the connection at once, without a close frame; pending reads and writes fail.
  virtual void drop() = 0;

  // Largest message read() accepts (0: no limit); a larger one fails the read and the
  // connection (close code 1009).
  virtual void setReadLimit(uint64_t bytes) = 0;
  // A read or write still pending at its deadline fails and the connection is cut; a read or
  // write started after it fails at once. A default time point removes the deadline.
  virtual void setReadDeadline(SteadyClock::time_point at) = 0;
  virtual void setWriteDeadline(SteadyClock::time_point at) = 0;
  // The deadline of pings only, leaving data writes without one.
  virtual void setPingDeadline(SteadyClock::time_point at) { setWriteDeadline(at); }
  // Called inside read() (on the reader's thread; on the I/O thread for wss://) for each pong
  // that arrives.
  virtual void setPongHandler(std::function<void(std::string_view payload)> onPong) = 0;
  // The close frame the peer sent, once read() has failed because of it.
  virtual WsCloseStatus peerClose() const = 0;
};

struct WsAcceptOptions {
  // Sub-protocols the server speaks, preferred first; the first one the client offers is chosen.
  std::vector<std::string> subprotocols;
};

// Completes the upgrade of a server request (answers 400 itself when it is no upgrade).
Result<std::unique_ptr<WebSocket>> acceptWebSocket(ResponseWriter& w, Request& r,
                                                   const WsAcceptOptions& opts = {});

// The server's one origin rule for its WebSocket channels: no "Origin" header, an origin
// whose host and port equal the request's Host (case-insensitive), or an origin on localhost
// or a loopback address.
bool websocketOriginAllowed(const Request& r);
// The server's upgrade of its WebSocket channels: the origin rule (403 {"detail": "origin not
// allowed"}), then the upgrade itself (400 {"detail": "websocket upgrade required"}).
Result<std::unique_ptr<WebSocket>> upgradeWebSocket(ResponseWriter& w, Request& r);

// Connects to ws://host:port/path (wss:// with TLS).
Result<std::unique_ptr<WebSocket>> dialWebSocket(const std::string& url, const Headers& headers = {});

}  // namespace zanu
