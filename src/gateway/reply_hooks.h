#pragma once
// Consumers of a recorded turn: the reply events of each stream payload, the reply items as
// they complete and the final reply. The recorder asks the installed factory for a pane's
// hooks when each upstream request starts.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "base/json.h"
#include "gateway/history_records.h"

namespace zanu {

// One event of a stream payload: Kind is "sse", "tool_call" or "web_search".
struct aiGatewayReplyEvent {
  std::string Kind;
  Json Payload = Json::object();
};

class aiGatewayReplyHook {
 public:
  virtual ~aiGatewayReplyHook() = default;
  // Once per request, after every other notification of the turn, outside the recorder's lock.
  virtual void finalize(const aiGatewayReplySnapshot& reply) = 0;
  // After every stream payload, outside the lock.
  virtual void handleEvents(const std::vector<aiGatewayReplyEvent>& events) = 0;
  // One item per flush while the recorder holds its lock, or the unpushed rest at completion.
  // Never calls back into the recorder.
  virtual void onItems(const std::vector<Json>& items) = 0;
};

using aiGatewayReplyHooks = std::vector<std::shared_ptr<aiGatewayReplyHook>>;
using ReplyHooksFactory = std::function<aiGatewayReplyHooks(std::string_view pane, bool continuation)>;

// Installed at start-up by the composition root (the factory lives above the gateway).
void setReplyHooksFactory(ReplyHooksFactory factory);
// The hooks of one recorded request of the pane; empty without a factory.
aiGatewayReplyHooks newReplyHooksForPane(std::string_view pane, bool continuation);

}  // namespace zanu
