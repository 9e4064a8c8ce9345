#pragma once
// The stand-in for the MSYS2 bootstrap: on Linux tmux and bash come from PATH, so the
// environment is left alone; the pure path and environment logic is kept for the
// Windows-shaped callers and tested as such.
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zanu {

using ExistsFn = std::function<bool(const std::string&)>;

// Candidate roots in search order: $ZANU_MSYS_ROOT (trimmed), "msys64" beside the
// executable (skipped when exeDir is empty), then the fixed roots.
std::vector<std::string> msysRootCandidates(const std::string& envRoot, const std::string& exeDir);
// The first candidate below which usr/bin/bash.exe exists, else "".
std::string msysRootWith(const std::string& envRoot, const std::string& exeDir, const ExistsFn& exists);
std::string msysRoot();

// The environment preparation over an environment map (what initPlatform would do on a
// Windows host with an MSYS2 root). Returns the log lines it would write.
struct MsysEnvInput {
  std::string root;         // MSYS2 root ("" = none found)
  bool mingwExists = false; // root\mingw64\bin exists
  std::string home;         // user's home folder ("" = unknown)
};
std::vector<std::string> prepareMsysEnvironment(std::map<std::string, std::string>& env,
                                                const MsysEnvInput& in);

// Windows path -> MSYS2 form ("C:\a" -> "/c/a").
std::string toPosixPath(const std::string& p);

// Logs the one "[platform]" line for this host and changes nothing.
void initPlatform();
// Starts the tmux server with its anchor session when none runs; renews the default shell.
void ensureTmuxServer();
void setTmuxDefaultShellWindows();

}  // namespace zanu
