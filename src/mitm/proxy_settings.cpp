#include "mitm/proxy_settings.h"

#include "base/strings.h"
#include "gateway/providers_config.h"
#include "gateway/runtime_ai.h"

namespace zanu {

namespace {

// Every number as the double it reads as: a config passed through here is written back the way
// its readers see it (1.0 as 1, integers past 2^53 rounded).
void numbersAsDoubles(Json& v) {
  if (v.is_number()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (Json& child : v) numbersAsDoubles(child);
  }
}

}  // namespace

Result<std::optional<proxySettings>> proxySettingsFromAny(const Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<proxySettings>();
  if (!value->is_object()) return fail("proxy must be an object or null");
  proxySettings s{trimSpace(cfgStringValue(*value, "password")), trimSpace(cfgStringValue(*value, "rule"))};
  if (s.Empty()) return std::optional<proxySettings>();
  return std::optional<proxySettings>(std::move(s));
}

Json proxySettingsToMap(const std::optional<proxySettings>& settings) {
  if (!settings) return nullptr;
  std::string password = trimSpace(settings->password);
  std::string rule = trimSpace(settings->rule);
  if (password.empty() && rule.empty()) return nullptr;
  Json m = Json::object();
  if (!password.empty()) m["password"] = password;
  if (!rule.empty()) m["rule"] = rule;
  return m;
}

Result<std::string> mergeProxySettingsIntoConfigJSON(std::string_view configText,
                                                     const std::optional<proxySettings>& settings) {
  auto cfg = parsePaneConfigObject(configText);
  if (!cfg) return std::unexpected(cfg.error());
  Json m = proxySettingsToMap(settings);
  if (m.is_null()) {
    cfg->erase("proxy");
  } else {
    (*cfg)["proxy"] = std::move(m);
  }
  if (cfg->empty()) return std::string("{}");
  numbersAsDoubles(*cfg);
  return toJSONSorted(*cfg);
}

std::optional<proxySettings> extractProxySettingsFromConfigJSON(std::string_view configText) {
  auto parsed = parsePaneConfigObject(configText);
  if (!parsed) return std::nullopt;
  const Json* v = getMember(*parsed, "proxy");
  if (v == nullptr) return std::nullopt;
  auto s = proxySettingsFromAny(v);
  if (!s) return std::nullopt;
  return *s;
}

}  // namespace zanu
