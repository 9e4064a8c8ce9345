#pragma once
// What the recorder's parts share: publishing, the finished-reply notice, time stamps and the
// cap on the texts of the browser's "current_updated" event.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/timeutil.h"
#include "hub/runtime_events.h"
#include "relay/turn_recorder.h"

namespace zanu::recorder {

// The event's data goes on to the runtime-event log: it is handed over, not copied.
void publish(const std::string& agent, aiGatewayChatEvent&& e, const RuntimeEventContext& ctx);
void notifyReplyFinished(std::string_view agent, std::string_view status);

inline std::string stamp(TimePoint t) { return formatRFC3339(t); }
inline int64_t millisBetween(TimePoint from, TimePoint to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The texts of a "current_updated" event (answer, thinking, question) are sent whole up to
// this many bytes and cut there beyond: the runtime-event log keeps the event for the pane's
// next 200 events, and a reply or question of megabytes would stay that long in memory.
inline constexpr size_t kEventTextLimit = 64u << 10;
// The text as the event carries it: whole, or its first code points within the limit.
std::string eventText(std::string_view text);

}  // namespace zanu::recorder
