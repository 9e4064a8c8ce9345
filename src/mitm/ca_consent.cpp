#include "mitm/ca_consent.h"

#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/state_paths.h"

namespace zanu {

Result<std::string> ConsentPath() {
  if (isBlank(homeDir())) return fail("$HOME is not defined");
  return pathJoin({statePaths().stateRoot, "mitm", "ca-trust-consent.json"});
}

bool CATrustConsented() {
  auto path = ConsentPath();
  if (!path) return false;
  auto text = readFile(*path);  // own-place: the server's state
  if (!text) return false;
  auto v = parseJSON(*text);
  if (!v || !v->is_object()) return false;
  const Json* c = getMember(*v, "consent");
  return c && c->is_boolean() && c->get<bool>();
}

Status SetCATrustConsent(const std::string& grantedAt, const std::string& source) {
  auto path = ConsentPath();
  if (!path) return std::unexpected(path.error());
  if (auto st = mkdirAll(pathDir(*path), 0755); !st) return st;  // own-place: the server's state
  Json v = Json::object();
  v["consent"] = true;
  if (!grantedAt.empty()) v["granted_at"] = grantedAt;
  if (!source.empty()) v["source"] = source;
  return writeFileDirect(*path, toJSONIndent(v, true), 0644, false);  // own-place: the server's state
}

Status ClearCATrustConsent() {
  auto path = ConsentPath();
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fail("remove " + *path + ": " + errnoText(errno));
  return {};
}

}  // namespace zanu
