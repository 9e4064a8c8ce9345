#include "net/reverse_proxy.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/fd.h"
#include "net/cloexec_socket.h"
#include "base/strings.h"

namespace zanu {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

std::pair<std::string, std::string> splitHostPort(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return {addr, "80"};
  std::string host = addr.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, addr.substr(colon + 1)};
}

// Connection-level headers: never passed on by a proxy.
bool isHopByHop(std::string_view name) {
  for (std::string_view h : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                             "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    if (equalFoldASCII(name, h)) return true;
  }
  return false;
}

// The hop-by-hop headers plus those the "Connection" header names.
bool dropped(std::string_view name, const std::vector<std::string>& connectionTokens) {
  if (isHopByHop(name)) return true;
  for (const std::string& t : connectionTokens) {
    if (equalFoldASCII(name, t)) return true;
  }
  return false;
}

std::vector<std::string> connectionTokens(const Headers& h) {
  std::vector<std::string> out;
  for (const std::string& v : h.values("Connection")) {
    for (const std::string& t : splitString(v, ",")) {
      if (std::string s = trimSpace(t); !s.empty()) out.push_back(s);
    }
  }
  return out;
}

std::string clientIP(const std::string& remoteAddr) {
  size_t colon = remoteAddr.rfind(':');
  std::string host = colon == std::string::npos ? remoteAddr : remoteAddr.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// A plain blocking TCP connection (-1 on failure, with the reason).
int dialTCP(const std::string& backend, std::string& why) {
  auto [host, port] = splitHostPort(backend);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    why = ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    why = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

std::string requestHead(const ProxyRequest& out, bool keepHopByHop) {
  std::string head = out.method + " " + out.target + " HTTP/1.1\r\nHost: " + out.host + "\r\n";
  for (const auto& [name, values] : out.header.all()) {
    if (!keepHopByHop && isHopByHop(name)) continue;
    for (const std::string& v : values) head += name + ": " + v + "\r\n";
  }
  if (!out.body.empty()) head += "Content-Length: " + std::to_string(out.body.size()) + "\r\n";
  return head + "\r\n";
}

// Waits until the backend has bytes (or an end) to read; false once the client has gone, so a
// backend that never answers does not hold the request forever.
bool waitBackend(tcp::socket& sock, ResponseWriter& w) {
  while (true) {
    pollfd p{sock.native_handle(), POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r > 0 || (r < 0 && errno != EINTR)) return true;  // a failure shows in the read
    if (w.clientGone()) return false;
  }
}

}  // namespace

ProxyRequest proxyRequestFrom(const Request& r, std::string_view rawPath, std::string_view rawQuery) {
  ProxyRequest out;
  out.method = r.method;
  out.target = std::string(rawPath.empty() ? "/" : rawPath);
  if (!rawQuery.empty()) out.target += "?" + std::string(rawQuery);
  out.host = r.host;
  out.header = r.header;
  out.header.del("Content-Length");
  out.body = r.body;
  return out;
}

bool isUpgradeRequest(const Request& r) {
  if (r.header.get("Upgrade").empty()) return false;
  for (const std::string& t : connectionTokens(r.header)) {
    if (equalFoldASCII(t, "upgrade")) return true;
  }
  return false;
}

Status reverseProxyHTTP(ResponseWriter& w, const Request& client, const std::string& backend, const ProxyRequest& out) {
  try {
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    tcp::socket sock(ioc);
    auto [host, port] = splitHostPort(backend);
    error_code ec;
    auto endpoints = resolver.resolve(host, port, ec);
    if (ec) return fail("dial " + backend + ": " + ec.message());
    netdetail::connectCloseOnExec(sock, endpoints, ec);
    if (ec) return fail("dial " + backend + ": " + ec.message());

    std::vector<std::string> tokens = connectionTokens(out.header);
    http::request<http::string_body> req;
    req.method_string(out.method);
    req.target(out.target);
    req.version(11);
    req.set(http::field::host, out.host);
    for (const auto& [name, values] : out.header.all()) {
      // The body is read whole already: the backend has nothing to wait for.
      if (dropped(name, tokens) || equalFoldASCII(name, "Content-Length") || equalFoldASCII(name, "Expect")) continue;
      for (const std::string& v : values) req.insert(name, v);
    }
    std::string forwarded = out.header.get("X-Forwarded-For");
    std::string ip = clientIP(client.remoteAddr);
    if (!ip.empty()) req.set("X-Forwarded-For", forwarded.empty() ? ip : forwarded + ", " + ip);
    req.body() = out.body;
    if (!out.body.empty() || out.method == "POST" || out.method == "PUT" || out.method == "PATCH") {
      req.content_length(out.body.size());
    }
    http::write(sock, req, ec);
    if (ec) return fail("write " + backend + ": " + ec.message());

    beast::flat_buffer buf;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    if (out.method == "HEAD") parser.skip(true);
    if (!waitBackend(sock, w)) return {};
    http::read_header(sock, buf, parser, ec);
    if (ec) return fail("read " + backend + ": " + ec.message());

    const auto& res = parser.get();
    Headers replyHeaders;
    for (const auto& f : res) replyHeaders.add(canonicalHeaderKey(std::string(f.name_string())), std::string(f.value()));
    std::vector<std::string> replyTokens = connectionTokens(replyHeaders);
    for (const auto& [name, values] : replyHeaders.all()) {
      if (dropped(name, replyTokens) || name == "Content-Length") continue;
      for (const std::string& v : values) w.header().add(name, v);
    }
    w.writeHeader(static_cast<int>(res.result_int()));
    char chunk[16 * 1024];
    while (!parser.is_done()) {
      if (buf.size() == 0 && !waitBackend(sock, w)) break;
      parser.get().body().data = chunk;
      parser.get().body().size = sizeof chunk;
      http::read_some(sock, buf, parser, ec);
      if (ec == http::error::need_buffer) ec = {};
      size_t n = sizeof chunk - parser.get().body().size;
      if (n > 0) {
        if (w.write(std::string_view(chunk, n)) == 0) break;  // the client left
        w.flush();
      }
      if (ec) break;  // the backend broke off: the client sees the reply end early
    }
    return {};
  } catch (const std::exception& e) {
    if (w.status() != 0) return {};
    return fail(std::string("proxy ") + backend + ": " + e.what());
  }
}

void relayUpgrade(ResponseWriter& w, const std::string& backend, const ProxyRequest& out,
                  std::string_view unreachableBody) {
  std::string why;
  int fd = dialTCP(backend, why);
  if (fd < 0) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(502);
    w.write(unreachableBody);
    return;
  }
  auto conn = w.hijack();
  if (!conn) {
    ::close(fd);
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(500);
    w.write("hijack not supported");
    return;
  }
  Conn& c = **conn;
  if (!sendAll(fd, requestHead(out, true)) || !sendAll(fd, out.body)) {
    ::close(fd);
    c.close();
    return;
  }
  std::thread up([&c, fd] {
    char buf[16 * 1024];
    while (true) {
      auto n = c.read(buf, sizeof buf);
      if (!n || *n == 0 || !sendAll(fd, std::string_view(buf, *n))) break;
    }
    ::shutdown(fd, SHUT_RDWR);
  });
  char buf[16 * 1024];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !c.writeAll(std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  // Wakes the other direction's read, then both ends close.
  ::shutdown(c.nativeHandle(), SHUT_RDWR);
  ::shutdown(fd, SHUT_RDWR);
  up.join();
  c.close();
  ::close(fd);
}

}  // namespace zanu
