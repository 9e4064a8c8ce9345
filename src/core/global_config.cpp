#include "core/global_config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "base/files.h"
#include "base/strings.h"
#include "core/state_paths.h"

namespace zanu {

std::mutex& globalJSONMu() {
  static std::mutex mu;
  return mu;
}

Result<Json> readGlobalJSONConfigAt(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (errno == ENOENT || !fileExists(path)) return Json::object();
    return fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  }
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  if (isBlank(text)) return Json::object();
  auto parsed = parseJSON(text);
  if (!parsed || !parsed->is_object()) {
    return fail(fmt::format("{} is not a valid JSON object; fix or remove it", path));
  }
  return *parsed;
}

Status writeGlobalJSONConfigAt(const std::string& path, const Json& cfg) {
  if (path.empty()) return fail("global.json path not configured");
  std::string data = toJSONIndent(sortedKeys(cfg), true);
  if (auto st = mkdirAll(pathDir(path), 0755); !st) return st;
  // A fixed ".tmp" sibling: the writers hold globalJSONMu, so it is never shared.
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  if (auto st = writeFileAtomic(tmp, data, 0600); !st) return st;
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return fail(fmt::format("rename {}: {}", tmp, err));
  }
  return {};
}

Result<Json> readGlobalJSONConfig() { return readGlobalJSONConfigAt(statePaths().globalJSONPath); }

Status writeGlobalJSONConfig(const Json& cfg) {
  return writeGlobalJSONConfigAt(statePaths().globalJSONPath, cfg);
}

Json readGlobalJSONConfigOrEmpty() {
  auto r = readGlobalJSONConfig();
  return r ? *r : Json::object();
}

}  // namespace zanu
