#include "mitm/ca_consent.h"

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
  auto text = readFile(*path);
  if (!text) return false;
  auto v = parseJSON(*text);
  if (!v || !v->is_object()) return false;
  const Json* c = getMember(*v, "consent");
  return c && c->is_boolean() && c->get<bool>();
}

}  // namespace zanu
