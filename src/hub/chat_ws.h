#pragma once
// "/api/chat/ws": a browser window's connection to the event hub, with its read and write tasks.
#include <memory>
#include "hub/chat_client.h"
#include "net/http.h"

namespace zanu {

inline constexpr uint64_t kChatReadLimit = 8u << 20;

void handleChatWS(ResponseWriter& w, Request& r);
// The read task: handles the browser's messages until the first read error, then unregisters.
void readPump(const std::shared_ptr<chatClient>& c);
// The write task: queued frames and a ping every period, until a write fails or the queue closes.
void writePump(const std::shared_ptr<chatClient>& c);

}  // namespace zanu
