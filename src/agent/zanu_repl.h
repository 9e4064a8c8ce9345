#pragma once
// The console chat client of a built-in agent ("zanu-repl", "dispatcher-repl"): reads lines
// from standard input, posts them to the chat route and renders the event stream in colour.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zanu {

// The process's exit status.
int runZanuREPL(const std::vector<std::string>& args);
// One exchange with the chat route; the rendered events go to standard output.
Status zanuREPLTurn(std::string_view server, std::string_view agent, std::string_view text);
// What one event prints.
std::string zanuREPLRenderEvent(const Json& event);

}  // namespace zanu
