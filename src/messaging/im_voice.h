#pragma once
// Voice notes sent to a messaging account, turned into text.
#include <string>
#include <string_view>

#include "messaging/im.h"

namespace zanu {

IMResult<std::string> imTranscribeVoice(std::string_view data, std::string_view format,
                                        std::string_view filename);

}  // namespace zanu
