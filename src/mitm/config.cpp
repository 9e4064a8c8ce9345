#include "mitm/config.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/outside_addresses.h"
#include "base/strings.h"

namespace zanu::mitm {

namespace {

using namespace std::chrono_literals;

constexpr Duration kDefaultTimeout = 30s;

std::string jsonKind(const Json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error typeError(const Json& v, std::string_view field, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", jsonKind(v), field, type));
}

// Go-style decoding: keys match fields without regard to case, unknown keys are ignored, null
// leaves a field as it was, and a value of the wrong type fails.
using FieldSetter = std::function<Status(const Json&)>;
using FieldTable = std::vector<std::pair<std::string_view, FieldSetter>>;

Status decodeObject(const Json& v, std::string_view name, const FieldTable& fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(typeError(v, name, "object"));
  for (const auto& [key, value] : v.items()) {
    for (const auto& [field, set] : fields) {
      if (!equalFoldASCII(key, field)) continue;
      if (value.is_null()) break;
      if (auto st = set(value); !st) return st;
      break;
    }
  }
  return {};
}

FieldSetter text(std::string& out, std::string_view name) {
  return [&out, name](const Json& v) -> Status {
    if (!v.is_string()) return std::unexpected(typeError(v, name, "string"));
    out = v.get<std::string>();
    return {};
  };
}

FieldSetter boolean(bool& out, std::string_view name) {
  return [&out, name](const Json& v) -> Status {
    if (!v.is_boolean()) return std::unexpected(typeError(v, name, "bool"));
    out = v.get<bool>();
    return {};
  };
}

FieldSetter integer(int64_t& out, std::string_view name) {
  return [&out, name](const Json& v) -> Status {
    if (v.is_number_integer()) {
      out = v.get<int64_t>();
      return {};
    }
    return std::unexpected(typeError(v, name, "int"));
  };
}

FieldSetter duration(Duration& out) {
  return [&out](const Json& v) -> Status {
    std::string token = v.is_string() ? v.get<std::string>() : v.dump();
    auto d = parseConfigDuration(token);
    if (!d) return std::unexpected(d.error());
    if (*d) out = **d;
    return {};
  };
}

FieldSetter textList(std::vector<std::string>& out, std::string_view name) {
  return [&out, name](const Json& v) -> Status {
    if (!v.is_array()) return std::unexpected(typeError(v, name, "[]string"));
    std::vector<std::string> list;
    for (const auto& e : v) {
      if (!e.is_string()) return std::unexpected(typeError(e, name, "string"));
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
    return {};
  };
}

FieldSetter textMap(std::map<std::string, std::string>& out, std::string_view name) {
  return [&out, name](const Json& v) -> Status {
    if (!v.is_object()) return std::unexpected(typeError(v, name, "map[string]string"));
    for (const auto& [k, e] : v.items()) {
      if (e.is_null()) continue;
      if (!e.is_string()) return std::unexpected(typeError(e, name, "string"));
      out[k] = e.get<std::string>();
    }
    return {};
  };
}

Status decodeConfig(const Json& root, Config& c) {
  auto& ca = c.ca;
  auto& up = c.upstream;
  return decodeObject(root, "Config", {
      {"enabled", boolean(c.enabled, "enabled")},
      {"socks5_listen", text(c.socks5Listen, "socks5_listen")},
      {"http_connect_listen", text(c.httpConnectListen, "http_connect_listen")},
      {"ca", [&ca](const Json& v) {
         return decodeObject(v, "ca", {{"cert_path", text(ca.certPath, "ca.cert_path")},
                                       {"key_path", text(ca.keyPath, "ca.key_path")},
                                       {"leaf_cache_size", integer(ca.leafCacheSize, "ca.leaf_cache_size")},
                                       {"leaf_valid_years", integer(ca.leafValidYears, "ca.leaf_valid_years")}});
       }},
      {"hosts", [&c](const Json& v) {
         return decodeObject(v, "hosts", {{"whitelist", textList(c.hosts.whitelist, "hosts.whitelist")}});
       }},
      {"node", [&c](const Json& v) {
         return decodeObject(v, "node", {{"id", text(c.node.id, "node.id")},
                                         {"final_hop", boolean(c.node.finalHop, "node.final_hop")},
                                         {"max_hops", integer(c.node.maxHops, "node.max_hops")}});
       }},
      {"upstream", [&up](const Json& v) {
         return decodeObject(
             v, "upstream",
             {{"mode", text(up.mode, "upstream.mode")},
              {"mihomo_socks5", text(up.mihomoSocks5, "upstream.mihomo_socks5")},
              {"mihomo_auth", text(up.mihomoAuth, "upstream.mihomo_auth")},
              {"chain", [&up](const Json& cv) -> Status {
                 if (!cv.is_object()) return std::unexpected(typeError(cv, "upstream.chain", "object"));
                 if (!up.chain) up.chain.emplace();
                 auto& ch = *up.chain;
                 return decodeObject(cv, "upstream.chain", {{"next_hop", text(ch.nextHop, "upstream.chain.next_hop")},
                                                            {"auth", text(ch.auth, "upstream.chain.auth")},
                                                            {"trust_ca", text(ch.trustCA, "upstream.chain.trust_ca")},
                                                            {"timeout", duration(ch.timeout)}});
               }},
              {"dial_timeout", duration(up.dialTimeout)},
              {"tls_timeout", duration(up.tlsTimeout)}});
       }},
      {"identity", [&c](const Json& v) {
         return decodeObject(v, "identity", {{"rules", [&c](const Json& rv) -> Status {
                                                if (!rv.is_array()) return std::unexpected(typeError(rv, "identity.rules", "[]IdentityRule"));
                                                std::vector<IdentityRule> rules;
                                                for (const auto& e : rv) {
                                                  IdentityRule r;
                                                  auto st = decodeObject(e, "identity.rules",
                                                                         {{"kind", text(r.kind, "identity.rules.kind")},
                                                                          {"map", textMap(r.map, "identity.rules.map")},
                                                                          {"value", text(r.value, "identity.rules.value")}});
                                                  if (!st) return st;
                                                  rules.push_back(std::move(r));
                                                }
                                                c.identity.rules = std::move(rules);
                                                return {};
                                              }}});
       }},
      {"audit", [&c](const Json& v) {
         return decodeObject(v, "audit", {{"history_root", text(c.audit.historyRoot, "audit.history_root")}});
       }},
  });
}

std::string machineHostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The text of the URL check a whitelist entry must pass ("https://" + entry), empty when it
// parses: control bytes, a character no host may hold, a port that is not all digits.
std::string hostURLProblem(const std::string& entry) {
  std::string url = "https://" + entry;
  for (unsigned char ch : url) {
    if (ch < 0x20 || ch == 0x7f) return fmt::format("parse {}: net/url: invalid control character in URL", quoteQ(url));
  }
  std::string host = entry;
  if (size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  std::string hostPart = host, port;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return fmt::format("parse {}: missing ']' in host", quoteQ(url));
    port = host.substr(close + 1);
    hostPart = host.substr(1, close - 1);
    if (!port.empty() && port[0] != ':') return fmt::format("parse {}: invalid port {} after host", quoteQ(url), quoteQ(port));
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon);
    hostPart = host.substr(0, colon);
  }
  if (!port.empty()) {
    for (size_t i = 1; i < port.size(); ++i) {
      if (port[i] < '0' || port[i] > '9') return fmt::format("parse {}: invalid port {} after host", quoteQ(url), quoteQ(port));
    }
  }
  static constexpr std::string_view allowed = "-._~!$&'()*+,;=:[]<>\"%";
  for (unsigned char ch : hostPart) {
    if (ch >= 0x80 || std::isalnum(ch) || allowed.find(static_cast<char>(ch)) != std::string_view::npos) continue;
    return fmt::format("parse {}: invalid character {} in host name", quoteQ(url), quoteQ(std::string(1, static_cast<char>(ch))));
  }
  return "";
}

bool isLoopbackHostText(std::string host) {
  if (equalFoldASCII(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

std::vector<std::string> defaultWhitelist() {
  return {outsideAddress(OutsideAddress::AnthropicAPIHost), outsideAddress(OutsideAddress::OpenAIAPIHost),
          outsideAddress(OutsideAddress::DeepSeekAPIHost),  outsideAddress(OutsideAddress::GeminiAPIHost),
          outsideAddress(OutsideAddress::OpenCodeHost),     outsideAddress(OutsideAddress::ChatGPTHost)};
}

Result<std::string> DefaultConfigPath() {
  std::string home = homeDir();
  if (home.empty()) return fail("mitm: user home directory: $HOME is not defined");
  return pathJoin({home, "zanu-ai", "mitm", "config.json"});
}

Result<std::optional<Duration>> parseConfigDuration(std::string_view token) {
  std::string s = trimChars(token, "\"");
  if (s.empty() || s == "null") return std::optional<Duration>{};
  if (auto d = parseDuration(s)) return std::optional<Duration>{*d};
  bool hasUnit = false;
  for (char ch : s) hasUnit = hasUnit || !((ch >= '0' && ch <= '9') || ch == '.' || ch == '-' || ch == '+');
  std::string why = hasUnit ? fmt::format("time: invalid duration {}", quoteQ(s))
                            : fmt::format("time: missing unit in duration {}", quoteQ(s));
  return fail(fmt::format("mitm: invalid duration {}: {}", quoteQ(s), why));
}

Result<Config> parseConfigJSON(std::string_view text) {
  Json root;
  try {
    root = Json::parse(text);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  Config c;
  if (auto st = decodeConfig(root, c); !st) return std::unexpected(st.error());
  return c;
}

Result<Config> LoadConfig(const std::string& pathIn) {
  std::string path = pathIn;
  if (path.empty()) {
    auto p = DefaultConfigPath();
    if (!p) return std::unexpected(p.error());
    path = *p;
  }
  auto text = readFile(path);  // own-place: the interception settings in the server's state
  if (!text) {
    int err = errno;
    if (!fileExists(path)) {
      Config c;
      c.applyDefaults();
      c.enabled = false;
      return c;
    }
    return fail(fmt::format("mitm: read config: open {}: {}", path, errnoText(err ? err : EIO)));
  }
  auto parsed = parseConfigJSON(*text);
  if (!parsed) return fail("mitm: parse config: " + parsed.error().message);
  parsed->applyDefaults();
  if (auto st = parsed->Validate(); !st) return std::unexpected(st.error());
  return parsed;
}

void Config::applyDefaults() {
  std::string home = homeDir();
  std::string dbDir = home.empty() ? "zanu-ai/db" : pathJoin({home, "zanu-ai", "db"});
  if (ca.certPath.empty()) ca.certPath = dbDir + "/mitm-ca.crt";
  if (ca.keyPath.empty()) ca.keyPath = dbDir + "/mitm-ca.key";
  if (ca.leafCacheSize == 0) ca.leafCacheSize = 1024;
  if (ca.leafValidYears == 0) ca.leafValidYears = 1;
  if (hosts.whitelist.empty()) hosts.whitelist = defaultWhitelist();
  if (node.id.empty()) node.id = "mitm-" + machineHostName();
  if (node.maxHops == 0) node.maxHops = 10;
  if (upstream.mode.empty()) upstream.mode = "direct";
  if (upstream.chain && upstream.chain->timeout == Duration(0)) upstream.chain->timeout = kDefaultTimeout;
  if (upstream.dialTimeout == Duration(0)) upstream.dialTimeout = kDefaultTimeout;
  if (upstream.tlsTimeout == Duration(0)) upstream.tlsTimeout = kDefaultTimeout;
  if (identity.rules.empty()) {
    identity.rules = {IdentityRule{"socks5_username", {}, ""}, IdentityRule{"fallback", {}, "mitm:{host}"}};
  }
  if (audit.historyRoot.empty()) audit.historyRoot = home.empty() ? "zanu-ai/workers" : pathJoin({home, "zanu-ai", "workers"});
}

Status Config::Validate() const {
  if (!enabled) return {};
  const std::string& mode = upstream.mode;
  if (mode != "direct" && mode != "mihomo" && mode != "chain") {
    return fail("mitm: upstream.mode must be direct|mihomo|chain, got " + quoteQ(mode));
  }
  if (mode == "mihomo" && upstream.mihomoSocks5.empty()) return fail("mitm: upstream.mode=mihomo requires mihomo_socks5");
  if (mode == "chain") {
    if (!upstream.chain || upstream.chain->nextHop.empty()) return fail("mitm: upstream.mode=chain requires upstream.chain.next_hop");
    if (upstream.chain->trustCA.empty()) return fail("mitm: upstream.mode=chain requires upstream.chain.trust_ca");
  }
  if (node.maxHops < 1 || node.maxHops > 32) return fail(fmt::format("mitm: node.max_hops must be 1..32, got {}", node.maxHops));
  for (const auto& h : hosts.whitelist) {
    if (h.find_first_of("/?#") != std::string::npos) return fail("mitm: hosts.whitelist must contain bare hosts, got " + quoteQ(h));
    if (auto why = hostURLProblem(h); !why.empty()) return fail(fmt::format("mitm: invalid host {}: {}", quoteQ(h), why));
  }
  // The proxy accepts any client that reaches it: it must not be reachable from other machines.
  for (auto [name, addr] : {std::pair<std::string_view, const std::string*>{"socks5_listen", &socks5Listen},
                            {"http_connect_listen", &httpConnectListen}}) {
    if (!addr->empty() && !isLoopbackListenAddr(*addr)) {
      return fail(fmt::format("mitm: {} must be a loopback address, got {}", name, quoteQ(*addr)));
    }
  }
  return {};
}

bool Config::IsWhitelisted(std::string_view hostIn) const {
  std::string host(hostIn);
  if (size_t colon = host.rfind(':'); colon != std::string::npos && colon > 0) host.resize(colon);
  host = toLowerASCII(host);
  for (const auto& e : hosts.whitelist) {
    if (toLowerASCII(e) == host) return true;
  }
  return false;
}

bool isLoopbackListenAddr(std::string_view addr) {
  std::string host, port;
  if (!splitHostPort(addr, host, port)) host = std::string(addr);
  return isLoopbackHostText(host);
}

bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host = std::string(hp.substr(1, close - 1));
    port = std::string(hp.substr(close + 2));
    return port.find_first_of("[]") == std::string::npos;
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos || hp.find(':') != colon) return false;
  if (hp.find_first_of("[]") != std::string_view::npos) return false;
  host = std::string(hp.substr(0, colon));
  port = std::string(hp.substr(colon + 1));
  return true;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace zanu::mitm
