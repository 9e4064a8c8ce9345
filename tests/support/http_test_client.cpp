#include "support/http_test_client.h"
#include "support/server_process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include "base/fd.h"
#include "base/strings.h"

namespace zanu::test {

TestConnection::TestConnection(int port, std::chrono::milliseconds readTimeout) : port_(port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  timeval tv{};
  tv.tv_sec = readTimeout.count() / 1000;
  tv.tv_usec = (readTimeout.count() % 1000) * 1000;
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) close();
}

TestConnection::~TestConnection() { close(); }

void TestConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TestConnection::sendRaw(std::string_view bytes) { return fd_ >= 0 && sendAll(fd_, bytes); }

// A signal reaching this thread interrupts recv; that is no end of the reply.
bool TestConnection::fill() { return fd_ >= 0 && recvAppend(fd_, buf_); }

bool TestConnection::peerClosed() {
  if (fd_ < 0) return true;
  char tmp[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

bool TestConnection::closedNow() {
  if (fd_ < 0) return true;
  char c;
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno == ECONNRESET;
}

std::string TestConnection::readUntil(std::string_view needle) {
  while (buf_.find(needle) == std::string::npos) {
    if (!fill()) return "";
  }
  std::string out;
  out.swap(buf_);
  return out;
}

std::string TestConnection::readSome() {
  if (buf_.empty()) fill();
  std::string out;
  out.swap(buf_);
  return out;
}

TestResponse TestConnection::request(const TestRequest& req) {
  std::string out = req.method + " " + req.target + " HTTP/1.1\r\n";
  bool haveHost = false;
  for (const auto& [k, v] : req.headers) {
    if (equalFoldASCII(k, "Host")) haveHost = true;
    out += k + ": " + v + "\r\n";
  }
  if (!haveHost) out += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  if (!req.body.empty()) out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  out += "\r\n";
  out += req.body;
  if (!sendRaw(out)) {
    TestResponse r;
    r.error = "send failed";
    return r;
  }
  return readResponse(req.method == "HEAD", req.decompress);
}

TestResponse TestConnection::readResponse(bool headRequest, bool decompress) {
  TestResponse r;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      r.error = "no reply header";
      return r;
    }
  }
  std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  auto lines = splitString(head, "\r\n");
  auto statusParts = splitString(lines[0], " ");
  std::optional<int64_t> code;
  if (statusParts.size() < 2 || !(code = parseInt64(statusParts[1]))) {
    r.error = "bad status line: " + lines[0];
    return r;
  }
  r.status = static_cast<int>(*code);
  for (size_t i = 1; i < lines.size(); i++) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    r.headers.add(lines[i].substr(0, colon), trimChars(lines[i].substr(colon + 1), " \t"));
  }
  if (r.status == 100) return readResponse(headRequest, decompress);

  bool noBody = headRequest || r.status == 204 || r.status == 304 || r.status < 200;
  if (!noBody) {
    if (equalFoldASCII(r.headers.get("Transfer-Encoding"), "chunked")) {
      r.chunked = true;
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) {
            r.error = "chunked body cut short";
            return r;
          }
        }
        size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
        while (buf_.size() < eol + 2 + size + 2) {
          if (!fill()) {
            r.error = "chunk cut short";
            return r;
          }
        }
        r.rawBody += buf_.substr(eol + 2, size);
        buf_.erase(0, eol + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (r.headers.has("Content-Length")) {
      int64_t len = parseInt64(r.headers.get("Content-Length")).value_or(0);
      while (buf_.size() < static_cast<size_t>(len)) {
        if (!fill()) {
          r.error = "body cut short";
          break;
        }
      }
      size_t take = std::min(buf_.size(), static_cast<size_t>(len));
      r.rawBody = buf_.substr(0, take);
      buf_.erase(0, take);
    } else {
      while (fill()) {
      }
      r.rawBody.swap(buf_);
    }
  }
  r.body = r.rawBody;
  if (decompress && equalFoldASCII(r.headers.get("Content-Encoding"), "gzip")) {
    r.body = gunzip(r.rawBody);
  }
  return r;
}

namespace {

struct ParsedURL {
  int port = 0;
  std::string target;
};

bool parseURL(const std::string& url, ParsedURL& out) {
  std::string_view s = url;
  if (!s.starts_with("http://")) return false;
  s.remove_prefix(7);
  auto slash = s.find('/');
  std::string_view hostport = s.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(s.substr(slash));
  auto colon = hostport.rfind(':');
  int64_t port = 80;
  if (colon != std::string_view::npos) {
    auto parsed = parseInt64(hostport.substr(colon + 1));
    if (!parsed) return false;
    port = *parsed;
  }
  out.port = static_cast<int>(port);
  return true;
}

}  // namespace

TestResponse httpRequest(const std::string& url, TestRequest req) {
  ParsedURL u;
  if (!parseURL(url, u)) {
    TestResponse r;
    r.error = "bad url " + url;
    return r;
  }
  req.target = u.target;
  bool haveConnection = false;
  for (const auto& [k, v] : req.headers) haveConnection |= equalFoldASCII(k, "Connection");
  if (!haveConnection) req.headers.emplace_back("Connection", "close");
  TestConnection c(u.port);
  if (!c.connected()) {
    TestResponse r;
    r.error = "connect failed";
    return r;
  }
  return c.request(req);
}

TestResponse httpGet(const std::string& url, std::vector<std::pair<std::string, std::string>> headers) {
  TestRequest req;
  req.headers = std::move(headers);
  return httpRequest(url, std::move(req));
}

TestResponse httpPost(const std::string& url, std::string body,
                      std::vector<std::pair<std::string, std::string>> headers) {
  TestRequest req;
  req.method = "POST";
  req.body = std::move(body);
  req.headers = std::move(headers);
  return httpRequest(url, std::move(req));
}

std::string gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "";
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return "";
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

}  // namespace zanu::test
