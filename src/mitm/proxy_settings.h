#pragma once
// A pane's proxy settings, kept under "proxy" in its `config` JSON text.
#include <optional>
#include <string>
#include <string_view>
#include "base/error.h"
#include "base/strings.h"
#include "base/json.h"

namespace zanu {

struct proxySettings {
  std::string password;
  std::string rule;
  // Both trimmed fields blank: such a record is never stored.
  bool Empty() const { return isBlank(password) && isBlank(rule); }
};

// none for an absent (nullptr) or null value, or an object whose members are both blank;
// "proxy must be an object or null" for any other non-object value.
Result<std::optional<proxySettings>> proxySettingsFromAny(const Json* value);

// The config text with "proxy" set to the non-blank members (or removed); "{}" when no key
// is left. A config that is not a JSON object fails with "config must be valid JSON object".
Result<std::string> mergeProxySettingsIntoConfigJSON(std::string_view configText,
                                                     const std::optional<proxySettings>& settings);

// The settings under "proxy" of a config text; none when absent or invalid.
std::optional<proxySettings> extractProxySettingsFromConfigJSON(std::string_view configText);

// {"password", "rule"} with the non-blank members, or null.
Json proxySettingsToMap(const std::optional<proxySettings>& settings);

}  // namespace zanu
