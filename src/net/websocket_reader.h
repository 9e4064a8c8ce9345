#pragma once
// Inside src/net only: the reading side of a plain-TCP WebSocket, run on the reader's own
// thread. It waits for the socket itself and decodes frames there, so a message costs the
// reader one wake-up instead of a hop through the connection's I/O thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/websocket.h"

namespace zanu::wsdetail {

class DirectReader {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // What the reader needs from its connection.
  struct Link {
    virtual ~Link() = default;
    // The read deadline (steady clock ticks), 0 for none.
    virtual SteadyClock::rep readDeadline() = 0;
    // Sends one control frame through the wire lock (a pong, or the close frame).
    virtual Status sendControl(std::uint8_t opcode, std::string_view payload) = 0;
    virtual bool closeSent() = 0;
    virtual void pong(std::string_view payload) = 0;
    virtual void peerClosed(const WsCloseStatus& status) = 0;
    // Shuts the sending side, once the close frame is out (never cuts into a frame).
    virtual void shutdownSend() = 0;
    // Cuts the connection now; cut() says whether it is cut.
    virtual void cut() = 0;
    virtual bool isCut() = 0;
  };

  // fd: a descriptor of the connection's socket that only this reader closes (in its owner's
  // destructor); wakeFd: an eventfd that wake() signals. server: frames must come masked.
  DirectReader(Link& link, int fd, int wakeFd, bool server) : link_(link), fd_(fd), wakeFd_(wakeFd), server_(server) {}

  // The next whole message; an error on the peer's close (answered), a protocol fault (the
  // connection is failed with its close code), the deadline (the connection is cut) or a cut.
  Result<WsMessage> read();
  // After our close frame: reads (discarding messages) until the peer's close frame, then
  // ends the connection; cuts it at `until`.
  void awaitClose(SteadyClock::time_point until);
  // Whether the connection has ended for reading.
  bool ended() const { return ended_; }

  // Ends a wait in progress, so that it looks at the deadline and the connection again.
  void wake();
  // The deadline a wait in progress is using (0: none), -1 when no wait is in progress.
  std::atomic<SteadyClock::rep> waitingUntil{-1};
  // Largest message (0: no limit).
  std::atomic<std::uint64_t> limit{16 * 1024 * 1024};

 private:
  enum class Got { Bytes, Eof, Timeout, Cut, Error };
  struct Frame {
    bool fin = false;
    std::uint8_t op = 0;
    std::uint64_t len = 0;
    std::uint8_t key[4] = {};  // zeros when unmasked
  };
  static constexpr size_t kBufSize = 64 * 1024;

  // Receives into p (at most cap bytes), waiting for the socket until the deadline.
  Got receive(char* p, size_t cap, size_t& got);
  // At least n bytes (n <= kBufSize) in the buffer.
  Got need(size_t n);
  // The next frame's header; fault: Beast's error for a protocol fault (0: none).
  Got header(Frame& f, int& fault);
  // Appends the frame's payload to out, unmasked.
  Got payload(const Frame& f, std::string& out);
  // Fails the connection: our close frame with `code`, then the end.
  Error failWith(int fault, int code);
  // The error of an ended wait; the connection is cut.
  Error endWith(Got g);
  // After both close frames (or ours after a fault): drains the peer's rest until its end of
  // stream, then cuts.
  void finish();
  SteadyClock::rep deadline() const { return closeUntil_ != 0 ? closeUntil_ : link_.readDeadline(); }

  Link& link_;
  const int fd_;
  const int wakeFd_;
  const bool server_;
  std::unique_ptr<char[]> buf_{new char[kBufSize]};  // bytes received and not yet decoded: [pos_, end_)
  size_t pos_ = 0;
  size_t end_ = 0;
  int err_ = 0;  // errno of the last Got::Error
  bool inMessage_ = false;  // continuation frames expected
  bool ended_ = false;
  SteadyClock::rep closeUntil_ = 0;  // overrides the read deadline while closing
};

}  // namespace zanu::wsdetail
