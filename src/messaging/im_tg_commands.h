#pragma once
// The Telegram bot as a small console: its slash commands, its command list, the agent list
// and detail keyboards, and the actions of their buttons with the model picker.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "messaging/im.h"
#include "messaging/im_telegram.h"

namespace zanu {

// Answers a slash command; false when the text is no command of the bot (it is then delivered
// like any text).
bool telegramHandleCommand(const imAccount& acc, botTransport& transport, std::string_view text,
                           const botMsg& msg);
// Publishes the bot's command list in four language variants.
void telegramSyncBotCommands(std::string_view token);
// One button press, in a task of its own.
void telegramHandleCallback(const telegramTransport& transport, const tgCallbackQuery& query);

// One active agent pane as the bot lists it.
struct tgAgent {
  std::string PaneID;  // short
  std::string Title;
  std::string AgentType;
  bool UseCustomGateway = false;
  bool ProxyEnable = false;
  std::string DefaultModel;
};
// A message text with its keyboard rows (none: no keyboard).
struct tgScreen {
  std::string text;
  std::optional<Json> rows;
};

inline constexpr int kTGAgentsPageSize = 8;

std::vector<tgAgent> telegramQueryAgents();
tgScreen telegramAgentsPageKeyboard(const std::vector<tgAgent>& agents, int page,
                                    std::string_view lang);
tgScreen telegramAgentDetailKeyboard(std::string_view pane, int page, std::string_view lang);
void telegramSendAgentsPage(std::string_view token, std::string_view chatID, int page,
                            std::string_view lang);
void telegramEditMessage(std::string_view token, std::string_view chatID, int64_t messageID,
                         std::string_view text, const std::optional<Json>& rows);

void telegramBindAgent(std::string_view token, std::string_view chatID, int64_t messageID,
                       std::string_view pane, int page, std::string_view lang);
void telegramSendModelProviders(std::string_view token, std::string_view chatID, int64_t messageID,
                                std::string_view pane, std::string_view lang);
void telegramSendModelModels(std::string_view token, std::string_view chatID, int64_t messageID,
                             std::string_view providerKey, std::string_view pane,
                             std::string_view lang);
// model: the chosen model's index in the provider's list, as the button carries it.
void telegramApplyModel(std::string_view token, std::string_view chatID, int64_t messageID,
                        std::string_view providerKey, std::string_view modelIndex,
                        std::string_view pane, std::string_view lang);
Result<std::string> runQuillet(std::string_view pane);

// The action a button's data names.
struct tgButtonAction {
  std::string kind;  // "ag_page", "ag_detail", "ag_bind", "ag_restart", "ag_summary",
                     // "ag_compact", "ml_provider", "ml_model", "ml_back"
  std::string pane;
  int page = 0;
  std::string provider;
  std::string model;  // for "ml_model": the model's index in the provider's list
};
// None for "ag_noop", unknown data and data with too few values.
std::optional<tgButtonAction> tgParseButtonData(std::string_view data);
// Whether a pane id from button data may reach panes, paths and programs ("w-" and digits).
bool tgValidButtonPane(std::string_view pane);

}  // namespace zanu
