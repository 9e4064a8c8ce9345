#pragma once
// Memory templates (global, project, role) and the guidance texts composed from them.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/foreign_files.h"
#include "core/request_file.h"

namespace zanu {

// The seed of the global template and the fallback of composeAgentMemory.
extern const std::string_view defaultGlobalMemoryTemplate;
// The guidance of a built-in agent ("zanu") that has no role template text.
extern const std::string_view defaultZanuGuidanceTemplate;

std::string memoryTemplatesDir();  // <state>/memory
std::string globalMemoryTemplatePath();
std::string projectTemplatesDir();
std::string agentTemplatesDir();

// The file name a template name stands for (without ".md"); "" when nothing is left.
std::string sanitizeTemplateSlug(std::string_view name);
// "<dir>/<slug>.md", or "" for an empty slug.
std::string projectTemplatePath(std::string_view name);
std::string roleTemplatePath(std::string_view name);

// Template folders and agents' guidance files are places agents write: every read, write and
// delete there opens below a trusted folder without following a link. The trusted folder of a
// path below the state folder is the state folder itself (a link standing for "memory" or one of
// its folders is never followed); of any other path, its own folder (a guidance file is reached
// below its workspace by the caller).
ForeignPath templatePlace(const std::string& path);

// Whole file text: a regular file reached without a link, without waiting, within the request
// bound; "" for a blank path or a missing file, the refusal otherwise.
std::expected<std::string, FileRefusal> readTemplateFile(std::string_view path);
std::expected<std::string, FileRefusal> readTemplateFile(const ForeignPath& place);
// The same with "" for any refusal.
std::string loadTemplateFile(std::string_view path);
// Writes the built-in global template when no entry exists; returns the path either way.
std::string ensureGlobalMemoryTemplate();

// One left-to-right pass: {{AGENT_ID}} (id before the first ":"), {{WORKSPACE}} and
// {{AGENT_TYPE}} (canonical type); replacement values are not scanned again.
std::string substituteTemplatePlaceholders(std::string_view text, std::string_view agentID,
                                           std::string_view workspace, std::string_view agentType);

// Global, project and role template texts joined by one empty line (the built-in global text
// when all are empty), placeholders filled in.
std::string composeAgentMemory(std::string_view agentID, std::string_view workspace,
                               std::string_view agentType, std::string_view projectTemplate,
                               std::string_view roleTemplate);

// The names (without ".md") of the folder's ".md" files, sorted; none when the folder cannot be read.
std::optional<std::vector<std::string>> listTemplateSlugs(const std::string& folder);
std::optional<std::vector<std::string>> listProjectTemplates();
std::optional<std::vector<std::string>> listRoleTemplates();
// Copies every embedded role file that is missing from the role folder (edited ones stay).
void ensureRoleMemoryTemplates();
// The greeting lines after "## 开场白", trimmed; "" without one.
std::string extractOpeningSection(std::string_view text);
// paneID: the short id. The employee greeting, else the role's opening section, else a generic line.
std::string agentOpeningGreeting(std::string_view paneID);

struct liteFrontmatter {
  std::string Profile;  // lower case
  std::string Name;
  std::vector<std::string> Tools;
  bool HasTools = false;  // a "tools" key was present, even with an empty list
  std::string Body;       // the text after the front matter
};
liteFrontmatter parseLiteFrontmatter(std::string_view text);
std::vector<std::string> parseLiteList(std::string_view value);

// The guidance file of an agent type relative to the workspace, "" for none.
std::string guidanceFilenameForAgentType(std::string_view agentType);
// The guidance text of a pane: composeAgentMemory, or for the built-in agent its role template alone.
std::string composeGuidanceContent(std::string_view workspace, std::string_view agentType,
                                   std::string_view target, std::string_view projectTemplate,
                                   std::string_view roleTemplate);
// Writes text to a fresh sibling and renames it over the path, below its trusted folder.
Status writeTemplateFile(const std::string& path, std::string_view text);
// Removes the template file (a link there as itself); a missing one is no error.
Status removeTemplateFile(const std::string& path);

}  // namespace zanu
