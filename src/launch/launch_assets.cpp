#include "launch/launch_assets.h"

#include <string>
#include "base/embedded.h"
#include "base/log.h"

namespace zanu {

std::string_view launchAsset(std::string_view name) {
  const std::string path = "embed/launch/" + std::string(name);
  for (const auto& f : embeddedFiles()) {
    if (f.path == path) return f.data;
  }
  fatalf("[init] embedded file missing: {}", path);
}

std::string_view paneShellInitScript() { return launchAsset("pane_shell_init.sh"); }

}  // namespace zanu
