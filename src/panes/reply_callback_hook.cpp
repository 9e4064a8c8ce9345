#include "panes/reply_callback_hook.h"

#include "base/log.h"
#include "base/strings.h"
#include "core/pane_ids.h"
#include "gateway/reply_callbacks.h"
#include "panes/send_worker.h"

namespace zanu {

void replyCallbackHook::finalize(const aiGatewayReplySnapshot& reply) {
  const std::string status = trimSpace(reply.status);
  // A reply that stopped for tool calls goes on with another request.
  if (status != "failed" && status != "cancelled" && !(status == "completed" && reply.tool_calls.empty())) return;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
  }
  if (!removeOneCallbackEntry(receiverPaneID_, callbackTo_)) return;
  const std::string receiver = shortPaneID(receiverPaneID_);
  const std::string callback = shortPaneID(callbackTo_);
  const std::string notice = status == "completed"   ? "\u2705 [" + receiver + "] work done"
                             : status == "cancelled" ? "\u274C [" + receiver + "] cancelled"
                                                     : "\u274C [" + receiver + "] failed";
  if (auto sent = sendTextToPane(callbackTo_, notice, true); !sent) {
    logf("[reply-callback] send failed pane={} -> {}: {}", receiver, callback, sent.error().Message);
    return;
  }
  logf("[reply-callback] fired pane={} -> {} status={}", receiver, callback, status);
}

aiGatewayReplyHooks peekCallbackHooksForPane(std::string_view pane) {
  std::string receiver = normPaneID(pane);
  if (receiver.empty()) return {};
  aiGatewayReplyHooks hooks;
  for (auto& callback : replyCallbackPanes(receiver)) {
    hooks.push_back(std::make_shared<replyCallbackHook>(receiver, std::move(callback)));
  }
  return hooks;
}

aiGatewayReplyHooks replyHooksForPane(std::string_view pane, bool /*continuation*/) {
  return peekCallbackHooksForPane(pane);
}

}  // namespace zanu
