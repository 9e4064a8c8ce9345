#include "net/http.h"

#include <arpa/inet.h>

#include "base/strings.h"

namespace zanu {

std::string Headers::get(std::string_view name) const {
  auto it = map_.find(canonicalHeaderKey(name));
  if (it == map_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::vector<std::string> Headers::values(std::string_view name) const {
  auto it = map_.find(canonicalHeaderKey(name));
  if (it == map_.end()) return {};
  return it->second;
}

bool Headers::has(std::string_view name) const { return map_.contains(canonicalHeaderKey(name)); }

void Headers::set(std::string_view name, std::string_view value) {
  map_[canonicalHeaderKey(name)] = {std::string(value)};
}

void Headers::add(std::string_view name, std::string_view value) {
  map_[canonicalHeaderKey(name)].emplace_back(value);
}

void Headers::del(std::string_view name) { map_.erase(canonicalHeaderKey(name)); }

std::string Request::query(std::string_view key) const {
  for (auto& [k, v] : parseQuery(rawQuery)) {
    if (k == key) return v;
  }
  return "";
}

bool Request::hasQuery(std::string_view key) const {
  for (auto& [k, v] : parseQuery(rawQuery)) {
    if (k == key) return true;
  }
  return false;
}

std::vector<std::string> Request::queryValues(std::string_view key) const {
  std::vector<std::string> out;
  for (auto& [k, v] : parseQuery(rawQuery)) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::string Request::cookie(std::string_view name) const {
  // "a=1; b=2", possibly over several Cookie lines; a quoted value loses its quotes.
  for (const auto& line : header.values("Cookie")) {
    for (const auto& part : splitString(line, ";")) {
      std::string kv = trimChars(part, " \t");
      auto eq = kv.find('=');
      if (eq == std::string::npos) continue;
      if (trimChars(kv.substr(0, eq), " \t") != name) continue;
      std::string v = trimChars(kv.substr(eq + 1), " \t");
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return "";
}

namespace {

// 127.0.0.0/8, ::1 and ::ffff:127.x.y.z; v6Only takes no IPv4 form.
bool loopbackAddress(const std::string& host, bool v6Only) {
  in_addr v4{};
  if (!v6Only && inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace

bool Request::fromLoopback() const {
  // remoteAddr is "ip:port" or "[v6]:port".
  std::string host = remoteAddr;
  if (!host.empty() && host.front() == '[') {
    auto end = host.find(']');
    if (end == std::string::npos) return false;
    host = host.substr(1, end - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  if (auto pct = host.find('%'); pct != std::string::npos) host = host.substr(0, pct);
  return loopbackAddress(host, false);
}

bool Request::hostIsLoopback() const {
  const std::string h = host.empty() ? header.get("Host") : host;
  std::string name, port;
  const bool bracketed = !h.empty() && h.front() == '[';
  if (bracketed) {
    auto end = h.find(']');
    if (end == std::string::npos) return false;
    name = h.substr(1, end - 1);
    port = h.substr(end + 1);
  } else {
    auto colon = h.find(':');
    name = h.substr(0, colon);
    if (colon != std::string::npos) port = h.substr(colon);
  }
  if (!port.empty()) {
    if (port.size() == 1 || port.size() > 6 || port.front() != ':') return false;
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  if (!bracketed && equalFoldASCII(name, "localhost")) return true;
  return loopbackAddress(name, bracketed);
}

bool Request::fromLoopbackClient() const { return fromLoopback() && hostIsLoopback() && !header.has("Origin"); }

}  // namespace zanu
