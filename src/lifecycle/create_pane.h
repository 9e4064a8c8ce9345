#pragma once
// Pane creation: the creation route, the worker number, and the making of the pane itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "base/error.h"
#include "agent/memory_templates.h"
#include "base/json.h"
#include "gateway/runtime_ai.h"
#include "mitm/proxy_settings.h"
#include "net/http.h"

namespace zanu {

struct paneCreateOptions {
  std::string initScript;
  bool replyInChinese = true;
  bool useCustomGateway = true;
  bool useProxy = false;
  std::optional<proxySettings> proxy;
  std::optional<std::string> windowName;
  std::string masterPane;
  std::string masterAgentType;
  bool inheritGuidance = true;
  std::string projectTemplate;
  std::string roleTemplate;
  std::optional<runtimeAIOverride> runtimeAI;
};

struct paneCreateSpec {
  std::string session;  // "w-N"
  std::string title;
  std::string role;
  std::string defaultModel;
  std::string agentType;  // canonical
  std::string workspace;
  std::string initScript;
  int64_t workerNumber = 0;
  bool allowAllActions = true;
  bool replyInChinese = true;
  bool useCustomGateway = true;
  bool useProxy = false;
  std::string proxyPassword;
  std::string proxyRule;
  std::string masterPane;  // empty: bound under w-1001 unless skipBind
  std::string masterAgentType;
  bool inheritGuidance = true;
  std::string projectTemplate;
  std::string roleTemplate;
  bool skipBind = false;
  bool skipStart = false;  // neither the tmux session nor the agent start
  std::optional<runtimeAIOverride> runtimeAI;
};

// "/api/panes/create" and "/api/tmux/create": every answer has status 200; refusals are
// {"error": text, "success": false}. A non-blank "init_script" is refused, before anything is
// made, unless the caller may type into panes ("termd_write", or "api_full").
void handleCreatePane(ResponseWriter& w, Request& r);

// Checks the agent type, takes the next worker number and makes the pane under the
// defaults every user-made pane shares. On error the reply is {"success": false}.
Result<Json> doCreatePane(const std::string& title, const std::string& role,
                          const std::string& defaultModel, const std::string& agentType,
                          bool allowAllActions, const paneCreateOptions& opts);

// The next free worker number, committed to "worker_index" before it is returned.
Result<int64_t> allocateWorkerNumber();

// Workspace folder, guidance file, tmux session, `agent_config` row, binding and agent start.
Result<Json> createManagedPane(const paneCreateSpec& spec);

// Writes the guidance file unless the type has none or something exists at its path.
void writeAgentGuidanceFile(std::string_view workspace, std::string_view agentType,
                            std::string_view target, std::string_view projectTemplate,
                            std::string_view roleTemplate);

}  // namespace zanu
