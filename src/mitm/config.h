#pragma once
// The interception proxy's settings: <state>/mitm/config.json, loaded once at start-up.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zanu::mitm {

using Duration = std::chrono::nanoseconds;

struct CAConfig {
  std::string certPath, keyPath;
  int64_t leafCacheSize = 0;
  int64_t leafValidYears = 0;
};

struct HostsConfig {
  std::vector<std::string> whitelist;
};

struct NodeConfig {
  std::string id;
  bool finalHop = false;
  int64_t maxHops = 0;
};

struct ChainConfig {
  std::string nextHop, auth, trustCA;
  Duration timeout{0};
};

struct UpstreamConfig {
  std::string mode;
  std::string mihomoSocks5, mihomoAuth;
  std::optional<ChainConfig> chain;
  Duration dialTimeout{0};
  Duration tlsTimeout{0};
};

struct IdentityRule {
  std::string kind;  // "socks5_username", "client_ip", "port_map", "fallback"
  std::map<std::string, std::string> map;
  std::string value;
};

struct IdentityConfig {
  std::vector<IdentityRule> rules;
};

struct AuditConfig {
  std::string historyRoot;
};

struct Config {
  bool enabled = false;
  std::string socks5Listen;
  std::string httpConnectListen;
  CAConfig ca;
  HostsConfig hosts;
  NodeConfig node;
  UpstreamConfig upstream;
  IdentityConfig identity;
  AuditConfig audit;

  void applyDefaults();
  Status Validate() const;
  bool IsWhitelisted(std::string_view host) const;
};

// The six model-service hosts intercepted by default (each overridable, base/outside_addresses.h).
std::vector<std::string> defaultWhitelist();

// ~/zanu-ai/mitm/config.json.
Result<std::string> DefaultConfigPath();
// An empty path means DefaultConfigPath. A missing file gives the defaults with enabled false.
Result<Config> LoadConfig(const std::string& path);
// The parse step alone (tests): the record as the text gives it, before defaults.
Result<Config> parseConfigJSON(std::string_view text);

// "30s" style durations as the file holds them: quotes stripped, empty or null keep the
// current value (nullopt), else "mitm: invalid duration %q: ..." on a bad text.
Result<std::optional<Duration>> parseConfigDuration(std::string_view token);

// Whether a listen address names the loopback interface (127.0.0.0/8, ::1, localhost).
bool isLoopbackListenAddr(std::string_view addr);

// Host and port of "host:port" ("[v6]:port" loses its brackets); false when it does not split.
bool splitHostPort(std::string_view hostport, std::string& host, std::string& port);
// host ":" port, the host in brackets when it contains ":".
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace zanu::mitm
