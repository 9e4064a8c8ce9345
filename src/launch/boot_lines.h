#pragma once
// The agent-specific tail of a pane's start-up script.
#include <string>
#include <string_view>
#include <vector>
#include "gateway/providers_config.h"

namespace zanu {

// The key agent programs send to the gateway; the gateway sends the provider's own upstream.
inline constexpr std::string_view kGatewayPlaceholderKey = "ykyzez-omhk-izf-te";

struct bootLineArgs {
  std::string agentType;  // as stored
  bool allowAllActions = false;
  bool replyInChinese = false;
  bool useCustomGateway = false;
  bool useMitm = false;
  std::string session;  // "w-N"
  std::string defaultModel;
  // The pane's workspace: the server writes the files that name it (opencode.json) itself,
  // so no value is ever expanded by the shell inside a generated file.
  std::string workspace;
};

// Script lines (an entry may span lines) that prepare and start the pane's agent program;
// empty for cursor and unknown types.
std::vector<std::string> agentBootLines(const bootLineArgs& args);

// The same with the legacy runtime settings given instead of loaded.
std::vector<std::string> agentBootLinesWith(const bootLineArgs& args, const runtimeAIConfig& ai);

// "http://127.0.0.1:<port>/api/ai-gateway/<kind>/<session>".
std::string aiGatewayAddress(std::string_view kind, std::string_view session);

// The path of Codex's model catalog: <state>/db/codex-models.json.
std::string codexCatalogPath();

}  // namespace zanu
