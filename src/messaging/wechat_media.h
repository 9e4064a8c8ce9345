#pragma once
// The items of a WeChat message and the media they point at: lenient decoding, CDN addresses,
// AES keys, the attachments built from them and voice-note downloads.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "messaging/im.h"
#include "messaging/wechat_client.h"

namespace zanu {

struct weChatCDNMedia {
  std::string encrypt_query_param;
  std::string aes_key;
  int64_t encrypt_type = 0;
  std::string full_url;
};
struct weChatTextItem {
  std::string text;
};
struct weChatVoiceItem {
  std::optional<weChatCDNMedia> media;
  int64_t encode_type = 0, bits_per_sample = 0, sample_rate = 0, playtime = 0;
  std::string text;
};
struct weChatImageItem {
  std::optional<weChatCDNMedia> media, thumb_media;
  std::string aeskey;
  std::string url;
};
struct weChatFileItem {
  std::optional<weChatCDNMedia> media;
  std::string file_name, md5, len;
};
struct weChatVideoItem {
  std::optional<weChatCDNMedia> media, thumb_media;
  int64_t video_size = 0, play_length = 0;
  std::string video_md5;
};

struct weChatItem {
  int64_t type = 0;
  std::optional<weChatTextItem> text_item;
  std::optional<weChatVoiceItem> voice_item;
  std::optional<weChatImageItem> image_item;
  std::optional<weChatFileItem> file_item;
  std::optional<weChatVideoItem> video_item;
  Json extra = Json::object();  // keys this system does not read, for diagnostics
};

// Each record is decoded on its own; one that does not fit is absent, the rest still reads.
weChatItem weChatItemFromJSON(const Json& j);
Json weChatItemToJSON(const weChatItem& it);

std::string weChatCDNDownloadURL(const std::optional<weChatCDNMedia>& m);
std::optional<std::string> weChatParseAESKey(std::string_view keyText);
std::string weChatGuessFilename(std::string_view fallback, std::string_view address);
std::optional<botAttachment> weChatBuildAttachmentFromImage(const std::optional<weChatImageItem>& img);
std::optional<botAttachment> weChatBuildAttachmentFromFile(const std::optional<weChatFileItem>& f);
std::optional<botAttachment> weChatBuildAttachmentFromVideo(const std::optional<weChatVideoItem>& v);
std::vector<botAttachment> weChatExtractAttachments(const std::vector<weChatItem>& items);

// A GET of media: 60 s, 100 MiB. publicOnly: the address must be https and connect to a
// public address (addresses taken from chat content).
IMResult<std::string> weChatDownloadFile(const std::string& address, bool publicOnly = false);
std::string weChatDownloadVoiceCDN(const std::optional<weChatVoiceItem>& voice);
std::string weChatDownloadVoiceByMsgID(const weChatState& st, std::string_view msgID,
                                       std::string_view contextToken);

// An address from chat content that may be fetched: https only.
bool weChatContentURLAllowed(std::string_view url);

}  // namespace zanu
