#pragma once
// The reply hook of a pending reply callback: when a recorded request of the receiving pane
// ends with a finished answer or a failure, it uses up one registration and types a short
// notice into the callback pane.
#include <mutex>
#include <string>
#include <string_view>
#include "gateway/reply_hooks.h"

namespace zanu {

class replyCallbackHook : public aiGatewayReplyHook {
 public:
  replyCallbackHook(std::string receiverPaneID, std::string callbackTo)
      : receiverPaneID_(std::move(receiverPaneID)), callbackTo_(std::move(callbackTo)) {}
  void finalize(const aiGatewayReplySnapshot& reply) override;
  void handleEvents(const std::vector<aiGatewayReplyEvent>&) override {}
  void onItems(const std::vector<Json>&) override {}

 private:
  std::string receiverPaneID_, callbackTo_;
  std::mutex mu_;
  bool fired_ = false;
};

// One fresh hook per registration of the pane, in registration order; the registry is kept.
aiGatewayReplyHooks peekCallbackHooksForPane(std::string_view pane);

// The hooks of one recorded request of a pane: its reply-callback hooks first (messaging
// reply pushes join them once the bridges exist).
aiGatewayReplyHooks replyHooksForPane(std::string_view pane, bool continuation);

}  // namespace zanu
