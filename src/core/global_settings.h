#pragma once
#include <memory>
#include <string>
#include "base/json.h"

namespace zanu {

// The settings object stored as JSON text in the "global_settings" row of `global_vars`;
// {} when the database is not open, the row is missing or empty, or it is not an object.
Json globalSettingsBlob();
// The same object shared, not copied; kept until the database next changes.
std::shared_ptr<const Json> globalSettingsShared();

// "helper_model" of the stored settings, trimmed; "" when absent or not a string.
std::string helperModelSetting();

}  // namespace zanu
