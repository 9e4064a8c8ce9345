#pragma once
// A small client of the Telegram Bot API. Every address carries the bot token, so no error,
// log line or reply of this client names an address: a failure names the method and the
// network cause only.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "messaging/im.h"

namespace zanu {

struct tgUser {
  int64_t id = 0;
  std::string username, first_name, last_name, language_code;
};
struct tgChat {
  int64_t id = 0;
};
// The file records of the Bot API share these fields (each reads only its own keys).
struct tgFile {
  std::string file_id;
  std::string file_name;
  std::string mime_type;
  int64_t file_size = 0;
  int64_t duration = 0, width = 0, height = 0, length = 0;
};
using tgVoice = tgFile;
using tgAudio = tgFile;
using tgPhotoSize = tgFile;
using tgDocument = tgFile;
using tgVideo = tgFile;
using tgVideoNote = tgFile;

struct tgMessage {
  int64_t message_id = 0;
  int64_t date = 0;
  std::string text, caption;
  tgUser from;
  tgChat chat;
  std::optional<tgVoice> voice;
  std::optional<tgAudio> audio;
  std::vector<tgPhotoSize> photo;
  std::optional<tgDocument> document;
  std::optional<tgVideo> video;
  std::optional<tgVideoNote> video_note;
};
struct tgCallbackQuery {
  std::string id;
  tgUser from;
  std::optional<tgMessage> message;
  std::string data;
};
struct tgUpdate {
  int64_t update_id = 0;
  std::optional<tgMessage> message;
  std::optional<tgMessage> edited_message;
  std::optional<tgCallbackQuery> callback_query;
};
struct tgGetUpdatesResp {
  bool ok = false;
  std::vector<tgUpdate> result;
};

tgMessage tgMessageFromJSON(const Json& j);
tgCallbackQuery tgCallbackQueryFromJSON(const Json& j);
tgUpdate tgUpdateFromJSON(const Json& j);
// Fails when the body is not a JSON object or its "result" is no list.
IMResult<tgGetUpdatesResp> tgDecodeGetUpdates(std::string_view body);

// A decoded reply and/or an error: a refusal ("ok": false) gives both, a failure to reach the
// service or to decode its reply gives the error alone.
struct tgReply {
  std::optional<Json> reply;
  std::optional<IMError> error;
  bool ok() const { return !error; }
};

using tgForm = std::vector<std::pair<std::string, std::string>>;

// Client-side limits: Telegram gives its calls none, and a half-open connection must not hold
// a worker for good. The long poll's limit stays above its 30 s wait.
struct tgClientTimeouts {
  std::chrono::milliseconds call{30000};
  std::chrono::milliseconds longPoll{45000};
  std::chrono::milliseconds download{60000};
};
tgClientTimeouts tgTimeouts();
void setTGClientTimeouts(const tgClientTimeouts& t);

inline constexpr int64_t kTGDownloadMaxBytes = 52428800;

// The endpoint's method address ("/bot<token>/<method>"), for the callers in this module.
std::string tgMethodURL(std::string_view token, std::string_view method);

tgReply tgPostFormWithToken(std::string_view token, std::string_view method, const tgForm& form);
// A JSON object posted to a method; the same reply rules as the form call.
tgReply tgPostJSONWithToken(std::string_view token, std::string_view method, const Json& body);
tgReply sendTGTextWithToken(std::string_view token, std::string_view chatID, std::string_view text,
                            std::string_view parseMode);
tgReply sendTGPhotoWithToken(std::string_view token, std::string_view chatID,
                             std::string_view photo, std::string_view caption);
tgReply editTGMessageTextWithToken(std::string_view token, std::string_view chatID,
                                   int64_t messageID, std::string_view text);
tgReply sendTGChatActionWithToken(std::string_view token, std::string_view chatID,
                                  std::string_view action);
IMResult<std::string> tgResolveFileURL(std::string_view token, std::string_view fileID);
IMResult<std::string> tgDownloadFile(std::string_view token, std::string_view fileID);
// The long poll: GET getUpdates?timeout=30&offset=N. stopped, when given, abandons the wait.
IMResult<tgGetUpdatesResp> tgGetUpdates(std::string_view token, int64_t offset,
                                        const std::function<bool()>& stopped = {});

// The token's fingerprint for log lines and stored keys: SHA-256 of "tg-webhook:" + token,
// first 12 bytes as hex.
std::string tgWebhookKey(std::string_view token);

}  // namespace zanu
