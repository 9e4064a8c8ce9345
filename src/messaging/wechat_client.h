#pragma once
// The WeChat bot service's HTTP interface ("ilink/bot/..."): the two request operations every
// WeChat call goes through, and the per-account login state file.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "messaging/im.h"
#include "net/http.h"

namespace zanu {

// The bot service's origin (ZANU_WECHAT_API) and the media CDN's (ZANU_WECHAT_CDN).
std::string weChatDefaultOrigin();
std::string weChatCDNOrigin();

inline constexpr size_t kWeChatReplyCap = 1048576;
inline constexpr std::string_view kWeChatStateMarker = "stored-in-db-dir";

// The login of one account; kept only in its state file (mode 0600).
struct weChatState {
  std::string bot_token;
  std::string base_url;
  std::string ilink_user_id;
  std::string ilink_bot_id;
  std::string get_updates_buf;
};

std::string weChatStatePath(int64_t accountID);
// None when the file is missing, unreadable, not such an object or has a blank token; a blank
// base reads as the default origin.
std::optional<weChatState> weChatLoadState(int64_t accountID);
// A worker passes its stop: asked under the lock that weChatRemoveState takes, so once the
// worker is told to stop and the file removed, that worker never writes the file again.
void weChatSaveState(int64_t accountID, const weChatState& st, const std::function<bool()>& stopped = {});
void weChatRemoveState(int64_t accountID);

void weChatCommonHeaders(Headers& h);
// Base64 of the decimal text of a random unsigned 32-bit number.
std::string weChatRandomUIN();
// "zanu-wechat-" and 8 random hex digits.
std::string weChatClientID();
std::string weChatJoinURL(std::string_view base, std::string_view path);

IMResult<std::string> weChatGet(std::string_view base, std::string_view path,
                                std::chrono::milliseconds timeout);
// body may be null (just the envelope); "base_info" is always the client's own.
IMResult<std::string> weChatPost(std::string_view base, std::string_view path, std::string_view token,
                                 const Json* body, std::chrono::milliseconds timeout,
                                 const std::function<bool()>& stopped = {});

// Only https addresses that connect to a public address may be fetched from chat content.
bool weChatPublicIP(std::string_view ip);

}  // namespace zanu
