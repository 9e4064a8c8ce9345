#include "agent/zanu_tools.h"

namespace zanu {

Json zanuToolDefs(const liteResolved& lite) {
  (void)lite;
  return Json::array();
}

std::string zanuRunTool(std::string_view agent, std::string_view name, const Json& input, const liteResolved& lite) {
  (void)agent;
  (void)input;
  (void)lite;
  return "error: tool " + std::string(name) + " is not enabled for this agent";
}

}  // namespace zanu
