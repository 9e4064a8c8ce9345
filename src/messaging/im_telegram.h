#pragma once
// The transport of Telegram messaging accounts over the Bot API client.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/im.h"
#include "messaging/tg.h"

namespace zanu {

class telegramTransport : public botTransport {
 public:
  telegramTransport(std::string token, int64_t account) : token_(std::move(token)), account_(account) {}
  bool CanEdit() const override { return true; }
  IMStatus Edit(const botPeer& peer, std::string_view messageID, std::string_view text) override;
  std::string Kind() const override { return "telegram"; }
  IMResult<botPollResult> Poll(std::string_view cursor,
                               const std::function<bool()>& stopped = {}) override;
  IMResult<std::string> Send(const botPeer& peer, std::string_view text) override;
  IMStatus Typing(const botPeer& peer) override;

  const std::string& token() const { return token_; }
  int64_t account() const { return account_; }

 private:
  std::string token_;
  int64_t account_ = 0;
};

IMResult<std::shared_ptr<botTransport>> newTelegramTransport(const imAccount& acc);

// The offset a cursor asks for: its decimal value, 0 for no number or a negative one.
int64_t tgCursorOffset(std::string_view cursor);

// Downloads a file by its id (tgDownloadFile in use; tests give their own).
using tgFileFetcher = std::function<IMResult<std::string>(std::string_view fileID)>;
// Button presses go to this receiver, each in a task of its own.
using tgButtonReceiver = std::function<void(const telegramTransport&, const tgCallbackQuery&)>;

// The messages of one getUpdates batch and the next cursor (cursor unchanged when nothing
// newer came).
botPollResult tgUpdatesToMessages(const std::vector<tgUpdate>& updates, std::string_view cursor,
                                  const tgFileFetcher& fetch,
                                  const std::function<void(const tgCallbackQuery&)>& onButton);

struct tgTokenCheck {
  std::string name;
  bool answered = false;  // Telegram gave a reply (a refusal is answered; no network is not)
  std::optional<IMError> error;
};
tgTokenCheck telegramValidateToken(std::string_view token);

}  // namespace zanu
