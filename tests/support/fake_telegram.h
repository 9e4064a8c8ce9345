#pragma once
// A scripted Telegram Bot API on 127.0.0.1: getUpdates hands out the pushed updates from the
// asked offset on (holding the request a short while when there are none), sendMessage takes
// forms and JSON (optionally refusing Markdown), sendChatAction, getMe, getFile and file
// downloads answer, and every request is recorded. Point ZANU_TELEGRAM_API at baseURL().
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/test_server.h"

namespace zanu::test {

class FakeTelegram {
 public:
  struct Call {
    std::string token, method;  // method "file" for downloads
    std::string query, contentType, body;
    std::map<std::string, std::string> fields;  // form fields, or the JSON body's members as text
  };

  explicit FakeTelegram(std::chrono::milliseconds hold = std::chrono::milliseconds(300));
  ~FakeTelegram();

  std::string baseURL() const { return server_->url(); }

  // An update ({"update_id": n, ...}) for the bot with token (every bot when empty); a held
  // getUpdates returns it at once.
  void pushUpdate(Json update, const std::string& token = "");
  // A text message update from chat (the sender is the chat).
  void pushText(int64_t updateID, int64_t chat, const std::string& text,
                const std::string& token = "");
  void addFile(const std::string& fileID, const std::string& path, std::string bytes);
  // Every call with this token is refused (401 Unauthorized).
  void refuseToken(const std::string& token);
  // From now on every getUpdates waits, counted by heldUpdates(), until releaseUpdates(); it then
  // answers at once with the updates from its offset.
  void holdUpdates();
  void releaseUpdates();
  int heldUpdates() const;
  // The next n getUpdates answer {"ok":false}.
  void failGetUpdates(int n);
  void refuseMarkdown(bool on);
  void setBotName(const std::string& username);
  // sendMessage answers only after this long (a slow chat service).
  void setSendDelay(std::chrono::milliseconds d);
  // Every call but getUpdates is answered only after d, as over a distant network.
  void setCallDelay(std::chrono::milliseconds d);

  std::vector<Call> calls() const;
  std::vector<Call> calls(const std::string& method) const;
  // Calls of the method whose field has the value.
  std::vector<Call> callsWith(const std::string& method, const std::string& field,
                              const std::string& value) const;

 private:
  void handle(ResponseWriter& w, Request& r);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::milliseconds hold_;
  bool closing_ = false;
  bool holdUpdates_ = false;
  int held_ = 0;
  std::vector<std::pair<std::string, Json>> updates_;  // token (empty: any), update
  std::map<std::string, std::pair<std::string, std::string>> files_;  // id -> path, bytes
  std::set<std::string> refused_;
  int failUpdates_ = 0;
  bool refuseMarkdown_ = false;
  std::chrono::milliseconds sendDelay_{0};
  std::chrono::milliseconds callDelay_{0};
  std::string botName_ = "fake_bot";
  int64_t nextMessageID_ = 1000;
  std::vector<Call> calls_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace zanu::test
