#pragma once
// Files that people send to a messaging account.
#include <chrono>
#include <string>

#include "messaging/im.h"

namespace zanu {

inline constexpr int64_t kIMDownloadMaxBytes = 52428800;

// A GET of an attachment: 60 s at most, 50 MiB at most, a status of 400 or more fails. The
// error never names the address (bot tokens travel in it).
IMResult<std::string> imDownloadAttachment(const std::string& url);
void setIMDownloadTimeout(std::chrono::milliseconds t);

}  // namespace zanu
