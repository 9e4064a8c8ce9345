#pragma once
// The routes that list, read, write and delete memory templates and agents' guidance files.
#include <string>
#include <string_view>

#include "net/http.h"

namespace zanu {

void handleMemoryTemplates(ResponseWriter& w, Request& r);
void handleMemoryTemplateByName(ResponseWriter& w, Request& r);

struct resolvedTemplate {
  std::string scope, name, path;  // all empty for an invalid name
};
resolvedTemplate resolveTemplatePath(std::string_view name);
// (path, file name) of the pane's guidance file; found false when it has none. The file is
// reached below the workspace (its trusted folder) without following a link.
struct agentGuidance {
  std::string path, filename;
  bool found = false;
  std::string workspace;
};
agentGuidance agentGuidancePath(std::string_view pane);
// False for a blank path, an unreadable entry or a folder.
bool fileExistsPlain(const std::string& path);

}  // namespace zanu
