#include "gateway/providers_seed.h"

#include <mutex>

#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/global_config.h"
#include "gateway/providers_config.h"

namespace zanu {

namespace {

Json seedProviders() {
  const std::string url = defaultZanuAiEndpoint();
  const Json models = Json::array({"deepseek-v4-pro", "deepseek-v4-flash"});
  auto item = [&](const char* key, const char* protocol) {
    return Json{{"key", key},         {"name", "ZaNuAi"},    {"apiKey", ""},
                {"defaultModel", "deepseek-v4-pro"}, {"models", models},
                {"protocol", protocol}, {"url", url}};
  };
  return Json{
      {"default",
       {{"claude", "defaultAnthropic"},
        {"zanu", "defaultAnthropic"},
        {"codex", "defaultOpenAi"},
        {"gemini", "defaultOpenAi"},
        {"opencode", "defaultOpenAi"},
        {"stt", "defaultOpenAi"}}},
      {"items", Json::array({item("defaultAnthropic", "anthropic"), item("defaultOpenAi", "openai")})},
  };
}

std::string itemKey(const Json& item) {
  if (!item.is_object()) return "";
  auto it = item.find("key");
  if (it == item.end() || !it->is_string()) return "";
  return trimSpace(it->get<std::string>());
}

bool textEquals(const Json& obj, const char* key, const std::string& want) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && it->get<std::string>() == want;
}

}  // namespace

void ensureDefaultProviders() {
  std::lock_guard lock(globalJSONMu());
  auto cfg = readGlobalJSONConfig();
  if (!cfg) {
    // A damaged file is left for its owner to repair rather than replaced by the seed.
    logf("[setup] default providers seed skipped: {}", cfg.error().message);
    return;
  }
  Json doc = cfg->is_object() ? *cfg : Json::object();
  auto p = doc.find("providers");
  if (p != doc.end() && p->is_object()) {
    auto items = p->find("items");
    if (items != p->end() && items->is_array() && !items->empty()) return;
  }
  doc["providers"] = seedProviders();
  if (auto st = writeGlobalJSONConfig(doc); !st) {
    logf("[setup] default providers seed write failed: {}", st.error().message);
    return;
  }
  logf("[setup] seeded default providers (ZaNuAi gateway) into global.json");
}

void applyGatewayEnvToDefaultProviders() {
  const std::string endpoint = trimSpace(getEnv("ZANU_AI_GATEWAY_LLM_ENDPOINT").value_or(""));
  const std::string apiKey = trimSpace(getEnv("ZANU_AI_GATEWAY_LLM_API_KEY").value_or(""));
  if (endpoint.empty() && apiKey.empty()) return;

  std::lock_guard lock(globalJSONMu());
  auto cfg = readGlobalJSONConfig();
  if (!cfg) {
    logf("[setup] gateway env apply skipped: {}", cfg.error().message);
    return;
  }
  Json doc = cfg->is_object() ? *cfg : Json::object();
  auto p = doc.find("providers");
  if (p == doc.end() || !p->is_object()) return;
  auto items = p->find("items");
  if (items == p->end() || !items->is_array()) return;
  bool changed = false;
  for (Json& item : *items) {
    const std::string key = itemKey(item);
    if (key != "defaultAnthropic" && key != "defaultOpenAi") continue;
    if (!endpoint.empty() && !textEquals(item, "url", endpoint)) {
      item["url"] = endpoint;
      changed = true;
    }
    if (!apiKey.empty() && !textEquals(item, "apiKey", apiKey)) {
      item["apiKey"] = apiKey;
      changed = true;
    }
  }
  if (!changed) return;
  if (auto st = writeGlobalJSONConfig(doc); !st) {
    logf("[setup] gateway env apply write failed: {}", st.error().message);
    return;
  }
  logf("[setup] applied gateway env to default providers (endpoint set={}, apiKey set={})",
       !endpoint.empty(), !apiKey.empty());
}

}  // namespace zanu
