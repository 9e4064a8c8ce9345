#pragma once
// The owner's consent to trust the interception proxy's root certificate machine-wide.
#include <string>
#include "base/error.h"

namespace zanu {

// <state>/mitm/ca-trust-consent.json, or the error of resolving the home folder.
Result<std::string> ConsentPath();
// True only when the consent file reads, parses and holds "consent": true.
bool CATrustConsented();
// Writes the consent file ({"consent": true, "granted_at", "source"}, two-space indented, 0644).
Status SetCATrustConsent(const std::string& grantedAt, const std::string& source);
// Deletes the consent file; a missing file is success.
Status ClearCATrustConsent();

}  // namespace zanu
