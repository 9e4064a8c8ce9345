#pragma once
// "/api/tmux/reply_text": a pane's latest reply as one text block with its status and tokens.
#include "net/http.h"

namespace zanu {

void handleAgentReplyText(ResponseWriter& w, Request& r);

}  // namespace zanu
