#pragma once
// The provider connection test: one small request straight to a provider's upstream (never
// through the gateway), with the provider's own key, and what came of it.
#include <chrono>
#include <cstdint>
#include <string>
#include "base/json.h"
#include "net/http.h"

namespace zanu {

struct providerTestResult {
  bool OK = false;
  int Status = 0;           // "status", left out when 0
  int64_t DurationMS = 0;
  std::string Endpoint;     // left out when empty
  std::string Detail;       // left out when empty
  std::string Model;        // left out when empty
  Json toJson() const;
};

inline constexpr std::chrono::milliseconds kProviderTestTimeout{15000};
inline constexpr size_t kProviderTestBodyBytes = 4096;
inline constexpr size_t kProviderTestDetailBytes = 600;
inline constexpr std::string_view kProviderTestFallbackModel = "claude-opus-4-7";

// Tests the provider described by a JSON object ("url", "protocol", "apiKey", "defaultModel");
// a non-blank modelOverride names the model of the Anthropic-style test.
providerTestResult runProviderTest(const Json& provider, const std::string& modelOverride,
                                   std::chrono::milliseconds timeout = kProviderTestTimeout);

// POST "/api/providers/test": a stored provider by "key", else the draft in the body.
void handleProviderTest(ResponseWriter& w, Request& r);

}  // namespace zanu
