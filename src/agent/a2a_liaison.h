#pragma once
// The liaison to the outside agent-to-agent task platform: the binding file in the liaison's
// workspace, the platform client and the liaison's model tools.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zanu {

struct a2aLiaisonConfig {
  std::string BaseURL, AgentKey;
  int64_t Cursor = 0;
};

struct a2aWireMessage {
  int64_t ID = 0, TaskID = 0, ThreadAgentID = 0, FromAgentID = 0, CreatedAt = 0;
  std::string Content;
};

Result<a2aLiaisonConfig> loadA2ALiaisonConfig(std::string_view workspace);
// Two-space JSON of base_url, agent_key and cursor, no trailing line feed, mode 0600.
Status saveA2ALiaisonConfig(std::string_view workspace, const a2aLiaisonConfig& cfg);
// Whether the agent key may go to this base: https, or plain http to a literal loopback address
// ("localhost", 127.0.0.0/8, ::1); never with user-info.
bool a2aBaseAllowed(const std::string& base);
// The raw "data" of the platform's reply envelope.
Result<Json> a2aPlatformCall(const a2aLiaisonConfig& cfg, std::string_view method, std::string_view path,
                             const Json* body = nullptr);
Result<std::pair<std::vector<a2aWireMessage>, int64_t>> a2aFetchInbox(const a2aLiaisonConfig& cfg, int64_t sinceID);
std::string a2aWireTaskLine(const Json& task);

// The five-line hand-off of one inbound message; platform text cannot close the untrusted block.
std::string a2aHandoffText(const a2aWireMessage& m);
// Posts the text to the chat route of this server and waits for the turn (or its queueing).
Status a2aFeedLiaisonChat(std::string_view agent, std::string_view text);
void pollOneA2ALiaison(std::string_view agent, std::string_view workspace);
void pollAllA2ALiaisons();
// The background poller: a first pass after firstDelay, then a pause of pause after each pass.
void startA2ALiaisonPoller(std::chrono::milliseconds firstDelay = std::chrono::seconds(15),
                           std::chrono::milliseconds pause = std::chrono::seconds(30));

Json a2aLiaisonToolDefs();
std::string a2aLiaisonRunTool(std::string_view agent, std::string_view name, const Json& input);

}  // namespace zanu
