#pragma once
#include <string>
#include "base/error.h"
#include "net/router.h"

namespace zanu {

struct StartupResult {
  std::string bindHost;
  std::string port;
};

// The process-wide router every route is bound on.
Router& appRouter();

// Connects the lower modules to the higher ones that serve their calls back
// (docs/architecture.md lists them).
void installHooks();

// Opens the stores, starts the subsystems, binds the route table, chooses the port and the
// bind host, prints the banner and installs the signal handling.
StartupResult runStartupSequence();
// Start-up's one-time clean-up of legacy child links in the masters' workspaces.
void syncWorkspaceLinksAtStartup();
// Listens and serves until the process ends; returns only on a listen or serve failure.
Status serveHTTP(const StartupResult& started);

}  // namespace zanu
