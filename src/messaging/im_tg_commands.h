#pragma once
// The Telegram bot's own commands, its command list and its button presses.
#include <string>
#include <string_view>

#include "messaging/im.h"
#include "messaging/im_telegram.h"

namespace zanu {

// Answers a slash command; false when the text is no command of the bot (it is then delivered
// like any text).
bool telegramHandleCommand(const imAccount& acc, botTransport& transport, std::string_view text,
                           const botMsg& msg);
// Publishes the bot's command list (in the background of a connect).
void telegramSyncBotCommands(std::string_view token);
// One button press, in a task of its own.
void telegramHandleCallback(const telegramTransport& transport, const tgCallbackQuery& query);

}  // namespace zanu
