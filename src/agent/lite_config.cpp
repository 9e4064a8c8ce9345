#include "agent/lite_config.h"

namespace zanu {

std::string zanuAgentIDLine(std::string_view agent) {
  return "你自己的 AGENT_ID 是 " + std::string(agent) + "。";
}

liteResolved resolveLiteConfig(std::string_view agent, std::string_view workspace) {
  liteResolved r;
  r.Profile = "dispatcher";
  r.System = zanuAgentIDLine(agent);
  r.Workspace = std::string(workspace);
  return r;
}

}  // namespace zanu
