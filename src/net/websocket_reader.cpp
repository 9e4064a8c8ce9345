#include "net/websocket_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/beast/websocket.hpp>

namespace zanu::wsdetail {

namespace {

namespace bws = boost::beast::websocket;
using boost::system::error_code;

// The closing handshake's end gets as long as the opening one.
constexpr auto kClosingWait = std::chrono::seconds(30);
// A peer that keeps sending after the close frames is not drained for ever.
constexpr size_t kDrainLimit = 1 << 20;
// Largest piece of a long payload received at once, straight into the message.
constexpr size_t kPayloadChunk = 256 * 1024;

std::string wsErrorText(int fault) { return error_code(static_cast<bws::error>(fault)).message(); }

std::string closePayload(int code) {
  return {static_cast<char>((code >> 8) & 0xff), static_cast<char>(code & 0xff)};
}

void unmask(char* p, size_t n, const std::uint8_t key[4], std::uint64_t at) {
  for (size_t i = 0; i < n; i++) p[i] = static_cast<char>(p[i] ^ key[(at + i) & 3]);
}

}  // namespace

void DirectReader::wake() {
  std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

DirectReader::Got DirectReader::receive(char* p, size_t cap, size_t& got) {
  for (;;) {
    if (link_.isCut()) return Got::Cut;
    ssize_t n = ::recv(fd_, p, cap, MSG_DONTWAIT);
    if (n > 0) {
      got = static_cast<size_t>(n);
      return Got::Bytes;
    }
    if (n == 0) return link_.isCut() ? Got::Cut : Got::Eof;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err_ = errno;
      return link_.isCut() ? Got::Cut : Got::Error;
    }
    // Nothing there: wait for the socket, the deadline, or wake(). The deadline is published
    // before it is read again, so a setter that moves it earlier either is seen here or sees
    // this wait and wakes it.
    auto at = deadline();
    waitingUntil = at;
    if (deadline() != at) {
      waitingUntil = -1;
      continue;
    }
    int timeout = -1;
    if (at != 0) {
      auto left = SteadyClock::duration(at) - SteadyClock::now().time_since_epoch();
      if (left <= SteadyClock::duration::zero()) {
        waitingUntil = -1;
        return Got::Timeout;
      }
      timeout = static_cast<int>(std::min<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), 24 * 3600 * 1000));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout);
    waitingUntil = -1;
    if (r < 0 && errno != EINTR) {
      err_ = errno;
      return Got::Error;
    }
    if (r > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t v;
      (void)!::read(wakeFd_, &v, sizeof v);
    }
  }
}

DirectReader::Got DirectReader::need(size_t n) {
  while (end_ - pos_ < n) {
    if (pos_ == end_) {
      pos_ = end_ = 0;
    } else if (kBufSize - end_ < n - (end_ - pos_)) {
      std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    size_t got = 0;
    Got g = receive(buf_.get() + end_, kBufSize - end_, got);
    if (g != Got::Bytes) return g;
    end_ += got;
  }
  return Got::Bytes;
}

// The checks, their order and their errors are Beast's, so a faulty peer sees the same close.
DirectReader::Got DirectReader::header(Frame& f, int& fault) {
  fault = 0;
  if (Got g = need(2); g != Got::Bytes) return g;
  auto* p = reinterpret_cast<const std::uint8_t*>(buf_.get() + pos_);
  const std::uint8_t len7 = p[1] & 0x7f;
  const bool masked = (p[1] & 0x80) != 0;
  const size_t size = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
  if (Got g = need(size); g != Got::Bytes) return g;
  p = reinterpret_cast<const std::uint8_t*>(buf_.get() + pos_);
  f.fin = (p[0] & 0x80) != 0;
  f.op = p[0] & 0x0f;
  const bool rsv = (p[0] & 0x70) != 0;
  switch (f.op) {
    case 0x1:
    case 0x2:
      if (inMessage_) fault = static_cast<int>(bws::error::bad_data_frame);
      else if (rsv) fault = static_cast<int>(bws::error::bad_reserved_bits);
      break;
    case 0x0:
      if (!inMessage_) fault = static_cast<int>(bws::error::bad_continuation);
      else if (rsv) fault = static_cast<int>(bws::error::bad_reserved_bits);
      break;
    case 0x8:
    case 0x9:
    case 0xA:
      if (!f.fin) fault = static_cast<int>(bws::error::bad_control_fragment);
      else if (len7 > 125) fault = static_cast<int>(bws::error::bad_control_size);
      else if (rsv) fault = static_cast<int>(bws::error::bad_reserved_bits);
      break;
    default:
      fault = static_cast<int>(bws::error::bad_opcode);
  }
  if (!fault && server_ && !masked) fault = static_cast<int>(bws::error::bad_unmasked_frame);
  if (!fault && !server_ && masked) fault = static_cast<int>(bws::error::bad_masked_frame);
  if (fault) return Got::Bytes;
  size_t at = 2;
  f.len = len7;
  if (len7 == 126) {
    f.len = (std::uint64_t{p[2]} << 8) | p[3];
    at = 4;
    if (f.len < 126) fault = static_cast<int>(bws::error::bad_size);
  } else if (len7 == 127) {
    f.len = 0;
    for (int i = 0; i < 8; i++) f.len = (f.len << 8) | p[2 + i];
    at = 10;
    if (f.len < 65536) fault = static_cast<int>(bws::error::bad_size);
  }
  if (fault) return Got::Bytes;
  if (masked) {
    std::memcpy(f.key, p + at, 4);
  } else {
    std::memset(f.key, 0, 4);
  }
  pos_ += size;
  return Got::Bytes;
}

DirectReader::Got DirectReader::payload(const Frame& f, std::string& out) {
  const bool masked = (f.key[0] | f.key[1] | f.key[2] | f.key[3]) != 0;
  std::uint64_t done = 0;
  if (f.len <= (std::uint64_t{16} << 20)) out.reserve(out.size() + f.len);
  while (done < f.len) {
    const size_t old = out.size();
    size_t got = 0;
    if (pos_ < end_) {
      got = static_cast<size_t>(std::min<std::uint64_t>(f.len - done, end_ - pos_));
      out.append(buf_.get() + pos_, got);
      pos_ += got;
    } else {
      // The buffer is empty: the rest of a long payload goes straight into the message.
      const size_t want = static_cast<size_t>(std::min<std::uint64_t>(f.len - done, kPayloadChunk));
      if (want < kBufSize) {
        if (Got g = need(1); g != Got::Bytes) return g;
        continue;
      }
      // No zero fill of the room first: a long payload arrives in many small pieces.
      Got g = Got::Error;
      out.resize_and_overwrite(old + want, [&](char* p, size_t) {
        g = receive(p + old, want, got);
        return old + (g == Got::Bytes ? got : 0);
      });
      if (g != Got::Bytes) return g;
    }
    if (masked) unmask(out.data() + old, got, f.key, done);
    done += got;
  }
  return Got::Bytes;
}

Error DirectReader::endWith(Got g) {
  ended_ = true;
  link_.cut();
  switch (g) {
    case Got::Timeout:
      return Error("websocket: read: i/o timeout", ErrorKind::Timeout);
    case Got::Eof:
      return Error(error_code(boost::asio::error::eof).message());
    case Got::Error:
      return Error(error_code(err_, boost::system::system_category()).message());
    default:
      return Error(error_code(boost::asio::error::operation_aborted).message());
  }
}

Error DirectReader::failWith(int fault, int code) {
  if (!link_.closeSent()) (void)link_.sendControl(0x8, closePayload(code));
  finish();
  return Error(wsErrorText(fault));
}

void DirectReader::finish() {
  ended_ = true;
  inMessage_ = false;
  if (link_.isCut()) return;
  const auto saved = closeUntil_;
  auto limit = (SteadyClock::now() + kClosingWait).time_since_epoch().count();
  if (auto at = deadline(); at != 0) limit = std::min(limit, at);
  closeUntil_ = limit;
  if (server_) link_.shutdownSend();
  size_t drained = 0;
  for (;;) {
    pos_ = end_ = 0;
    size_t got = 0;
    Got g = receive(buf_.get(), kBufSize, got);
    if (g == Got::Bytes && (drained += got) <= kDrainLimit) continue;
    if (g == Got::Eof && !server_) link_.shutdownSend();
    break;
  }
  closeUntil_ = saved;
  link_.cut();
}

Result<WsMessage> DirectReader::read() {
  if (ended_) return fail(error_code(boost::asio::error::operation_aborted).message());
  WsMessage m;
  bws::detail::utf8_checker utf8;
  std::uint64_t size = 0;
  inMessage_ = false;
  for (;;) {
    Frame f;
    int fault = 0;
    if (Got g = header(f, fault); g != Got::Bytes) return std::unexpected(endWith(g));
    if (fault) return std::unexpected(failWith(fault, 1002));
    if (f.op >= 0x8) {
      std::string p;
      if (Got g = payload(f, p); g != Got::Bytes) return std::unexpected(endWith(g));
      if (f.op == 0x9) {
        if (link_.closeSent()) continue;  // closing: no more pongs
        if (auto st = link_.sendControl(0xA, p); !st) {
          ended_ = true;
          link_.cut();
          return std::unexpected(st.error());
        }
      } else if (f.op == 0xA) {
        if (!link_.closeSent()) link_.pong(p);
      } else {
        WsCloseStatus peer;
        if (p.size() == 1) return std::unexpected(failWith(static_cast<int>(bws::error::bad_close_size), 1002));
        if (p.empty()) {
          peer.code = 1005;
        } else {
          peer.code = (static_cast<std::uint8_t>(p[0]) << 8) | static_cast<std::uint8_t>(p[1]);
          peer.reason = p.substr(2);
          if (!bws::detail::is_valid_close_code(static_cast<std::uint16_t>(peer.code))) {
            return std::unexpected(failWith(static_cast<int>(bws::error::bad_close_code), 1002));
          }
          bws::detail::utf8_checker reasonCheck;
          if (!reasonCheck.write(reinterpret_cast<const std::uint8_t*>(peer.reason.data()), peer.reason.size()) ||
              !reasonCheck.finish()) {
            return std::unexpected(failWith(static_cast<int>(bws::error::bad_close_payload), 1002));
          }
        }
        link_.peerClosed(peer);
        // The peer's close is answered with its code (1000 for an empty one).
        if (!link_.closeSent()) (void)link_.sendControl(0x8, closePayload(peer.code == 1005 ? 1000 : peer.code));
        finish();
        return fail(wsErrorText(static_cast<int>(bws::error::closed)));
      }
      continue;
    }
    if (f.op != 0x0) {
      m.binary = f.op == 0x2;
      inMessage_ = true;
    }
    const std::uint64_t max = limit.load();
    if (f.len > (std::uint64_t{1} << 62) - size || (max != 0 && size + f.len > max)) {
      return std::unexpected(failWith(static_cast<int>(bws::error::message_too_big), 1009));
    }
    const size_t old = m.data.size();
    if (Got g = payload(f, m.data); g != Got::Bytes) return std::unexpected(endWith(g));
    size += f.len;
    if (!m.binary && (!utf8.write(reinterpret_cast<const std::uint8_t*>(m.data.data() + old), m.data.size() - old) ||
                      (f.fin && !utf8.finish()))) {
      return std::unexpected(failWith(static_cast<int>(bws::error::bad_frame_payload), 1007));
    }
    if (f.fin) {
      inMessage_ = false;
      return m;
    }
  }
}

void DirectReader::awaitClose(SteadyClock::time_point until) {
  if (ended_) return;
  closeUntil_ = std::max<SteadyClock::rep>(1, until.time_since_epoch().count());
  std::string skipped;
  for (;;) {
    Frame f;
    int fault = 0;
    Got g = header(f, fault);
    if (g != Got::Bytes || fault) break;
    if (f.op < 0x8) {
      // Messages still on their way are read and dropped.
      inMessage_ = !f.fin;
      std::uint64_t left = f.len;
      while (left > 0) {
        Frame part = f;
        part.len = std::min<std::uint64_t>(left, kPayloadChunk);
        skipped.clear();
        if (g = payload(part, skipped); g != Got::Bytes) break;
        left -= part.len;
      }
      if (g != Got::Bytes) break;
      continue;
    }
    skipped.clear();
    if (g = payload(f, skipped); g != Got::Bytes) break;
    if (f.op == 0x8) {
      WsCloseStatus peer;
      if (skipped.size() >= 2) {
        peer.code = (static_cast<std::uint8_t>(skipped[0]) << 8) | static_cast<std::uint8_t>(skipped[1]);
        peer.reason = skipped.substr(2);
      } else {
        peer.code = 1005;
      }
      link_.peerClosed(peer);
      finish();
      closeUntil_ = 0;
      return;
    }
  }
  ended_ = true;
  closeUntil_ = 0;
  link_.cut();
}

}  // namespace zanu::wsdetail
