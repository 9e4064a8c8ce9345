#include "gateway/runtime_ai.h"

#include "base/strings.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "core/pane_row.h"
#include "net/frame.h"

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
  if (!parsed || !parsed->is_object()) return fail("config must be valid JSON object");
  return std::move(*parsed);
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
  return toJSON(cfg);
}


namespace {

// Whether a provider key names a providers item or a non-empty legacy "ai" entry.
bool providerNameKnown(std::string_view name) {
  return loadRuntimeAIConfigForProvider(name).has_value();
}

}  // namespace

std::string loadPaneAgentType(std::string_view pane) { return storedPaneAgentType(pane); }

Result<std::optional<runtimeAIOverride>> loadPaneRuntimeAIOverride(std::string_view pane) {
  using Opt = std::optional<runtimeAIOverride>;
  if (db() == nullptr) return Opt();
  std::string target = normPaneID(trimSpace(pane));
  auto row = loadPaneRow(target);
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("no agent_config row for " + target);
  const std::string& config = (*row)->config;
  if (isBlank(config)) return Opt();
  auto parsed = parseJSON(config);
  if (!parsed || !parsed->is_object()) return Opt();
  const Json* ra = getMember(*parsed, "runtime_ai");
  if (ra == nullptr || !ra->is_object()) return Opt();
  std::string name = trimSpace(getString(*ra, "provider_name"));
  if (name.empty() || !providerNameKnown(name)) return Opt();
  return Opt(runtimeAIOverride{name});
}

ResolvedRuntimeAI resolveRuntimeAIConfigForAgent(std::string_view dialect, std::string_view agent) {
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

std::string resolveCodexStartupModel(std::string_view explicitModel, std::string_view session,
                                     const runtimeAIConfig& legacy) {
  if (std::string m = trimSpace(explicitModel); !m.empty()) return m;
  if (!isBlank(session)) {
    ResolvedRuntimeAI r = resolveRuntimeAIConfigForAgent("openai", session);
    if (!r.err && r.override_ && !isBlank(r.override_->provider_name)) {
      if (auto p = loadProviderByKey(r.override_->provider_name)) {
        if (std::string m = providerDefaultModelForAgentType(p, "codex"); !m.empty()) return m;
      }
    }
  }
  if (auto p = loadProviderForAgentType("codex")) {
    if (std::string m = providerDefaultModelForAgentType(p, "codex"); !m.empty()) return m;
  }
  if (std::string m = trimSpace(legacy.CodexModel); !m.empty()) return m;
  return "gpt-5.4";
}

}  // namespace zanu
