#include "launch/codex_catalog.h"

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "launch/launch_assets.h"

namespace zanu {

std::vector<std::string> codexCatalogBuildLines(const std::string& catalogPath,
                                                const std::vector<std::string>& models) {
  Json list = Json::array();
  for (const auto& m : models) list.push_back(m);
  std::string program(launchAsset("codex_catalog.py"));
  if (!program.ends_with('\n')) program += '\n';
  return {
      "mkdir -p " + shellQuote(pathDir(catalogPath)),
      "python3 - " + shellQuote(catalogPath) + " " + shellQuote(toJSON(list)) +
          " <<'ZANU_CODEX_CATALOG_PY' 2>/dev/null || true",
      program + "ZANU_CODEX_CATALOG_PY",
  };
}

}  // namespace zanu
