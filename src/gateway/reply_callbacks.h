#pragma once
// Panes waiting for another pane's turn to end: each registration is used up by one later
// finished turn of the receiver, which then types a short notice into the callback pane.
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

}  // namespace zanu
