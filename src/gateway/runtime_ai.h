#pragma once
// A pane's own model provider choice, kept under "runtime_ai" in its `config` JSON text.
#include <optional>
#include <string>
#include <string_view>
#include "base/error.h"
#include "base/json.h"
#include "gateway/providers_config.h"

namespace zanu {

struct runtimeAIOverride {
  std::string provider_name;
};

// A pane's config text as a JSON object: blank reads as {}, anything else that is not an
// object fails with "config must be valid JSON object".
Result<Json> parsePaneConfigObject(std::string_view configText);

// The config text with "runtime_ai" set to {"provider_name"} when the override names a
// provider, otherwise removed; "{}" when no key is left. A config that is not a JSON object
// fails with "config must be valid JSON object".
Result<std::string> mergeRuntimeAIIntoConfigJSON(std::string_view configText,
                                                 const std::optional<runtimeAIOverride>& override_);

// {"provider_name"} or null when there is no override or its name is blank.
Json runtimeAIOverrideToMap(const std::optional<runtimeAIOverride>& override_);

// The stored `agent_type` of the pane, trimmed and not canonicalised; "" without a row.
std::string loadPaneAgentType(std::string_view pane);

// The override stored in the pane's `config`: an error when the pane has no row; none for a
// blank or invalid config, a blank name or a name that no provider carries.
Result<std::optional<runtimeAIOverride>> loadPaneRuntimeAIOverride(std::string_view pane);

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

// The model a "codex" pane starts with: the explicit model, else the default of the pane's
// own provider, else of the provider configured for "codex", else the legacy settings'
// CodexModel, else "gpt-5.4".
std::string resolveCodexStartupModel(std::string_view explicitModel, std::string_view session,
                                     const runtimeAIConfig& legacy);

}  // namespace zanu
