// The origin rule of the server's WebSocket channels (no Beast here).
#include <arpa/inet.h>

#include "base/strings.h"
#include "net/websocket.h"

namespace zanu {

namespace {

// The host of an authority, without brackets and port ("[::1]:80" -> "::1").
std::string hostOfAuthority(std::string_view authority) {
  if (authority.starts_with("[")) {
    auto end = authority.find(']');
    return end == std::string_view::npos ? std::string() : std::string(authority.substr(1, end - 1));
  }
  auto colon = authority.rfind(':');
  // More than one colon without brackets: a bare IPv6 address.
  if (colon != std::string_view::npos && authority.find(':') == colon) authority = authority.substr(0, colon);
  return std::string(authority);
}

bool isLoopbackHost(const std::string& host) {
  if (equalFoldASCII(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

bool websocketOriginAllowed(const Request& r) {
  auto values = r.header.values("Origin");
  if (values.empty()) return true;
  const std::string& origin = values.front();
  auto sep = origin.find("://");
  if (sep == std::string::npos) return false;
  std::string_view authority(origin);
  authority.remove_prefix(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string host = r.host.empty() ? r.header.get("Host") : r.host;
  if (equalFoldASCII(authority, host)) return true;
  return isLoopbackHost(hostOfAuthority(authority));
}

}  // namespace zanu
