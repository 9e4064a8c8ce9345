#include "core/global_settings.h"

#include <memory>

#include "base/strings.h"
#include "core/db.h"
#include "core/read_cache.h"

namespace zanu {

std::shared_ptr<const Json> globalSettingsShared() {
  static const auto* empty = new std::shared_ptr<const Json>(std::make_shared<const Json>(Json::object()));
  DB* d = db();
  if (d == nullptr) return *empty;
  // Read on most gateway turns: kept until the next commit.
  static auto* kept = new ReadCache<std::shared_ptr<const Json>>(1);  // never destroyed: requests may end after main
  auto blob = kept->get(*d, "global_settings", [d]() -> std::optional<std::shared_ptr<const Json>> {
    auto row = d->queryRow("SELECT value FROM global_vars WHERE key_name=?", {std::string("global_settings")});
    if (!row) return std::nullopt;
    std::string text = *row ? (*row)->text(0) : std::string();
    return std::make_shared<const Json>(parseJSONObject(text));
  });
  return blob ? *blob : *empty;
}

Json globalSettingsBlob() { return *globalSettingsShared(); }

std::string helperModelSetting() {
  auto blob = globalSettingsShared();
  auto it = blob->find("helper_model");
  if (it == blob->end() || !it->is_string()) return "";
  return trimSpace(it->get<std::string>());
}

}  // namespace zanu
