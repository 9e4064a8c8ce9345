#pragma once
// The "audit autonomy" subcommand and the decision routes under "/api/audit/decisions".
#include <string>
#include <vector>

namespace zanu {
class Router;
}

namespace zanu::audit {

// The words after "autonomy"; the exit status.
int runAutonomyCmd(const std::vector<std::string>& words);
const std::string& autonomyUsageText();

// Whether start-up loaded "autonomy.json" (the decision routes are bound only then).
bool autonomyRoutesEnabled();
void setAutonomyRoutesEnabled(bool on);
void registerAutonomyRoutes(Router& router);

}  // namespace zanu::audit
