#pragma once
// The owner's consent to trust the interception proxy's root certificate machine-wide.
#include <string>
#include "base/error.h"

namespace zanu {

// <state>/mitm/ca-trust-consent.json, or the error of resolving the home folder.
Result<std::string> ConsentPath();
// True only when the consent file reads, parses and holds "consent": true.
bool CATrustConsented();

}  // namespace zanu
