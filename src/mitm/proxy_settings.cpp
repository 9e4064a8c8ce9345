#include "mitm/proxy_settings.h"

#include "gateway/runtime_ai.h"

#include "base/strings.h"

namespace zanu {

namespace {

// A member as trimmed text: strings as they are, numbers and booleans in their text form.
std::string memberText(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  if (it->is_string()) return trimSpace(it->get<std::string>());
  if (it->is_number() || it->is_boolean()) return trimSpace(toJSON(*it));
  return "";
}

}  // namespace

Result<std::optional<proxySettings>> proxySettingsFromAny(const Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<proxySettings>();
  if (!value->is_object()) return fail("proxy must be an object or null");
  proxySettings s{memberText(*value, "password"), memberText(*value, "rule")};
  if (s.blank()) return std::optional<proxySettings>();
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
  return toJSON(*cfg);
}

std::optional<proxySettings> extractProxySettingsFromConfigJSON(std::string_view configText) {
  auto parsed = parseJSON(configText);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* v = getMember(*parsed, "proxy");
  if (v == nullptr) return std::nullopt;
  auto s = proxySettingsFromAny(v);
  if (!s) return std::nullopt;
  return *s;
}

}  // namespace zanu
