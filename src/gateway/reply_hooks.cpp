#include "gateway/reply_hooks.h"

#include <mutex>

namespace zanu {

namespace {
struct HooksFactorySlot {
  std::mutex mu;
  ReplyHooksFactory factory;
};
HooksFactorySlot& slot() {
  static auto* s = new HooksFactorySlot;  // never destroyed: used from detached tasks
  return *s;
}
}  // namespace

void setReplyHooksFactory(ReplyHooksFactory factory) {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  s.factory = std::move(factory);
}

aiGatewayReplyHooks newReplyHooksForPane(std::string_view pane, bool continuation) {
  ReplyHooksFactory f;
  {
    auto& s = slot();
    std::lock_guard lock(s.mu);
    f = s.factory;
  }
  if (!f) return {};
  return f(pane, continuation);
}

}  // namespace zanu
