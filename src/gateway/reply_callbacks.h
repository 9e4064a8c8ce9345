#pragma once
// Panes waiting for another pane's turn to end: each registration is used up by one later
// finished turn of the receiver, which then types a short notice into the callback pane.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zanu {

// Appends callbackPane (duplicates kept) to receiver's list. Both ids are normalised; an empty
// id or a pane calling back to itself registers nothing.
void registerReplyCallback(std::string_view receiverPane, std::string_view callbackPane);

// The receiver's registered callback panes in registration order (normalised ids).
std::vector<std::string> replyCallbackPanes(std::string_view receiverPane);

// Removes the first entry callbackPane of the receiver's list (both passed normalised); false
// when there is none. The receiver's key goes with its last entry.
bool removeOneCallbackEntry(std::string_view receiverPane, std::string_view callbackPane);

// Removes and returns the oldest registration of the receiver; none when it has none.
std::optional<std::string> takeReplyCallback(std::string_view receiverPane);

// What the registry keeps: a registration waits for a finished turn of its receiver that may
// never come (the pane deleted, its agent not using the gateway). Past a bound the oldest
// registration is dropped, with a log line; one older than the age is dropped when the
// registry is next used. Tests set them small.
struct ReplyCallbackBounds {
  size_t perReceiver = 64;  // each is one hook on every request of the receiver
  size_t total = 1024;
  std::chrono::steady_clock::duration maxAge = std::chrono::hours(24);
};
ReplyCallbackBounds replyCallbackBounds();
void setReplyCallbackBounds(const ReplyCallbackBounds& bounds);
// Registrations waiting now, over all receivers.
size_t replyCallbacksWaiting();

}  // namespace zanu
