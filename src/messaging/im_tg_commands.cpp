#include "messaging/im_tg_commands.h"

#include "base/log.h"
#include "base/strings.h"

namespace zanu {

// The bot answers no command of its own yet: every slash text goes to the pane.
bool telegramHandleCommand(const imAccount&, botTransport&, std::string_view, const botMsg&) {
  return false;
}

void telegramSyncBotCommands(std::string_view) {}

void telegramHandleCallback(const telegramTransport& transport, const tgCallbackQuery& query) {
  logf("[im] account={} tg button press ignored (data={})", transport.account(), quoteQ(query.data));
}

}  // namespace zanu
