#include "gateway/startup_model.h"

#include "base/json.h"
#include "base/strings.h"
#include "gateway/runtime_ai.h"

namespace zanu {

namespace {

struct ResolverRow {
  std::string_view routeProtocol;
  std::string_view agentTypeKey;
  std::string runtimeAIConfig::*field;
  std::string_view lastDefault;
};

constexpr ResolverRow kCodex{"openai", "codex", &runtimeAIConfig::CodexModel, "gpt-5.4"};
constexpr ResolverRow kGemini{"gemini", "gemini", &runtimeAIConfig::GeminiModel, "gemini-2.5-pro"};
constexpr ResolverRow kOpencode{"openai", "opencode", &runtimeAIConfig::OpencodeModel, ""};
constexpr ResolverRow kClaude{"anthropic", "claude", &runtimeAIConfig::ClaudeModel, "claude-opus-4-7"};

std::string resolveStartupModel(const ResolverRow& row, std::string_view explicitModel,
                                std::string_view session, const runtimeAIConfig& legacy) {
  if (std::string m = trimSpace(explicitModel); !m.empty()) return m;
  if (!isBlank(session)) {
    ResolvedRuntimeAI r = resolveRuntimeAIConfigForAgent(row.routeProtocol, session);
    if (!r.err && r.override_ && !isBlank(r.override_->provider_name)) {
      if (auto p = loadProviderByKey(r.override_->provider_name)) {
        if (std::string m = trimSpace(providerDefaultModelForAgentType(p, row.agentTypeKey)); !m.empty())
          return m;
      }
    }
  }
  if (auto p = loadProviderForAgentType(row.agentTypeKey)) {
    if (std::string m = trimSpace(providerDefaultModelForAgentType(p, row.agentTypeKey)); !m.empty())
      return m;
  }
  if (std::string m = trimSpace(legacy.*row.field); !m.empty()) return m;
  return std::string(row.lastDefault);
}

std::optional<providerConfig> activeProvider(std::string_view session, std::string_view agentType) {
  if (!isBlank(session)) {
    auto ov = loadPaneRuntimeAIOverride(session);
    if (ov && *ov && !isBlank((*ov)->provider_name)) {
      if (auto p = loadProviderByKey((*ov)->provider_name)) return p;
    }
  }
  return loadProviderForAgentType(agentType);
}

std::vector<std::string> modelList(const std::optional<providerConfig>& provider,
                                   std::string_view startupModel) {
  std::vector<std::string> out;
  auto add = [&](std::string_view name) {
    std::string m = trimSpace(name);
    if (m.empty() || std::find(out.begin(), out.end(), m) != out.end()) return;
    out.push_back(std::move(m));
  };
  add(startupModel);
  if (provider) {
    for (const auto& m : provider->Models) add(m);
  }
  return out;
}

}  // namespace

std::string resolveCodexStartupModel(std::string_view explicitModel, std::string_view session,
                                     const runtimeAIConfig& legacy) {
  return resolveStartupModel(kCodex, explicitModel, session, legacy);
}
std::string resolveGeminiStartupModel(std::string_view explicitModel, std::string_view session,
                                      const runtimeAIConfig& legacy) {
  return resolveStartupModel(kGemini, explicitModel, session, legacy);
}
std::string resolveOpencodeStartupModel(std::string_view explicitModel, std::string_view session,
                                        const runtimeAIConfig& legacy) {
  return resolveStartupModel(kOpencode, explicitModel, session, legacy);
}
std::string resolveClaudeStartupModel(std::string_view explicitModel, std::string_view session,
                                      const runtimeAIConfig& legacy) {
  return resolveStartupModel(kClaude, explicitModel, session, legacy);
}

std::optional<providerConfig> codexActiveProvider(std::string_view session) {
  return activeProvider(session, "codex");
}
std::optional<providerConfig> opencodeActiveProvider(std::string_view session) {
  return activeProvider(session, "opencode");
}

std::string opencodeActiveProtocol(std::string_view session) {
  auto p = opencodeActiveProvider(session);
  if (!p) return "openai";
  std::string proto = normalizeAIGatewayProvider(p->Protocol);
  return proto == "anthropic" ? proto : std::string("openai");
}

std::vector<std::string> codexCatalogModels(std::string_view session, std::string_view startupModel) {
  return modelList(codexActiveProvider(session), startupModel);
}
std::vector<std::string> opencodeActiveProviderModels(std::string_view session,
                                                      std::string_view startupModel) {
  return modelList(opencodeActiveProvider(session), startupModel);
}

std::string buildOpencodeModelsBlock(const std::vector<std::string>& models) {
  std::string out = "{";
  for (size_t i = 0; i < models.size(); ++i) {
    if (i) out += ",";
    out += toJSON(Json(models[i])) + ":{}";
  }
  return out + "}";
}

}  // namespace zanu
