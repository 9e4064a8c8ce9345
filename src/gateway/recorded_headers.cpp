#include "gateway/recorded_headers.h"

#include "base/strings.h"

namespace zanu {

bool aiGatewayIsCredentialHeader(std::string_view name) {
  for (std::string_view n : {"Authorization", "X-Api-Key", "Api-Key", "X-Goog-Api-Key"}) {
    if (equalFoldASCII(name, n)) return true;
  }
  return false;
}

aiGatewayHeaderMap aiGatewayMaskedHeaders(const Headers& headers) {
  aiGatewayHeaderMap out;
  for (const auto& [name, values] : headers.all()) {
    auto& dst = out[name];
    for (const auto& v : values) dst.push_back(aiGatewayIsCredentialHeader(name) ? "***" : v);
  }
  return out;
}

std::string aiGatewayMaskURLSecrets(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string_view query = url.substr(q + 1), fragment;
  if (auto h = query.find('#'); h != std::string_view::npos) {
    fragment = query.substr(h);
    query = query.substr(0, h);
  }
  std::string out(url.substr(0, q + 1));
  bool first = true;
  for (const auto& part : splitString(query, "&")) {
    if (!first) out += '&';
    first = false;
    auto eq = part.find('=');
    std::string name = toLowerASCII(part.substr(0, eq));
    if (eq != std::string::npos && (name == "key" || name == "api_key" || name == "access_token")) {
      out += part.substr(0, eq + 1) + "***";
    } else {
      out += part;
    }
  }
  return out + std::string(fragment);
}

}  // namespace zanu
