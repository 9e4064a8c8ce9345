#pragma once
// Outside programs the server prepares at start-up. Each runs to its end in the caller's
// task; start-up starts them as background tasks. Every failure is only logged.
#include <chrono>
#include <string>
#include <vector>

namespace zanu {

// The mihomo proxy program for panes that route their traffic through a proxy.
void startZanuMihomoIfNeeded();
// ffmpeg for the voice features.
void ensureFfmpegAsync();
// The built-in list of skills, installed when missing.
void ensurePreinstalledSkills();

// Installs the mihomo binary through the wrapper when none resolves; the wrapper's output goes
// to the open install log (logFd).
void ensureMihomoBinaryInstalled(int logFd, const std::string& logPath);
// The current runtime version's binary, the direct binary or "mihomo" on the search path,
// whichever is an executable file.
bool mihomoBinaryResolvable(const std::string& home, const std::string& directBinary);

// How long the mihomo task waits for the controller: before starting anything, and after each
// start attempt. Tests shorten them.
struct MihomoStartWaits {
  std::chrono::milliseconds running{2000};
  std::chrono::milliseconds afterStart{6000};
};
void setMihomoStartWaits(MihomoStartWaits w);

const std::vector<std::string>& preinstalledSkillNames();

}  // namespace zanu
