// Frames as they come off the wire: split anywhere, packed together, fragmented around control
// frames, or faulty; a raw TCP peer on the other side writes and reads the bytes itself.
#include <gtest/gtest.h>

#include <future>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

#include "base/base64.h"
#include "base/crypto.h"
#include "net/frame.h"
#include "net/router.h"
#include "net/websocket.h"
#include "support/eventually.h"
#include "support/server_process.h"
#include "support/test_server.h"

namespace zanu {
namespace {

using test::eventually;
using SteadyClock = std::chrono::steady_clock;

// One frame; a client's is masked.
std::string frame(std::uint8_t b0, std::string_view payload, bool masked) {
  std::string f(1, static_cast<char>(b0));
  const char maskBit = masked ? '\x80' : 0;
  if (payload.size() < 126) {
    f += static_cast<char>(maskBit | static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xffff) {
    f += static_cast<char>(maskBit | 126);
    for (int shift = 8; shift >= 0; shift -= 8) f += static_cast<char>((payload.size() >> shift) & 0xff);
  } else {
    f += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xff);
  }
  const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
  if (masked) f.append(key, 4);
  for (size_t i = 0; i < payload.size(); i++) f += masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i];
  return f;
}

std::string closeBody(int code) { return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)}; }

// A blocking socket with a bound on every wait, so a fault fails the test instead of hanging it.
class RawPeer {
 public:
  explicit RawPeer(int fd) : fd_(fd) {
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawPeer() { ::close(fd_); }

  static std::unique_ptr<RawPeer> connectTo(int port) {
    int fd = test::connectLoopback(port);
    if (fd < 0) return nullptr;
    return std::make_unique<RawPeer>(fd);
  }

  // Sends the bytes in pieces of `piece` bytes (0: all at once).
  void send(std::string_view bytes, size_t piece = 0) {
    if (piece == 0) piece = bytes.size();
    for (size_t at = 0; at < bytes.size(); at += piece) {
      auto part = bytes.substr(at, piece);
      ASSERT_EQ(::send(fd_, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    }
  }

  // Up to and with the blank line ending an HTTP header, byte by byte: what follows stays unread.
  std::string readHead() {
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) head += c;
    return head;
  }

  bool readExact(char* p, size_t n) {
    while (n > 0) {
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  struct Frame {
    int op = -1;  // -1: the stream ended
    bool masked = false;
    std::string payload;
  };
  Frame readFrame() {
    Frame f;
    unsigned char h[2];
    if (!readExact(reinterpret_cast<char*>(h), 2)) return f;
    f.masked = (h[1] & 0x80) != 0;
    std::uint64_t len = h[1] & 0x7f;
    if (len >= 126) {
      unsigned char ext[8];
      size_t n = len == 126 ? 2 : 8;
      if (!readExact(reinterpret_cast<char*>(ext), n)) return f;
      len = 0;
      for (size_t i = 0; i < n; i++) len = (len << 8) | ext[i];
    }
    char key[4] = {};
    if (f.masked && !readExact(key, 4)) return f;
    f.payload.resize(len);
    if (!readExact(f.payload.data(), len)) return f;
    for (size_t i = 0; f.masked && i < len; i++) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i & 3]);
    f.op = h[0] & 0x0f;
    return f;
  }

  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// What the server's side of one connection read: its messages, then the error that ended it.
struct ServerRead {
  std::vector<std::pair<bool, std::string>> messages;  // binary, data
  std::string error;
  int peerClose = 0;
};

class WsFrames : public testing::Test {
 protected:
  WsFrames() {
    router_.mustHandle("/ws", [this](ResponseWriter& w, Request& r) {
      auto ws = acceptWebSocket(w, r);
      if (!ws) return;
      ServerRead got;
      (*ws)->setReadLimit(limit_);
      for (;;) {
        auto m = (*ws)->read();
        if (!m) {
          got.error = m.error().message;
          got.peerClose = (*ws)->peerClose().code;
          break;
        }
        got.messages.emplace_back(m->binary, m->data);
      }
      std::lock_guard lock(mu_);
      done_ = got;
    });
    server_ = std::make_unique<test::TestServer>(globalCORS(router_.asHandler()));
  }

  // A raw client past its upgrade.
  std::unique_ptr<RawPeer> upgraded() {
    auto c = RawPeer::connectTo(server_->port());
    if (!c) return nullptr;
    c->send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    if (!c->readHead().starts_with("HTTP/1.1 101")) return nullptr;
    return c;
  }

  std::optional<ServerRead> serverRead() {
    std::optional<ServerRead> got;
    eventually([&] {
      std::lock_guard lock(mu_);
      got = done_;
      return got.has_value();
    });
    return got;
  }

  Router router_;
  uint64_t limit_ = 0;
  std::mutex mu_;
  std::optional<ServerRead> done_;
  std::unique_ptr<test::TestServer> server_;
};

TEST_F(WsFrames, ServerReadsWhatTheClientSends) {
  const std::string clientClose = frame(0x88, closeBody(1000), true);
  std::string big(70000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  // Small frames packed past any read buffer: some header lies across the end of one read.
  std::string packed;
  std::vector<std::pair<bool, std::string>> packedMessages;
  for (int i = 0; i < 12000; i++) {
    packedMessages.emplace_back(false, fmt::format("m{:06}", i));  // 13-byte frames: 65536 = 13 * 5041 + 3
    packed += frame(0x81, packedMessages.back().second, true);
  }
  struct Case {
    std::string name;
    std::string bytes;
    size_t piece;     // bytes per send; 0: one send
    uint64_t limit;   // the server's read limit; 0: none
    std::vector<std::pair<bool, std::string>> messages;
    std::vector<std::string> pongs;
    int closeSeen;    // the code of the server's close frame
    int peerClose;    // what the server recorded of the client's close frame (0: none)
  };
  const std::vector<Case> cases = {
      {"one frame, one byte per segment", frame(0x81, "hello, world", true) + clientClose, 1, 0,
       {{false, "hello, world"}}, {}, 1000, 1000},
      {"two messages and the close in one segment", frame(0x81, "a", true) + frame(0x82, std::string("\0\1", 2), true) + clientClose, 0, 0,
       {{false, "a"}, {true, std::string("\0\1", 2)}}, {}, 1000, 1000},
      {"thousands of small frames in one send", packed + clientClose, 0, 0, packedMessages, {}, 1000, 1000},
      {"16- and 64-bit lengths in odd pieces", frame(0x81, std::string(300, 'x'), true) + frame(0x82, big, true) + clientClose, 997, 0,
       {{false, std::string(300, 'x')}, {true, big}}, {}, 1000, 1000},
      {"pings inside a fragmented message",
       frame(0x01, "ab", true) + frame(0x89, "p1", true) + frame(0x00, "cd", true) + frame(0x89, "p2", true) +
           frame(0x80, "ef", true) + clientClose,
       5, 0, {{false, "abcdef"}}, {"p1", "p2"}, 1000, 1000},
      {"a character split across fragments", frame(0x01, "\xc3", true) + frame(0x80, "\xa9", true) + clientClose, 1, 0,
       {{false, "\xc3\xa9"}}, {}, 1000, 1000},
      {"fragments within the limit", frame(0x02, std::string(500, 'a'), true) + frame(0x80, std::string(500, 'b'), true) + clientClose, 0, 1000,
       {{true, std::string(500, 'a') + std::string(500, 'b')}}, {}, 1000, 1000},
      {"an empty close frame", frame(0x81, "x", true) + frame(0x88, "", true), 0, 0, {{false, "x"}}, {}, 1000, 1005},
      {"close code and reason", frame(0x88, closeBody(4001) + "bye", true), 0, 0, {}, {}, 4001, 4001},
      {"fragments together over the limit", frame(0x02, std::string(600, 'a'), true) + frame(0x80, std::string(600, 'b'), true), 0, 1000,
       {}, {}, 1009, 0},
      {"text that is no UTF-8", frame(0x81, "ok", true) + frame(0x81, "\xff", true), 0, 0, {{false, "ok"}}, {}, 1007, 0},
      {"an unmasked frame", frame(0x81, "x", false), 0, 0, {}, {}, 1002, 0},
      {"a continuation without a message", frame(0x80, "x", true), 0, 0, {}, {}, 1002, 0},
      {"a new message inside a fragmented one", frame(0x01, "a", true) + frame(0x81, "b", true), 0, 0, {}, {}, 1002, 0},
      {"a fragmented ping", frame(0x09, "p", true), 0, 0, {}, {}, 1002, 0},
      {"a ping over 125 bytes", frame(0x89, std::string(126, 'p'), true), 0, 0, {}, {}, 1002, 0},
      {"a reserved opcode", frame(0x83, "x", true), 0, 0, {}, {}, 1002, 0},
      {"a reserved close code", frame(0x88, closeBody(1005), true), 0, 0, {}, {}, 1002, 0},
      {"a one-byte close frame", frame(0x88, "\x03", true), 0, 0, {}, {}, 1002, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      done_.reset();
      limit_ = c.limit;
    }
    auto peer = upgraded();
    ASSERT_TRUE(peer);
    peer->send(c.bytes, c.piece);
    std::vector<std::string> pongs;
    RawPeer::Frame f;
    for (f = peer->readFrame(); f.op == 0xA; f = peer->readFrame()) {
      EXPECT_FALSE(f.masked);
      pongs.push_back(f.payload);
    }
    ASSERT_EQ(f.op, 0x8);
    ASSERT_GE(f.payload.size(), 2u);
    EXPECT_EQ((static_cast<unsigned char>(f.payload[0]) << 8) | static_cast<unsigned char>(f.payload[1]), c.closeSeen);
    EXPECT_EQ(pongs, c.pongs);
    // The server ends its side after its close frame; the client ends its own.
    EXPECT_EQ(peer->readFrame().op, -1);
    peer->shutdownSend();
    auto got = serverRead();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->messages, c.messages);
    EXPECT_EQ(got->peerClose, c.peerClose);
    EXPECT_FALSE(got->error.empty());
  }
}

// A raw server: the 101 reply and the first frames leave in one segment.
TEST_F(WsFrames, ClientKeepsFramesThatCameWithTheHandshake) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  std::promise<void> readFirst;
  auto server = std::async(std::launch::async, [&]() -> RawPeer::Frame {
    RawPeer peer(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
    std::string head = peer.readHead();
    auto at = head.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) return {};
    std::string key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
    std::string accept = base64Encode(sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
    peer.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " + accept + "\r\n\r\n" + frame(0x81, "first", false) + frame(0x82, "second", false));
    readFirst.get_future().wait();
    peer.send(frame(0x81, "masked", true));  // a server's frames go unmasked
    auto close = peer.readFrame();
    peer.shutdownSend();
    return close;
  });
  auto ws = dialWebSocket("ws://127.0.0.1:" + std::to_string(port) + "/");
  ::close(lfd);
  ASSERT_TRUE(ws) << ws.error().message;
  auto m = (*ws)->read();
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->data, "first");
  EXPECT_FALSE(m->binary);
  m = (*ws)->read();
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->data, "second");
  EXPECT_TRUE(m->binary);
  readFirst.set_value();
  EXPECT_FALSE((*ws)->read());
  auto close = server.get();
  EXPECT_EQ(close.op, 0x8);
  EXPECT_TRUE(close.masked);
  EXPECT_EQ(close.payload, closeBody(1002));
}

// Whether thread tid sleeps in a blocking call (the read, waiting for its socket).
bool sleeps(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

// Another thread ends the connection while a read waits on it: the read ends, nothing hangs.
TEST_F(WsFrames, EndingTheConnectionWakesABlockedRead) {
  for (std::string how : {"close", "drop", "destroy", "earlier deadline"}) {
    SCOPED_TRACE(how);
    {
      std::lock_guard lock(mu_);
      done_.reset();
    }
    auto ws = dialWebSocket("ws://127.0.0.1:" + std::to_string(server_->port()) + "/ws");
    ASSERT_TRUE(ws) << ws.error().message;
    WebSocket* raw = ws->get();
    raw->setReadDeadline(SteadyClock::now() + std::chrono::hours(1));
    std::atomic<pid_t> tid{0};
    auto reader = std::async(std::launch::async, [&] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      return raw->read();
    });
    ASSERT_TRUE(eventually([&] { return tid.load() != 0 && sleeps(tid.load()); }));
    if (how == "close") {
      raw->close(1000, "");
    } else if (how == "drop") {
      raw->drop();
    } else if (how == "destroy") {
      ws->reset();
    } else {
      raw->setReadDeadline(SteadyClock::now() + std::chrono::milliseconds(50));
    }
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto end = reader.get();
    ASSERT_FALSE(end);
    if (how == "earlier deadline") {
      EXPECT_EQ(end.error().kind, ErrorKind::Timeout) << end.error().message;
    }
    if (how == "close") {
      auto got = serverRead();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->peerClose, 1000);
    }
  }
}

}  // namespace
}  // namespace zanu
