#pragma once
// The event hub's routes: its WebSocket channel, pushes on behalf of HTTP callers, the
// request-and-answer routes, the client list, the header echo and the webhook.
#include "net/http.h"
#include "net/router.h"

namespace zanu {

void handleChatPush(ResponseWriter& w, Request& r);
void handleChatPingClient(ResponseWriter& w, Request& r);
void handleChatExecJS(ResponseWriter& w, Request& r);
void handleChatCodeOpen(ResponseWriter& w, Request& r);
void handleWsClients(ResponseWriter& w, Request& r);
void handleChatDebug(ResponseWriter& w, Request& r);
void handleChatWebhook(ResponseWriter& w, Request& r);

// "/api/chat/ws" and the "/api/chat/..." routes.
void registerHubRoutes(Router& router);

}  // namespace zanu
