#pragma once
// The built-in agent's tools: their definitions in the Anthropic tool format and their runner.
// A result is one text; failures are texts that begin with "error: ".
#include <string>
#include <string_view>

#include "agent/lite_config.h"
#include "base/json.h"

namespace zanu {

// The definitions the model gets; empty when no tool is enabled.
Json zanuToolDefs(const liteResolved& lite);
// Never fails: every problem becomes the result text. input may be null (no input object).
std::string zanuRunTool(std::string_view agent, std::string_view name, const Json& input, const liteResolved& lite);

}  // namespace zanu
