#pragma once
// The built-in agent's tools: their definitions in the Anthropic tool format and their runner.
// A result is one text; failures are texts that begin with "error: ".
#include <string>
#include <string_view>

#include "agent/lite_config.h"
#include "base/json.h"

namespace zanu {

// Every built-in definition, built afresh on each call.
Json zanuAllToolDefs();
// The definitions the model gets; empty when no tool is enabled.
Json zanuToolDefs(const liteResolved& lite);
// Never fails: every problem becomes the result text. input may be null (no input object).
std::string zanuRunTool(std::string_view agent, std::string_view name, const Json& input, const liteResolved& lite);

// At most n bytes of text, ending at a whole UTF-8 character.
std::string zanuCutUTF8(std::string_view text, size_t n);
// A command as log lines show it: 120 bytes at most (commands carry keys).
std::string zanuLogPreview(std::string_view command);

}  // namespace zanu
