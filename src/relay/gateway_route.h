#pragma once
// The model gateway route: agents in panes send their model requests here; each is rewritten
// for the pane's provider, given the provider's key and relayed upstream with retries.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include "base/error.h"
#include "gateway/providers_config.h"
#include "net/http.h"
#include "net/router.h"

namespace zanu {

struct AIGatewayPath {
  std::string provider, agentID, restPath;
  bool valid = false;
};
AIGatewayPath parseAIGatewayPath(std::string_view path);

// The peer address of the socket ("ip:port"); forwarding headers never count.
bool isLoopbackRemote(std::string_view remoteAddr);
bool zanuCloudGatewayHost(std::string_view host);

struct UpstreamURL {
  std::string scheme, host, path, query;  // host keeps its port
};
Result<UpstreamURL> parseUpstreamURL(std::string_view text);

// The upstream base URL for a route word and agent; none and no error for an unknown word.
Result<std::optional<UpstreamURL>> aiGatewayProxyBaseURL(std::string_view provider, std::string_view agent);
std::string aiGatewayProxyAPIKey(std::string_view provider, std::string_view agent);
std::optional<providerConfig> aiGatewayActiveProvider(std::string_view agent);
std::string applyGatewayModelMapping(std::string_view agent, std::string body);
void stripOpenAIFingerprintHeaders(Headers& h);

void handleAIGatewayProxy(ResponseWriter& w, Request& r);

class aiGatewayAuditSession;
// A reverse proxy to base URL + rest path for other routes: the provider word picks the
// credential rule, the agent's provider gives the key; the adapter marker headers of the
// request select the reply conversion. Without a session nothing is recorded; an upstream that
// never answers gives 502 "ai_gateway_proxy_upstream_error" either way.
Handler newAIGatewayReverseProxy(UpstreamURL base, std::string restPath, std::string provider, std::string agentID,
                                 std::shared_ptr<aiGatewayAuditSession> session);

// Request bodies the route takes (long contexts and images make them large).
inline constexpr size_t kAIGatewayBodyLimit = 64u << 20;

void registerRelayRoutes(Router& router);

}  // namespace zanu
