#pragma once
// Memory templates (global, project, role) and the guidance texts composed from them.
#include <string>
#include <string_view>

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

// Whole file text; "" for a blank path or any read error.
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

}  // namespace zanu
