#include "mitm/env_sanitize.h"

#include <cctype>
#include <cstdlib>

#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"

namespace zanu {

namespace {
bool agentUser(std::string_view user) {
  if (user.size() < 3 || (user[0] != 'w' && user[0] != 'm') || user[1] != '-') return false;
  for (size_t i = 2; i < user.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(user[i]))) return false;
  }
  return true;
}
}  // namespace

bool isAgentMitmProxyURL(const std::string& raw) {
  std::string v = trimSpace(raw);
  size_t scheme = v.find("://");
  if (scheme == std::string::npos) return false;
  std::string rest = v.substr(scheme + 3);
  size_t slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  size_t at = authority.rfind('@');
  if (at == std::string::npos) return false;
  std::string userinfo = authority.substr(0, at);
  std::string hostport = authority.substr(at + 1);
  std::string user = userinfo.substr(0, userinfo.find(':'));
  auto unescaped = queryUnescape(replaceAll(user, "+", "%2B"));
  if (!unescaped) return false;
  std::string decoded = std::move(*unescaped);
  std::string host;
  if (hostport.starts_with("[")) {
    size_t close = hostport.find(']');
    if (close == std::string::npos) return false;
    host = hostport.substr(1, close - 1);
  } else {
    host = hostport.substr(0, hostport.find(':'));
  }
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") return false;
  return agentUser(decoded);
}

std::string maskProxyPassword(const std::string& value) {
  size_t scheme = value.find("://");
  if (scheme == std::string::npos) return value;
  size_t start = scheme + 3;
  size_t end = value.find_first_of("/?#", start);
  std::string authority = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string::npos) return value;
  size_t colon = authority.find(':');
  if (colon == std::string::npos || colon > at) return value;
  return value.substr(0, start + colon + 1) + "xxxxx" + value.substr(start + at);
}

void sanitizeAgentMitmProxyEnv() {
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy",
                           "all_proxy"}) {
    auto v = getEnv(name);
    if (!v || !isAgentMitmProxyURL(*v)) continue;
    // The password is the agent's proxy secret: it never reaches the log.
    logf("[startup] dropping leaked agent-MITM proxy env {}={} (server must not proxy through its own MITM)",
         name, maskProxyPassword(trimSpace(*v)));
    unsetEnv(name);
  }
}

}  // namespace zanu
