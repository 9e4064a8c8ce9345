#pragma once
// Telegram bots of single panes: the send and photo routes and one poller per enabled bot,
// which binds the first chat and hands its messages to the pane's queue.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/router.h"

namespace zanu {

struct tgPaneConfig {
  std::string paneID;  // full form
  std::string token;
  std::string chatID;
  bool enabled = false;
  std::string agentType;  // normalised
};

struct tgTokenChat {
  std::string token, chatID;
};
tgTokenChat getGlobalTGConfig();
tgTokenChat getTGConfigForPane(std::string_view pane);
Result<tgPaneConfig> findPaneByTGToken(std::string_view token);
std::string currentPaneStatusForTelegram(std::string_view pane, std::string_view agentType);
Result<int64_t> insertTelegramQueueItem(std::string_view pane, std::string_view text,
                                        std::string_view status);
// The mode: "direct_codex_send", "queued" or "queued_and_dispatched".
Result<std::string> routeTelegramMessage(const tgPaneConfig& cfg, std::string_view text);
void startTGTyping(std::string_view token, std::string_view chatID, std::string_view pane);
int64_t tgLoadOffset(std::string_view token);
void tgSaveOffset(std::string_view token, int64_t offset);

// Starts and stops pollers to match the enabled pane bots.
void syncTelegramPollers();

struct tgPollerTimings {
  std::chrono::milliseconds backoffStart{1000};
  std::chrono::milliseconds backoffCap{10000};  // doubles while below this
  std::chrono::milliseconds typingEvery{4000};
  std::chrono::milliseconds typingFor{30000};
};
void setTGPollerTimings(const tgPollerTimings& t);
// Tests: stop every poller and wait for it to end.
void stopTelegramPollersForTests();

// "/api/tg/send", "/api/tg/photo", "/api/stt", "/api/tts", "/api/im/".
void registerMessagingRoutes(Router& router);

}  // namespace zanu
