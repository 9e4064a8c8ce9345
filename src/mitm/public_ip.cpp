#include "mitm/public_ip.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/outside_addresses.h"
#include "base/strings.h"
#include "net/http_client.h"

namespace zanu {
namespace {

bool isIPText(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

Result<std::string> fetchPublicIPv4(const std::function<bool()>& cancelled, std::chrono::milliseconds limit) {
  constexpr size_t kMaxBody = 256;
  HttpClientRequest req;
  req.url = outsideAddress(OutsideAddress::PublicIPService);
  req.timeout = std::min<std::chrono::milliseconds>(limit, std::chrono::seconds(6));
  req.connectTimeout = req.timeout;
  req.cancelled = cancelled;
  std::string body;
  req.onData = [&](std::string_view chunk) {
    body.append(chunk.substr(0, kMaxBody - body.size()));
    return body.size() < kMaxBody;
  };
  auto res = httpDo(req);
  // A reply cut at the limit ends the transfer early: what was read still counts.
  if (!res && body.size() < kMaxBody) return std::unexpected(res.error());
  if (res && res->status != 200) return fail("public ip: HTTP " + std::to_string(res->status));
  std::string ip = trimSpace(body);
  if (!isIPText(ip)) return fail("public ip: not an IP address: " + ip.substr(0, 64));
  return ip;
}

}  // namespace zanu
