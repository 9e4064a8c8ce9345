#pragma once
// The watch channel: a WebSocket on which a page subscribes to folders of an agent's
// workspace and hears of each entry created, deleted, renamed or modified in them.
#include <chrono>
#include "net/http.h"

namespace zanu {

struct FsWatchTimings {
  std::chrono::milliseconds readWait{75000};  // moved on only by pongs
  std::chrono::milliseconds pingEvery{30000};
  std::chrono::milliseconds writeWait{5000};
};
void setFsWatchTimingsForTesting(const FsWatchTimings& t);
// Most change events waiting for one slow client; past it events drop.
inline constexpr size_t kFsWatchQueueBound = 1024;

void handleFsWatch(ResponseWriter& w, Request& r);

}  // namespace zanu
