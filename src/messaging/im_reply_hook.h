#pragma once
// The agent's answer back to the chat: the reply hooks of a pane's recorded turns push each
// completed reply item to the accounts registered for the pane, and a typing indicator runs
// while the turn does.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/reply_hooks.h"
#include "messaging/im.h"

namespace zanu {

// The factory the application installs: the pane's reply-callback hooks, then one messaging
// hook per account registered for a reply push.
aiGatewayReplyHooks imReplyHooksForPane(std::string_view pane, bool continuation);

class imReplyPushHook : public aiGatewayReplyHook {
 public:
  imReplyPushHook(int64_t accountID, std::string pane, std::shared_ptr<botTransport> transport,
                  botPeer peer)
      : accountID_(accountID), pane_(std::move(pane)), transport_(std::move(transport)),
        peer_(std::move(peer)) {}
  void finalize(const aiGatewayReplySnapshot& reply) override;
  void handleEvents(const std::vector<aiGatewayReplyEvent>&) override {}
  // Renders the items and queues their sends on the account's ordered sender: the recorder
  // calls this under its lock, and a slow chat must not stall the agent's stream.
  void onItems(const std::vector<Json>& items) override;

 private:
  int64_t accountID_;
  std::string pane_;  // full form
  std::shared_ptr<botTransport> transport_;
  botPeer peer_;
};

void imTypingEnsure(int64_t accountID, std::string_view pane, std::shared_ptr<botTransport> transport,
                    std::string_view chatID, std::string_view contextToken);
void imTypingStop(int64_t accountID, std::string_view pane);
std::string imTypingKey(int64_t accountID, std::string_view pane);

struct imTypingTimings {
  std::chrono::milliseconds every{4000};
  std::chrono::milliseconds safety{720000};
};
void setIMTypingTimings(const imTypingTimings& t);
// Tests: waits until every queued reply send has been made.
bool imReplySendsIdle(std::chrono::milliseconds limit);

}  // namespace zanu
