#pragma once
// The providers routes: list, create, read, update and delete the items of global.json's
// "providers" section, set the per-agent-type defaults, and (provider_test.h) try a provider.
// Every change is one read-modify-write of the whole file under globalJSONMu; items stay
// generic JSON objects, so keys these routes do not name survive every edit.
#include <string>
#include <string_view>
#include <vector>
#include "base/error.h"
#include "base/json.h"
#include "net/http.h"
#include "net/router.h"

namespace zanu {

inline constexpr std::string_view kProviderKeyPattern = "^[A-Za-z0-9][A-Za-z0-9_.-]*$";
// The agent types the browser offers a default for, in display order.
const std::vector<std::string>& providerAgentTypeSlots();

bool providerKeyValid(std::string_view key);
// "defaultAnthropic" and "defaultOpenAi", in any letter case.
bool providerKeyProtected(std::string_view key);

// The item to store from a request body laid over the stored item (nullptr when creating).
// A JSON null body fails with "provider body required"; every failure is a bad request.
Result<Json> sanitizeProviderDraft(const Json& body, const Json* stored);
// A copy of an item with its "apiKey" masked.
Json maskProviderItem(const Json& item);
// The list reply for a parsed global.json.
Json providersPayload(const Json& cfg);
// The short ids of the panes whose own provider choice names the key (any letter case), in
// the store's order; none for a blank key, without a database or when the read fails.
std::vector<std::string> panesReferencingProvider(std::string_view key);

void handleProviders(ResponseWriter& w, Request& r);
void handleProvidersSub(ResponseWriter& w, Request& r);
void handleProviderByKey(ResponseWriter& w, Request& r, const std::string& key);
void handleProviderDefaults(ResponseWriter& w, Request& r);

// "/api/providers" and "/api/providers/".
void registerGatewayRoutes(Router& router);

}  // namespace zanu
