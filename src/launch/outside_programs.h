#pragma once
// Outside programs the server prepares at start-up. Each runs to its end in the caller's
// task; start-up starts them as background tasks. Every failure is only logged.

namespace zanu {

// The mihomo proxy program for panes that route their traffic through a proxy.
void startZanuMihomoIfNeeded();
// ffmpeg for the voice features.
void ensureFfmpegAsync();
// The built-in list of skills, installed when missing.
void ensurePreinstalledSkills();

}  // namespace zanu
