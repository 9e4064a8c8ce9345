#pragma once
// Every text the server sends to a chat, and the record of which accounts wrote to which pane.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "messaging/im.h"

namespace zanu {

// Why a text is sent; only the send log shows it.
using imOutboundPurpose = std::string;

// "\r\n" to "\n", trimmed, "..." when empty, at most 3500 code points plus "\n...".
std::string imClampMessage(std::string_view text);
// One line for a log: white space runs become one blank, at most 120 bytes plus "...".
std::string imLogPreview(std::string_view text);

struct imSent {
  int64_t accountID = 0;
  std::string kind;
  botPeer peer;
  std::string messageID;
};
IMResult<imSent> imSendOutbound(int64_t accountID, const std::shared_ptr<botTransport>& transport,
                                const botPeer& peer, std::string_view text,
                                std::string_view purpose);
IMResult<std::string> imSendMessage(const std::shared_ptr<botTransport>& transport,
                                    int64_t accountID, std::string_view chatID,
                                    std::string_view contextToken, std::string_view text);
// Sends to every enabled account bound to the pane (of the platform, when one is named).
IMResult<int> imSendForPaneWithPurpose(std::string_view paneID, std::string_view platform,
                                       std::string_view text, std::string_view purpose);

// The reply-push registry: pane (normalised) to account ids.
void imRegisterReplyPushForInbound(std::string_view paneID, int64_t accountID);
void imCancelReplyPushForInbound(std::string_view paneID, int64_t accountID);
std::optional<std::set<int64_t>> imPeekReplyPushAccountsForPane(std::string_view paneID);
std::optional<std::set<int64_t>> imDrainReplyPushAccountsForPane(std::string_view paneID);

}  // namespace zanu
