#include "agent/zanu_delivery.h"

#include "base/log.h"
#include "base/strings.h"

namespace zanu {

// The built-in agent's runtime is not part of this build yet: the hand-over is logged (without
// the text, which may hold anything the user typed) and reported as not delivered.
bool deliverZanuMessage(std::string_view session, std::string_view workspace,
                        std::string_view text) {
  logf("[zanu] deliver pane={} workspace={} runes={}: built-in agent not available, "
       "message not delivered",
       session, quoteQ(workspace), codePointCount(text));
  return false;
}

}  // namespace zanu
