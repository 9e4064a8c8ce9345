#pragma once
#include <memory>
#include <string>
#include "base/error.h"
#include "net/http.h"

namespace zanu {

struct WsMessage {
  bool binary = false;
  std::string data;
};

// A WebSocket over a hijacked server connection, or a client connection.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  virtual Result<WsMessage> read() = 0;  // error on close
  virtual Status write(std::string_view data, bool binary = false) = 0;  // thread-safe
  virtual Status ping(std::string_view data = {}) = 0;
  virtual void close(int code = 1000, std::string_view reason = {}) = 0;
};

// Completes the upgrade of a server request (answers 400 itself when it is no upgrade).
Result<std::unique_ptr<WebSocket>> acceptWebSocket(ResponseWriter& w, Request& r);
// Connects to ws://host:port/path (wss:// with TLS).
Result<std::unique_ptr<WebSocket>> dialWebSocket(const std::string& url, const Headers& headers = {});

}  // namespace zanu
