#include "messaging/im_voice.h"

namespace zanu {

// No speech-to-text service is wired in yet: every voice note gets its failure reply.
IMResult<std::string> imTranscribeVoice(std::string_view, std::string_view, std::string_view) {
  return imFail("voice transcription not available");
}

}  // namespace zanu
