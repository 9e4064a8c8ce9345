#pragma once
// The model an agent program starts with on this system's gateway, and the models it may offer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "gateway/providers_config.h"

namespace zanu {

// Each resolver: the explicit model (trimmed), else the default of the pane's own provider
// when it is valid for the agent's route, else of the provider configured for the agent type,
// else the legacy settings' field, else the last default ("gpt-5.4", "gemini-2.5-pro", "" and
// "claude-opus-4-7").
std::string resolveCodexStartupModel(std::string_view explicitModel, std::string_view session,
                                     const runtimeAIConfig& legacy);
std::string resolveGeminiStartupModel(std::string_view explicitModel, std::string_view session,
                                      const runtimeAIConfig& legacy);
std::string resolveOpencodeStartupModel(std::string_view explicitModel, std::string_view session,
                                        const runtimeAIConfig& legacy);
std::string resolveClaudeStartupModel(std::string_view explicitModel, std::string_view session,
                                      const runtimeAIConfig& legacy);

// The provider Codex or OpenCode talks to: the pane's override (any protocol), else the agent
// type's default provider.
std::optional<providerConfig> codexActiveProvider(std::string_view session);
std::optional<providerConfig> opencodeActiveProvider(std::string_view session);
// "anthropic" when OpenCode's provider speaks it, else "openai".
std::string opencodeActiveProtocol(std::string_view session);

// The start-up model first, then the active provider's models; blanks and repeats dropped.
std::vector<std::string> codexCatalogModels(std::string_view session, std::string_view startupModel);
std::vector<std::string> opencodeActiveProviderModels(std::string_view session,
                                                      std::string_view startupModel);

// {"a":{},"b":{}} for the names; "{}" for none.
std::string buildOpencodeModelsBlock(const std::vector<std::string>& models);

}  // namespace zanu
