#pragma once
// Voice notes sent to a messaging account, turned into text through this server's own
// speech-to-text route.
#include <cstdint>
#include <string>
#include <string_view>

#include "messaging/im.h"

namespace zanu {

IMResult<std::string> imTranscribeVoice(std::string_view data, std::string_view format,
                                        std::string_view filename);
IMResult<std::string> imConvertToSTTFormat(std::string_view data, std::string_view format,
                                           std::string_view filename);
IMResult<std::string> silkToWAV(std::string_view data);
IMResult<std::string> amrToWAV(std::string_view data);
std::string pcmToWAV(std::string_view pcm, uint32_t sampleRate);
IMResult<std::string> imCallSTT(std::string_view audio, std::string_view filename);
std::string safeVoiceFilename(std::string_view name);
// A multipart/form-data body with one file part; the content type (with its boundary) is
// written to contentType.
std::string imMultipartFileBody(std::string_view field, std::string_view filename,
                                std::string_view data, std::string& contentType,
                                const std::vector<std::pair<std::string, std::string>>& fields = {});

}  // namespace zanu
