#pragma once
// The body of the provider-shaped 429 reply the interception proxy sends for a blocked request.
#include <string>

namespace zanu {

// Compact JSON by provider word ("openai", "anthropic", any other); an empty rule reads
// "(unspecified)" and an empty reason "preventive policy hit".
std::string blockReplyBody(const std::string& provider, const std::string& rule, const std::string& reason);

}  // namespace zanu
