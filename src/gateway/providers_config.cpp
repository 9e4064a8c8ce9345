#include "gateway/providers_config.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/outside_addresses.h"
#include "base/strings.h"
#include "core/agent_types.h"
#include "core/global_config.h"
#include "core/state_paths.h"
#include "gateway/pane_facts.h"

namespace zanu {

namespace {

// global.json as read now, shared rather than copied. A damaged file reads as {} here: the
// providers readers never fail.
struct GlobalConfigRead {
  std::shared_ptr<const Result<Json>> read = readGlobalJSONConfigShared(statePaths().globalJSONPath);
  const Json& json() const {
    static const Json* empty = new Json(Json::object());
    return *read ? **read : *empty;
  }
};

std::vector<std::string> legacyProviderNames(const Json& cfg) {
  std::vector<std::string> names;
  const Json* ai = getMember(cfg, "ai");
  const Json* providers = ai ? getMember(*ai, "provider") : nullptr;
  if (providers == nullptr || !providers->is_object()) return names;
  for (auto it = providers->begin(); it != providers->end(); ++it) {
    if (std::string n = trimSpace(it.key()); !n.empty()) names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string numberText(const Json& v) {
  if (v.is_number_integer()) return v.is_number_unsigned() ? std::to_string(v.get<uint64_t>())
                                                           : std::to_string(v.get<int64_t>());
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::map<std::string, std::string> stringMembers(const Json* obj) {
  std::map<std::string, std::string> out;
  if (obj == nullptr || !obj->is_object()) return out;
  for (auto it = obj->begin(); it != obj->end(); ++it) {
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

providerConfig providerFrom(const Json& item) {
  providerConfig p;
  p.Name = cfgStringValue(item, "name");
  p.Key = cfgStringValue(item, "key");
  p.URL = cfgStringValue(item, "url");
  p.APIKey = cfgStringValue(item, "apiKey");
  p.Protocol = cfgStringValue(item, "protocol");
  p.DefaultModel = cfgStringValue(item, "defaultModel");
  for (auto& [k, v] : stringMembers(getMember(item, "defaultModels"))) {
    std::string name = toLowerASCII(trimSpace(k));
    if (!name.empty()) p.DefaultModels[name] = trimSpace(v);
  }
  p.ModelMapping = stringMembers(getMember(item, "modelMapping"));
  if (const Json* models = getMember(item, "models"); models && models->is_array()) {
    for (const auto& m : *models) {
      if (m.is_string()) p.Models.push_back(m.get<std::string>());
    }
  }
  return p;
}

std::optional<providerConfig> providerByKey(const std::optional<providersConfig>& pc,
                                            std::string_view key) {
  if (!pc) return std::nullopt;
  std::string k = trimSpace(key);
  for (const auto& item : pc->Items) {
    if (item.Key == k) return item;
  }
  return std::nullopt;
}

std::string defaultKeyFor(const std::optional<providersConfig>& pc, std::string_view agentType) {
  if (!pc) return "";
  std::string word = toLowerASCII(trimSpace(agentType));
  if (word == "dispatcher") word = "zanu";
  if (word == "zanu") {
    auto it = pc->Default.find("zanu");
    if (it != pc->Default.end() && !isBlank(it->second)) return it->second;
    word = "claude";
  }
  auto it = pc->Default.find(word);
  return it == pc->Default.end() ? std::string() : it->second;
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::optional<runtimeAIConfig> runtimeAIFor(const Json& cfg, const std::optional<providersConfig>& pc,
                                            std::string_view name) {
  std::string n = trimSpace(name);
  if (n.empty()) return std::nullopt;
  if (auto item = providerByKey(pc, n)) {
    runtimeAIConfig r;
    r.Provider = item->Key;
    r.APIKey = item->APIKey;
    r.OpencodeModel = providerDefaultModelForAgentType(item, "opencode");
    r.ClaudeModel = providerDefaultModelForAgentType(item, "claude");
    r.CodexModel = providerDefaultModelForAgentType(item, "codex");
    r.GeminiModel = providerDefaultModelForAgentType(item, "gemini");
    r.OpenclawModel = providerDefaultModelForAgentType(item, "openclaw");
    r.HermesModel = providerDefaultModelForAgentType(item, "hermes");
    std::string u = trimTrailingSlashes(item->URL);
    if (item->Protocol == "gemini" || item->Protocol == "google") {
      r.GeminiURL = u;
    } else if (item->Protocol == "anthropic") {
      r.AnthropicURL = u;
      r.APIURL = u + "/v1";
    } else {
      bool v1 = u.ends_with("/v1");
      r.APIURL = v1 ? u : u + "/v1";
      r.AnthropicURL = v1 ? u.substr(0, u.size() - 3) : u;
    }
    if (r.OpencodeModel.empty()) r.OpencodeModel = "gpt-5.4";
    if (r.ClaudeModel.empty()) r.ClaudeModel = "claude-opus-4-7";
    r.ClaudeModel = normalizeClaudeModel(r.ClaudeModel);
    if (r.CodexModel.empty()) r.CodexModel = "gpt-5.4";
    if (r.OpenclawModel.empty()) r.OpenclawModel = "gpt-5.5";
    r.HermesModel = normalizeHermesModel(r.HermesModel);
    return r;
  }
  const Json* ai = getMember(cfg, "ai");
  const Json* providers = ai ? getMember(*ai, "provider") : nullptr;
  const Json* entry = providers ? getMember(*providers, n) : nullptr;
  if (entry == nullptr || !entry->is_object() || entry->empty()) return std::nullopt;
  runtimeAIConfig r = defaultRuntimeAIConfig(n, cfg);
  auto set = [&](const char* key, std::string& field) {
    std::string v = cfgStringValue(*entry, key);
    if (!v.empty()) field = v;
  };
  set("apiKey", r.APIKey);
  set("apiUrl", r.APIURL);
  set("anthropicUrl", r.AnthropicURL);
  set("defaultOpencodeModel", r.OpencodeModel);
  set("defaultClaudeModel", r.ClaudeModel);
  set("codexModel", r.CodexModel);
  set("openclawModel", r.OpenclawModel);
  set("hermesModel", r.HermesModel);
  r.ClaudeModel = normalizeClaudeModel(r.ClaudeModel);
  r.HermesModel = normalizeHermesModel(r.HermesModel);
  return r;
}

}  // namespace

std::string defaultTelluxEndpoint() {
  return outsideAddress(OutsideAddress::TelluxEndpoint);
}

std::string defaultZanuAiEndpoint() {
  return outsideAddress(OutsideAddress::ZanuAIEndpoint);
}

std::string cfgStringValue(const Json& obj, std::string_view key) {
  const Json* v = getMember(obj, key);
  if (v == nullptr) return "";
  if (v->is_string()) return trimSpace(v->get<std::string>());
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return numberText(*v);
  return "";
}

std::optional<providersConfig> providersConfigFrom(const Json& globalCfg) {
  const Json* section = getMember(globalCfg, "providers");
  if (section == nullptr || !section->is_object() || section->empty()) return std::nullopt;
  providersConfig pc;
  pc.Default = stringMembers(getMember(*section, "default"));
  if (const Json* items = getMember(*section, "items"); items && items->is_array()) {
    for (const auto& item : *items) {
      if (item.is_object()) pc.Items.push_back(providerFrom(item));
    }
  }
  if (pc.Items.empty()) return std::nullopt;
  return pc;
}

namespace {

using SharedProviders = std::shared_ptr<const std::optional<providersConfig>>;

// The "providers" section of a read, parsed once: the config reader hands out the same read
// until the file changes, so the section is kept with the read it came from.
SharedProviders providersOf(const GlobalConfigRead& cfg) {
  static std::mutex mu;
  static auto* keptFrom = new std::shared_ptr<const Result<Json>>();  // never destroyed
  static auto* kept = new SharedProviders();
  {
    std::lock_guard lock(mu);
    if (*keptFrom == cfg.read) return *kept;
  }
  auto parsed = std::make_shared<const std::optional<providersConfig>>(providersConfigFrom(cfg.json()));
  std::lock_guard lock(mu);
  *keptFrom = cfg.read;
  *kept = parsed;
  return parsed;
}

}  // namespace

std::optional<providersConfig> loadProvidersConfig() { return *providersOf(GlobalConfigRead{}); }

std::optional<providerConfig> loadProviderByKey(std::string_view key) {
  return providerByKey(*providersOf(GlobalConfigRead{}), key);
}

std::string loadDefaultProviderKeyForAgentType(std::string_view agentType) {
  return defaultKeyFor(*providersOf(GlobalConfigRead{}), agentType);
}

std::optional<providerConfig> loadProviderForAgentType(std::string_view agentType) {
  auto pc = providersOf(GlobalConfigRead{});
  std::string key = defaultKeyFor(*pc, agentType);
  if (key.empty()) return std::nullopt;
  return providerByKey(*pc, key);
}

std::string providerConfig::applyModelMapping(std::string_view model) const {
  if (ModelMapping.empty()) return std::string(model);
  if (auto it = ModelMapping.find(std::string(model)); it != ModelMapping.end() && !it->second.empty()) {
    return it->second;
  }
  const std::string* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [name, value] : ModelMapping) {
    if (value.empty() || name.empty() || name.back() != '*') continue;
    std::string_view prefix(name.data(), name.size() - 1);
    if (!model.starts_with(prefix)) continue;
    if (best == nullptr || prefix.size() > bestLen) {
      best = &value;
      bestLen = prefix.size();
    }
  }
  if (best != nullptr) return *best;
  if (auto it = ModelMapping.find(""); it != ModelMapping.end() && !it->second.empty()) return it->second;
  return std::string(model);
}

Json runtimeAIProviderOption::toJson() const {
  Json j = {{"key", key}, {"label", label}, {"protocol", protocol}};
  if (!models.empty()) j["models"] = models;
  return j;
}

std::vector<runtimeAIProviderOption> runtimeAIProviderOptionsForAgentType(std::string_view agentType) {
  std::vector<runtimeAIProviderOption> out;
  std::string expected = runtimeAIExpectedProtocolForAgentType(agentType);
  GlobalConfigRead read;
  const Json& cfg = read.json();
  if (const auto& pc = *providersOf(read)) {
    for (const auto& item : pc->Items) {
      std::string proto = normalizeAIGatewayProvider(item.Protocol);
      if (!expected.empty() && !proto.empty() && expected != proto) continue;
      std::string key = trimSpace(item.Key);
      if (key.empty()) continue;
      std::string label = trimSpace(item.Name);
      out.push_back({key, label.empty() ? key : label, proto, item.Models});
    }
    return out;
  }
  for (auto& name : legacyProviderNames(cfg)) out.push_back({name, name, "", {}});
  return out;
}

std::vector<std::string> runtimeAIProviderNames() { return legacyProviderNames(GlobalConfigRead{}.json()); }

std::string runtimeAIExpectedProtocolForAgentType(std::string_view agentType) {
  std::string t = gatewayNormalizeAgentType(agentType);
  if (t == "claude" || t == "kiro-cli" || t == "zanu-claude") return "anthropic";
  if (t == "codex" || t == "hermes" || t == "openclaw") return "openai";
  return "";
}

std::string providerDefaultModelForAgentType(const std::optional<providerConfig>& p,
                                             std::string_view agentType) {
  if (!p) return "";
  auto it = p->DefaultModels.find(toLowerASCII(trimSpace(agentType)));
  if (it != p->DefaultModels.end() && !isBlank(it->second)) return trimSpace(it->second);
  return trimSpace(p->DefaultModel);
}

std::string normalizeAIGatewayProvider(std::string_view word) {
  std::string w = toLowerASCII(trimSpace(word));
  if (w == "openai" || w == "responses" || w == "openai-responses") return "openai";
  if (w == "anthropic" || w == "messages" || w == "anthropic-messages") return "anthropic";
  if (w == "gemini" || w == "google" || w == "google-genai") return "gemini";
  return "";
}

std::string normalizeClaudeModel(std::string_view model) {
  std::string m = trimSpace(model);
  if (m.empty() || toLowerASCII(m) == "opus[1m]") return "claude-opus-4-7";
  return m;
}

std::string normalizeHermesModel(std::string_view model) {
  std::string m = trimSpace(model);
  std::string l = toLowerASCII(m);
  if (l.empty()) return "gpt-5.5";
  if (l == "gpt5.4") return "gpt-5.4";
  if (l == "gpt5.5") return "gpt-5.5";
  if (l == "opus[1m]" || l == "claude4.7" || l == "cluade4.7" || l == "claude-4.7" ||
      l == "cluade-4.7") {
    return "claude-opus-4-7";
  }
  return m;
}

runtimeAIConfig defaultRuntimeAIConfig(std::string_view name, const Json& globalCfg) {
  runtimeAIConfig r;
  std::string n = toLowerASCII(trimSpace(name));
  if (n == "tellux") {
    r.Provider = "Tellux";
    r.APIKey = cfgStringValue(globalCfg, "TelluxApikey");
    r.APIURL = defaultTelluxEndpoint() + "/v1";
    r.AnthropicURL = defaultTelluxEndpoint();
  } else {
    std::string base = trimTrailingSlashes(cfgStringValue(globalCfg, "zanuAiUrl"));
    if (base.empty()) base = defaultZanuAiEndpoint();
    r.Provider = "zanuAi";
    r.APIKey = cfgStringValue(globalCfg, "zanuAiapikey");
    r.APIURL = base + "/v1";
    r.AnthropicURL = base;
  }
  r.OpencodeModel = "gpt-5.4";
  r.ClaudeModel = "claude-opus-4-7";
  r.CodexModel = "gpt-5.4";
  r.OpenclawModel = "gpt-5.5";
  r.HermesModel = "gpt-5.5";
  return r;
}

std::optional<runtimeAIConfig> loadRuntimeAIConfigForProvider(std::string_view name) {
  GlobalConfigRead cfg;
  return runtimeAIFor(cfg.json(), *providersOf(cfg), name);
}

runtimeAIConfig loadRuntimeAIConfig() {
  GlobalConfigRead read;
  const Json& cfg = read.json();
  const Json* ai = getMember(cfg, "ai");
  std::string current = ai ? cfgStringValue(*ai, "currentProvider") : std::string();
  if (current.empty()) current = "zanuAi";
  if (auto r = runtimeAIFor(cfg, *providersOf(read), current)) return *r;
  return defaultRuntimeAIConfig(current, cfg);
}

}  // namespace zanu
