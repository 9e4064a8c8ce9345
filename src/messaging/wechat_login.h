#pragma once
// WeChat QR logins: bound to an existing account (run while its transport is built), or as a
// session that creates a new account once the user confirms.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "messaging/im.h"
#include "messaging/wechat_client.h"

namespace zanu {

struct weChatQRCodeResp {
  std::string qrcode;
  std::string qrcode_img_content;
};
struct weChatQRStatusResp {
  std::string status, bot_token, ilink_bot_id, baseurl, ilink_user_id, redirect_host;
};

// The waits of a login; the defaults are the real values, tests shorten them.
struct weChatLoginTimings {
  using ms = std::chrono::milliseconds;
  ms pause{1000};           // between two status polls
  ms deadline{480000};      // from the first code on
  ms keepSession{660000};   // a session stays readable this long after its start
  ms keepCancelled{2000};   // ... and this long after a cancel
};
weChatLoginTimings weChatLoginTimingsNow();
void setWeChatLoginTimings(const weChatLoginTimings& t);

IMResult<weChatQRCodeResp> weChatFetchQRCode();
weChatQRStatusResp weChatPollQRStatus(std::string_view origin, std::string_view qrcode);

// Blocks until the login ends; stopped (optional) ends it early (the account's worker stopped).
IMResult<weChatState> weChatDoQRLogin(const imAccount& acc, const std::function<bool()>& stopped = {});

class weChatLoginSession {
 public:
  struct Snapshot {
    std::string state, qrcodeURL, detail;
    int64_t accountID = 0;
  };
  std::string ID;
  std::chrono::steady_clock::time_point createdAt;

  Snapshot snapshot() const;
  void set(std::string_view state, std::string_view qrcodeURL, std::string_view detail);
  void setCreated(int64_t accountID);
  void cancel();
  bool cancelled() const;
  // True when cancelled before d passed.
  bool waitCancelled(std::chrono::milliseconds d);
  void runLoop(weChatQRCodeResp first);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string state_ = "qr_wait", qrcodeURL_, detail_;
  int64_t accountID_ = 0;
  bool stopped_ = false;
};

IMResult<std::shared_ptr<weChatLoginSession>> weChatStartLoginSession();
std::shared_ptr<weChatLoginSession> weChatGetLoginSession(std::string_view id);
// Takes the session out of the registry and cancels it.
void weChatRemoveLoginSession(std::string_view id);
void weChatCancelAllPendingLogins();
IMResult<int64_t> weChatCreateAccountFromState(const weChatState& st);

}  // namespace zanu
