#include "core/workspace_paths.h"

#include "base/files.h"
#include "base/strings.h"
#include "core/state_paths.h"

namespace zanu {

std::string normalizeLegacyWorkspacePath(std::string_view path) {
  std::string p = trimSpace(path);
  if (p == "/zanu") return statePaths().stateRoot;
  if (p.starts_with("/zanu/")) return pathJoin({statePaths().stateRoot, std::string_view(p).substr(6)});
  return p;
}

}  // namespace zanu
