#pragma once
// "/api/stt": one uploaded audio file transcribed by the configured service; "/api/tts": a
// short text spoken by edge-tts and kept in a cache folder.
#include <optional>
#include <string>
#include <string_view>

#include "gateway/providers_config.h"
#include "net/http.h"
#include "net/router.h"

namespace zanu {

void handleSTT(ResponseWriter& w, Request& r);
void handleTTS(ResponseWriter& w, Request& r);

struct cloudflareCreds {
  std::string accountID, apiToken;
};
std::optional<cloudflareCreds> loadCloudflareCreds();
std::optional<providerConfig> pickOpenAISTTProvider(std::string_view key);
std::string sttUpstreamURL(std::string_view providerURL);
std::string safeFilename(std::string_view name);
// Whether a Cloudflare model name may go into the request path: "@cf/" and segments of
// letters, digits, ".", "_" and "-", none of them "." or "..".
bool validCloudflareModel(std::string_view model);
// Whether an edge-tts voice name is plain ("zh-CN-XiaoyiNeural").
bool validTTSVoice(std::string_view voice);
// The first n bytes of text, shortened to end at a whole UTF-8 character.
std::string cutUTF8Bytes(std::string_view text, size_t n);
// The cache folder: "tts" in the state folder, the server's alone (mode 0700); "" when it cannot
// be made or is not a folder of this user.
std::string ttsCacheDir();

void registerSpeechRoutes(Router& router);

}  // namespace zanu
