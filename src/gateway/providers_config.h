#pragma once
// Readers of the providers configuration ("providers" and the legacy "ai" section of
// global.json). Every call sees the file as it is now: the read comes through the config
// reader's cache, and the "providers" section is parsed again only when that read changes.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/json.h"

namespace zanu {

struct providerConfig {
  std::string Name, Key, URL, APIKey, Protocol, DefaultModel;
  std::map<std::string, std::string> DefaultModels;  // agent type -> model
  std::map<std::string, std::string> ModelMapping;
  std::vector<std::string> Models;

  // The upstream model for a requested one: an exact entry, else the longest "prefix*" entry
  // ("*" alone matches all), else the "" entry, else the model itself; empty values never apply.
  std::string applyModelMapping(std::string_view model) const;
};

struct providersConfig {
  std::map<std::string, std::string> Default;  // agent type -> provider key
  std::vector<providerConfig> Items;
};

struct runtimeAIConfig {
  std::string Provider, APIKey, APIURL, AnthropicURL, GeminiURL;
  std::string OpencodeModel, ClaudeModel, CodexModel, GeminiModel, OpenclawModel, HermesModel;
};

// A scalar setting as text: strings trimmed, booleans "true"/"false", numbers in plain
// decimal form; anything else (missing, null, object, array) "".
std::string cfgStringValue(const Json& obj, std::string_view key);

// The "providers" section; none when absent, not an object, empty or without items.
std::optional<providersConfig> loadProvidersConfig();
std::optional<providersConfig> providersConfigFrom(const Json& globalCfg);

std::optional<providerConfig> loadProviderByKey(std::string_view key);
std::string loadDefaultProviderKeyForAgentType(std::string_view agentType);
std::optional<providerConfig> loadProviderForAgentType(std::string_view agentType);

// One provider choice offered for an agent type.
struct runtimeAIProviderOption {
  std::string key, label, protocol;
  std::vector<std::string> models;
  Json toJson() const;  // "models" left out when empty
};
// Items whose protocol suits the agent type, in file order; without items the legacy names.
std::vector<runtimeAIProviderOption> runtimeAIProviderOptionsForAgentType(std::string_view agentType);
// The member names of "ai"."provider", trimmed, blanks dropped, sorted.
std::vector<std::string> runtimeAIProviderNames();

std::string runtimeAIExpectedProtocolForAgentType(std::string_view agentType);
std::string providerDefaultModelForAgentType(const std::optional<providerConfig>& p,
                                             std::string_view agentType);
std::string normalizeAIGatewayProvider(std::string_view word);
std::string normalizeClaudeModel(std::string_view model);
std::string normalizeHermesModel(std::string_view model);

// Built-in provider settings for a name ("tellux" in any case, else zanuAi).
runtimeAIConfig defaultRuntimeAIConfig(std::string_view name, const Json& globalCfg);
// A providers item or legacy "ai" entry by name; none when blank or found nowhere.
std::optional<runtimeAIConfig> loadRuntimeAIConfigForProvider(std::string_view name);
// The legacy current provider; always filled.
runtimeAIConfig loadRuntimeAIConfig();

// Outside addresses of the built-in providers (overridable for mirrors and tests).
std::string defaultTelluxEndpoint();  // $ZANU_TELLUX_ENDPOINT
std::string defaultZanuAiEndpoint();  // $ZANU_ZANUAI_ENDPOINT

}  // namespace zanu
