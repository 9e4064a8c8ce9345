#pragma once
// Custom tools of the lite configuration: a program and an argument template whose
// placeholders are filled from the model's validated input, run without a shell.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/lite_config.h"
#include "base/json.h"

namespace zanu {

struct liteToolParam {
  std::string Type, Pattern;
  std::vector<std::string> Enum;
  int64_t MaxLen = 0;
  bool Required = false;
};

struct liteCustomTool {
  std::string Description, Risk;
  std::vector<std::string> Argv;
  std::map<std::string, liteToolParam> Params;
  int64_t TimeoutSec = 0;
  int64_t MaxOutputKB = 0;
};

liteCustomTool parseLiteCustomTool(const Json& j);
// 0 or less: 30 s; above 300: 300 s.
int liteToolTimeoutSec(int64_t configured);
// 0 or less: 16 KiB.
size_t liteToolOutputCap(int64_t configuredKB);

Json liteCustomToolDefs(const liteResolved& lite);
std::string runLiteCustomTool(const liteResolved& lite, std::string_view agent, std::string_view name, const Json& input);
// (value, error): an empty error means success.
std::pair<std::string, std::string> validateLiteParam(std::string_view name, const Json& input, const liteToolParam& p);
// NAME=value for each allow-listed variable the server has a non-blank value for.
std::vector<std::string> liteToolSafeEnv();

}  // namespace zanu
