#pragma once
// A pane's own model provider choice, kept under "runtime_ai" in its `config` JSON text.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include "base/error.h"
#include "base/json.h"
#include "core/global_config.h"
#include "core/pane_row.h"
#include "gateway/providers_config.h"

namespace zanu {

struct runtimeAIOverride {
  std::string provider_name;
};

// A pane's config text as a JSON object: blank text and null read as {}, anything else that is
// not an object fails with "config must be valid JSON object".
Result<Json> parsePaneConfigObject(std::string_view configText);

// A "runtime_ai" value: none for absent (nullptr) or null; "runtime_ai must be an object or
// null" for any other non-object; an object's "provider_name" (text form, trimmed) must name a
// provider ("runtime_ai provider_name not found"); a blank name gives none.
Result<std::optional<runtimeAIOverride>> runtimeAIOverrideFromAny(const Json* value);

// The "proxy" value of a config as it should be stored (null removes the key), or its error.
// The pane routes pass the converter of the proxy settings' owner.
using PaneProxyNormalizer = std::function<Result<Json>(const Json& value)>;

// A client's whole config text validated and canonicalised: "runtime_ai" reduced to its
// trimmed provider name (or removed), "proxy" through the given normalizer, every other key as
// sent; "{}" for no keys, else compact JSON with sorted keys.
Result<std::string> normalizePaneConfigJSON(std::string_view configText,
                                            const PaneProxyNormalizer& normalizeProxy);

// The override in a config text; none when the text does not parse, the key is absent, null
// or invalid, or names no provider.
std::optional<runtimeAIOverride> extractRuntimeAIFromConfigJSON(std::string_view configText);

// The config text with "runtime_ai" set to {"provider_name"} when the override names a
// provider, otherwise removed; "{}" when no key is left. A config that is not a JSON object
// fails with "config must be valid JSON object".
Result<std::string> mergeRuntimeAIIntoConfigJSON(std::string_view configText,
                                                 const std::optional<runtimeAIOverride>& override_);

// {"provider_name"} or null when there is no override or its name is blank.
Json runtimeAIOverrideToMap(const std::optional<runtimeAIOverride>& override_);

// The stored `agent_type` of the pane, trimmed and not canonicalised; "" without a row.
std::string loadPaneAgentType(std::string_view pane);

// The pane's `default_model`, trimmed; "" without a row or value.
std::string loadPaneDefaultModel(std::string_view pane);

// The override stored in the pane's `config`: none without a database, a row, a valid
// "runtime_ai" or a known provider; only a failed read is an error.
Result<std::optional<runtimeAIOverride>> loadPaneRuntimeAIOverride(std::string_view pane);

// "enabled", "disabled", "passthrough", or "" for any other word.
std::string normalizeThinkingMode(std::string_view word);
// The pane's "thinking" setting normalised; "" when it has none.
std::string paneThinkingMode(std::string_view pane);

// An agent type's default provider as the pane routes show it.
struct runtimeAIDefaultSummary {
  std::string provider_name, provider_label, model;
  Json toJson() const;  // empty members left out
};
// None when the agent type has no default provider that exists.
std::optional<runtimeAIDefaultSummary> runtimeAIDefaultSummaryForAgentType(std::string_view agentType);

// The two refusals of a pane override, compared by callers.
inline constexpr std::string_view kRuntimeAIProviderNotFound = "runtime_ai provider_name not found";
inline constexpr std::string_view kRuntimeAIProtocolMismatch = "runtime_ai provider_protocol mismatch";

struct ResolvedRuntimeAI {
  runtimeAIConfig config;                      // always filled (the base settings on error)
  std::optional<runtimeAIOverride> override_;  // the pane's override, when it has one
  std::optional<Error> err;
};
// The settings of the provider serving an agent's pane on a route dialect ("openai",
// "anthropic", "gemini"): the agent type's default provider, else the legacy current one,
// replaced by the pane's own override when that is valid for the dialect.
ResolvedRuntimeAI resolveRuntimeAIConfigForAgent(std::string_view dialect, std::string_view agent);

// While one lives, resolveRuntimeAIConfigForAgent on this thread resolves each agent and dialect
// once, and global.json and the pane rows are read once: every step of one request sees the
// same settings, and the next request reads them again. Scopes nest; the outermost one owns the
// memo.
struct ResolvedRuntimeAIMemo;
class RuntimeAIReadScope {
 public:
  RuntimeAIReadScope();
  ~RuntimeAIReadScope();

 private:
  GlobalJSONReadScope config_;
  PaneRowReadScope rows_;
  ThreadMemoScope<ResolvedRuntimeAIMemo> memo_;
};

}  // namespace zanu
