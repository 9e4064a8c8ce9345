#pragma once
// The SSH-proxy tool "varnel": named profiles (a proxy URL and a start command each) that it
// starts, stops and tests; the routes turn its output into JSON.
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "mitm/outside_tool.h"

namespace zanu {

inline constexpr const char* kVarnelNotInstalled = "varnel not installed (run `zanu-skills install varnel`)";

// ~/.local/bin/varnel, else "varnel" on the search path, else "".
std::string varnelBin();
ToolRun runVarnel(const RunLimit& limit, const std::vector<std::string>& args);

// The profiles of the "list" output: a JSON list of objects, or a text table whose header has
// at least three columns (name, status, proxy URL per line). Output of one line or less is an
// empty list; a header of fewer columns is an error.
Result<std::vector<Json>> parseVarnelList(const std::string& output);
// The second column of the first line whose first column is the name; "unknown" when none.
std::string lookupVarnelStatusFromList(const std::string& output, const std::string& name);

}  // namespace zanu
