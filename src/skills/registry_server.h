#pragma once
// The skill registry's HTTP interface, version 1: read routes under "/v1/", an open health
// route and two administrator routes, every JSON reply in one envelope, CORS on every reply
// and bearer tokens compared in constant time. Served standalone ("skill registry serve")
// and mounted inside the server.
#include <functional>
#include <memory>
#include <string>

#include "net/http.h"
#include "skills/registry_store.h"

namespace zanu::skillcmd {

// Bodies of the publish route may carry a whole package in Base64.
inline constexpr size_t kRegistryPublishBodyLimit = 256u << 20;

struct RegServer {
  RegStore store;
  std::string readToken;
  std::string adminToken;
  std::string publicURL;   // trailing "/" removed
  std::string pathPrefix;  // "/registry" when mounted; trailing "/" removed
  std::function<std::string()> nowFn;
};

std::shared_ptr<RegServer> newRegServer(RegStore store, std::string readToken, std::string adminToken,
                                        std::string publicURL);
// The handler: the route table behind the middleware. Safe to call from many tasks.
Handler regHandler(std::shared_ptr<const RegServer> s);

std::string bearerToken(const Request& r);
bool tokenEqual(std::string_view a, std::string_view b);
// Empty when the manifest may be stored, else why not.
std::string validateRegManifest(const Manifest& m);
std::string nowRFC3339();
int64_t atoiDefault(std::string_view s, int64_t def);
bool matchesFilters(const Manifest& m, const std::string& query, const std::string& category,
                    const std::string& agent);
Json skillSummaryJSON(const Manifest& m);

}  // namespace zanu::skillcmd
