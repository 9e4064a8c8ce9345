#pragma once
// What the recorder keeps of a request's credentials: nothing. Header copies carry "***" for
// every credential header, and recorded URLs carry "***" for credential query parameters.
#include <string>
#include <string_view>
#include "gateway/history_records.h"
#include "net/http.h"

namespace zanu {

// Authorization, X-Api-Key, Api-Key and X-Goog-Api-Key (any case).
bool aiGatewayIsCredentialHeader(std::string_view name);
// A copy of the headers with each credential value replaced by "***".
aiGatewayHeaderMap aiGatewayMaskedHeaders(const Headers& headers);
// The URL with the values of the query parameters key, api_key and access_token replaced by
// "***"; everything else as it was.
std::string aiGatewayMaskURLSecrets(std::string_view url);

}  // namespace zanu
