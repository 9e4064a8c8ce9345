#include "gateway/runtime_ai.h"

#include <map>
#include <utility>

#include "base/strings.h"
#include "gateway/pane_facts.h"

namespace zanu {

Json runtimeAIOverrideToMap(const std::optional<runtimeAIOverride>& override_) {
  if (!override_) return nullptr;
  std::string name = trimSpace(override_->provider_name);
  if (name.empty()) return nullptr;
  return Json{{"provider_name", name}};
}

Result<Json> parsePaneConfigObject(std::string_view configText) {
  if (isBlank(configText)) return Json::object();
  auto parsed = parseJSON(configText);
  if (parsed && parsed->is_null()) return Json::object();
  if (!parsed || !parsed->is_object()) return fail("config must be valid JSON object");
  return std::move(*parsed);
}

Result<std::optional<runtimeAIOverride>> runtimeAIOverrideFromAny(const Json* value) {
  using Opt = std::optional<runtimeAIOverride>;
  if (value == nullptr || value->is_null()) return Opt();
  if (!value->is_object()) return fail("runtime_ai must be an object or null");
  // The name in text form: numbers and booleans count as their text.
  std::string name = cfgStringValue(*value, "provider_name");
  if (name.empty()) return Opt();
  if (!loadRuntimeAIConfigForProvider(name)) return fail(std::string(kRuntimeAIProviderNotFound));
  return Opt(runtimeAIOverride{name});
}

Result<std::string> normalizePaneConfigJSON(std::string_view configText,
                                            const PaneProxyNormalizer& normalizeProxy) {
  auto parsed = parsePaneConfigObject(configText);
  if (!parsed) return std::unexpected(parsed.error());
  Json cfg = std::move(*parsed);
  if (const Json* ra = getMember(cfg, "runtime_ai")) {
    auto ov = runtimeAIOverrideFromAny(ra);
    if (!ov) return std::unexpected(ov.error());
    if (*ov) {
      cfg["runtime_ai"] = runtimeAIOverrideToMap(*ov);
    } else {
      cfg.erase("runtime_ai");
    }
  }
  if (const Json* proxy = getMember(cfg, "proxy")) {
    auto normalized = normalizeProxy ? normalizeProxy(*proxy) : Result<Json>(*proxy);
    if (!normalized) return std::unexpected(normalized.error());
    if (normalized->is_null()) {
      cfg.erase("proxy");
    } else {
      cfg["proxy"] = std::move(*normalized);
    }
  }
  if (cfg.empty()) return std::string("{}");
  return toJSON(sortedKeys(cfg));
}

std::optional<runtimeAIOverride> extractRuntimeAIFromConfigJSON(std::string_view configText) {
  auto parsed = parsePaneConfigObject(configText);
  if (!parsed) return std::nullopt;
  auto ov = runtimeAIOverrideFromAny(getMember(*parsed, "runtime_ai"));
  return ov ? *ov : std::nullopt;
}

Result<std::string> mergeRuntimeAIIntoConfigJSON(std::string_view configText,
                                                 const std::optional<runtimeAIOverride>& override_) {
  auto parsed = parsePaneConfigObject(configText);
  if (!parsed) return std::unexpected(parsed.error());
  Json cfg = std::move(*parsed);
  Json m = runtimeAIOverrideToMap(override_);
  if (m.is_null()) {
    cfg.erase("runtime_ai");
  } else {
    cfg["runtime_ai"] = std::move(m);
  }
  if (cfg.empty()) return std::string("{}");
  return toJSON(sortedKeys(cfg));
}


std::string loadPaneAgentType(std::string_view pane) { return paneRowAgentType(pane); }

std::string loadPaneDefaultModel(std::string_view pane) { return paneRowDefaultModel(pane); }

Result<std::optional<runtimeAIOverride>> loadPaneRuntimeAIOverride(std::string_view pane) {
  using Opt = std::optional<runtimeAIOverride>;
  auto config = paneRowConfigText(pane);
  if (!config) return std::unexpected(config.error());
  if (!*config || isBlank(**config)) return Opt();
  return extractRuntimeAIFromConfigJSON(**config);
}

std::string normalizeThinkingMode(std::string_view word) {
  std::string w = toLowerASCII(trimSpace(word));
  if (w == "1" || w == "on" || w == "yes" || w == "true" || w == "enable" || w == "enabled") {
    return "enabled";
  }
  if (w == "0" || w == "no" || w == "off" || w == "false" || w == "disable" || w == "disabled") {
    return "disabled";
  }
  if (w == "raw" || w == "asis" || w == "as-is" || w == "pass" || w == "passthrough") {
    return "passthrough";
  }
  return "";
}

std::string paneThinkingMode(std::string_view pane) {
  auto config = paneRowConfigText(pane);
  if (!config || !*config) return "";
  auto parsed = parsePaneConfigObject(**config);
  if (!parsed) return "";
  const Json* t = getMember(*parsed, "thinking");
  if (t == nullptr || !t->is_string()) return "";
  return normalizeThinkingMode(t->get<std::string>());
}

Json runtimeAIDefaultSummary::toJson() const {
  Json j = Json::object();
  if (!provider_name.empty()) j["provider_name"] = provider_name;
  if (!provider_label.empty()) j["provider_label"] = provider_label;
  if (!model.empty()) j["model"] = model;
  return j;
}

std::optional<runtimeAIDefaultSummary> runtimeAIDefaultSummaryForAgentType(std::string_view agentType) {
  auto p = loadProviderForAgentType(agentType);
  if (!p) return std::nullopt;
  runtimeAIDefaultSummary s;
  s.provider_name = trimSpace(p->Key);
  s.provider_label = trimSpace(p->Name);
  if (s.provider_label.empty()) s.provider_label = s.provider_name;
  s.model = providerDefaultModelForAgentType(p, agentType);
  return s;
}

namespace {

ResolvedRuntimeAI resolveAfresh(std::string_view dialect, std::string_view agent);

}  // namespace

// Resolutions made under the thread's outermost RuntimeAIReadScope, by dialect and agent.
struct ResolvedRuntimeAIMemo : std::map<std::pair<std::string, std::string>, ResolvedRuntimeAI, std::less<>> {};

RuntimeAIReadScope::RuntimeAIReadScope() = default;
RuntimeAIReadScope::~RuntimeAIReadScope() = default;

ResolvedRuntimeAI resolveRuntimeAIConfigForAgent(std::string_view dialect, std::string_view agent) {
  ResolvedRuntimeAIMemo* memo = ThreadMemoScope<ResolvedRuntimeAIMemo>::current();
  if (memo == nullptr) return resolveAfresh(dialect, agent);
  std::pair<std::string, std::string> key{dialect, agent};
  if (auto it = memo->find(key); it != memo->end()) return it->second;
  ResolvedRuntimeAI out = resolveAfresh(dialect, agent);
  memo->emplace(std::move(key), out);
  return out;
}

namespace {

ResolvedRuntimeAI resolveAfresh(std::string_view dialect, std::string_view agent) {
  ResolvedRuntimeAI out;
  std::optional<runtimeAIConfig> base;
  if (std::string type = loadPaneAgentType(agent); !type.empty()) {
    base = loadRuntimeAIConfigForProvider(loadDefaultProviderKeyForAgentType(type));
  }
  out.config = base ? *base : loadRuntimeAIConfig();

  auto ov = loadPaneRuntimeAIOverride(agent);
  if (!ov) {
    out.err = ov.error();
    return out;
  }
  out.override_ = *ov;
  if (!out.override_ || isBlank(out.override_->provider_name)) return out;

  const std::string& name = out.override_->provider_name;
  auto chosen = loadRuntimeAIConfigForProvider(name);
  if (!chosen) {
    out.err = Error(std::string(kRuntimeAIProviderNotFound));
    return out;
  }
  if (auto item = loadProviderByKey(name)) {
    std::string proto = normalizeAIGatewayProvider(item->Protocol);
    std::string route = normalizeAIGatewayProvider(dialect);
    bool openaiOnAnthropic = proto == "openai" && route == "anthropic";
    if (!proto.empty() && !route.empty() && proto != route && !openaiOnAnthropic) {
      out.err = Error(std::string(kRuntimeAIProtocolMismatch));
      return out;
    }
  }
  out.config = *chosen;
  return out;
}

}  // namespace

}  // namespace zanu
