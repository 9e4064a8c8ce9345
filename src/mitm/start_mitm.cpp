#include "mitm/start_mitm.h"

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "core/state_paths.h"

namespace zanu {

void startMITM() {
  std::string path = (std::filesystem::path(statePaths().stateRoot) / "mitm" / "config.json").string();
  auto text = readFile(path);
  if (!text) {
    logf("[mitm] config load failed (disabled): cannot read {}", path);
    return;
  }
  auto cfg = parseJSON(*text);
  if (!cfg || !cfg->is_object()) {
    logf("[mitm] config load failed (disabled): {} is not a JSON object", path);
    return;
  }
  auto enabled = cfg->find("enabled");
  if (enabled == cfg->end() || !enabled->is_boolean() || !enabled->get<bool>()) {
    logf("[mitm] disabled in config");
    return;
  }
  logf("[mitm] init failed: not available in this build");
}

}  // namespace zanu
