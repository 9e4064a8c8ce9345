#pragma once
// The routes that connect OpenClaw, an outside agent program with a gateway of its own, with
// this server: how the browser reaches that gateway, a loopback relay that lets it use the
// configured model provider, and sending a chat message through an OpenClaw channel.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/json.h"
#include "net/http.h"
#include "net/router.h"

namespace zanu {

// The part of a forwarding header before its first comma, trimmed.
std::string firstForwardedHeaderValue(std::string_view value);
// "ws(s)://<host>/openclaw/" as the browser reaches this server (forwarding headers first).
std::string openClawProxyWebSocketURL(const Request& r);
// The newest direct WeChat session of the master pane's OpenClaw profile, else one built from
// its last account file, else "main".
std::string resolvePreferredOpenClawSessionKey();
// "w-1001" for "w-1001" and "w-1001:main.0"; "" for a blank id.
std::string openclawProfileFromPaneID(std::string_view paneID);

struct openclawMessageSendResult {
  bool success = false;
  std::string profile, channel, target, message;
  std::string messageID;  // "message_id", left out when empty
  std::string output;     // left out when empty
  bool timedOut = false;  // "timed_out", left out when false
  Json toJson() const;
};

// The send limit: 20 s for a value below 1, at most 120 s.
std::chrono::seconds openclawSendTimeout(int64_t seconds);
// The argument list of one send (without the program name).
std::vector<std::string> openclawSendArguments(const std::string& profile, const std::string& channel,
                                               const std::string& target, const std::string& message);
openclawMessageSendResult parseOpenClawMessageSendResult(const std::string& profile, const std::string& channel,
                                                         const std::string& target, const std::string& message,
                                                         bool timedOut, std::string_view output);
// Runs "openclaw ... message send ..." (search path, no shell, own process group, killed at the
// limit). The error is none when the output says "Sent via", whatever the exit status.
openclawMessageSendResult sendOpenClawMessage(const std::string& profile, const std::string& channel,
                                              const std::string& target, const std::string& message,
                                              std::chrono::milliseconds limit, std::optional<std::string>& error);

void handleOpenClawGatewayInfo(ResponseWriter& w, Request& r);
void handleOpenClawProviderProxy(ResponseWriter& w, Request& r);
void handleOpenClawMessageSend(ResponseWriter& w, Request& r);

// "/api/openclaw/gateway", "/api/openclaw/provider/", "/api/openclaw/message/send".
void registerOpenClawRoutes(Router& router);

}  // namespace zanu
