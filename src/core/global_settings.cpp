#include "core/global_settings.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/strings.h"
#include "core/db.h"

namespace zanu {

Json globalSettingsBlob() {
  DB* d = db();
  if (d == nullptr) return Json::object();
  std::string text;
  Status st = d->withConn([&](SQLite::Database& conn) {
    SQLite::Statement q(conn, "SELECT value FROM global_vars WHERE key_name=?");
    q.bind(1, "global_settings");
    if (q.executeStep() && !q.getColumn(0).isNull()) text = q.getColumn(0).getString();
  });
  if (!st) return Json::object();
  return parseJSONObject(text);
}

std::string helperModelSetting() {
  Json blob = globalSettingsBlob();
  auto it = blob.find("helper_model");
  if (it == blob.end() || !it->is_string()) return "";
  return trimSpace(it->get<std::string>());
}

}  // namespace zanu
