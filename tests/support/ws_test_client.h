#pragma once
// A WebSocket test client on the server's own client side: chosen headers, every frame and the
// close code and reason recorded, optional answers to frames that carry a "requestId", and a
// switch that stops reading (so the server's writes back up).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include "base/json.h"
#include "net/websocket.h"

namespace zanu::test {

struct WsTestOptions {
  std::string clientID;   // "client_id"; none when empty
  std::string token;      // "token"; none when empty
  std::string origin;     // "Origin" header; none when empty
  std::string userAgent;  // "User-Agent" header; none when empty
  std::string platform;   // "platform"; none when empty
  Headers headers;        // any further headers
};

// ws://127.0.0.1:<port><path>?master_agent_id=<master>&... with the options' query values.
std::string chatWsURL(int port, std::string_view master, const WsTestOptions& o,
                      std::string_view path = "/api/chat/ws");

class WsTestClient {
 public:
  // A reply to a frame: the type and data to answer with, or none to stay silent.
  using Responder = std::function<std::optional<std::pair<std::string, Json>>(const Json& frame)>;

  // Connects and starts reading; the dial error (with the refusal status) on failure.
  static Result<std::unique_ptr<WsTestClient>> dial(const std::string& url, const WsTestOptions& o = {});
  ~WsTestClient();

  Status send(std::string_view text);
  Status sendEvent(std::string_view type, const Json& data = nullptr);
  // Answers every later frame whose data holds a "requestId": the reply carries that id in its
  // data (added to an object reply's members). An empty responder stays silent.
  void setResponder(Responder r);
  // Reads no further message once the one in progress has arrived.
  void stopReading();
  void close(int code = 1000, std::string_view reason = {});

  // Every text frame received so far, parsed (a frame that is no JSON is kept as a string).
  std::vector<Json> frames() const;
  std::vector<std::string> rawFrames() const;
  // Frames of one type.
  std::vector<Json> framesOfType(std::string_view type) const;
  // Waits (at most `limit`) until cond holds over the frames received.
  bool waitFrames(const std::function<bool(const std::vector<Json>&)>& cond,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool waitType(std::string_view type, size_t count = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Whether the connection has ended (reading failed), waiting at most `limit` for it.
  bool waitEnded(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool ended() const;
  // The close frame the server sent (code 0 when none).
  WsCloseStatus closeStatus() const;

 private:
  explicit WsTestClient(std::unique_ptr<WebSocket> ws);
  void readLoop();

  std::unique_ptr<WebSocket> ws_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> raw_;
  Responder responder_;
  bool stop_ = false;
  bool ended_ = false;
  WsCloseStatus close_;
  std::thread reader_;
};

}  // namespace zanu::test
