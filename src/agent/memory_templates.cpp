#include "agent/memory_templates.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/agent_types.h"
#include "core/pane_ids.h"
#include "core/state_paths.h"

namespace zanu {

const std::string_view defaultGlobalMemoryTemplate =
    "# Agent Memory\n"
    "\n"
    "- Your AGENT_ID is `{{AGENT_ID}}`\n"
    "- Your current directory is `{{WORKSPACE}}`\n"
    "- Your agent_type is `{{AGENT_TYPE}}`\n"
    "- Ask the user to set your project directory\n"
    "\n"
    "## Collaboration\n"
    "\n"
    "You run inside tmux and can collaborate with other agents through the `zanu-agent` skill:\n"
    "- `zanu-agent ls` — discover other panes\n"
    "- `zanu-agent msg <pane> <text>` — dispatch a task or ask for help\n"
    "- `zanu-agent capture <pane>` — check another agent's progress\n"
    "\n"
    "Run `zanu-agent help` first to see all subcommands (note it is `help`, not `--help`).\n"
    "\n"
    "## Tool routing (intent → which tool to use)\n"
    "\n"
    "- todo / task list / \"what's left\" → `zanu-todo` (`zanu-todo add/start/done/drop`); "
    "don't write these into scratch notes\n"
    "- message another agent → `zanu-agent msg`\n"
    "- fork / inherit an agent → `zanu-agent fork`\n"
    "- read the raw conversation / feed context to a fork → `quillet`\n"
    "\n"
    "## Constraints\n"
    "\n"
    "<!-- Write the mandatory constraints every agent must follow here. -->\n";

const std::string_view defaultZanuGuidanceTemplate =
    "# {{AGENT_ID}} · 产品项目经理\n"
    "\n"
    "<!-- 这里写对这位 PM 的个性化要求(团队约定、汇报口径、偏好等),改完下一轮对话即生效。 -->\n";

std::string memoryTemplatesDir() { return pathJoin({statePaths().stateRoot, "memory"}); }
std::string globalMemoryTemplatePath() { return pathJoin({memoryTemplatesDir(), "global.md"}); }
std::string projectTemplatesDir() { return pathJoin({memoryTemplatesDir(), "projects"}); }
std::string agentTemplatesDir() { return pathJoin({memoryTemplatesDir(), "agents"}); }

namespace {

bool isSlugBreak(unsigned char c) {
  return c < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
         c == '<' || c == '>' || c == '|';
}

std::string templatePath(const std::string& dir, std::string_view name) {
  std::string slug = sanitizeTemplateSlug(name);
  if (slug.empty()) return "";
  return pathJoin({dir, slug + ".md"});
}


}  // namespace

std::string sanitizeTemplateSlug(std::string_view name) {
  std::string s = trimSpace(name);
  if (s.ends_with(".md")) s.resize(s.size() - 3);
  std::string out;
  out.reserve(s.size());
  bool inBreak = false;
  for (char ch : s) {
    if (isSlugBreak(static_cast<unsigned char>(ch))) {
      if (!inBreak) out.push_back('-');
      inBreak = true;
    } else {
      out.push_back(ch);
      inBreak = false;
    }
  }
  return trimChars(out, "-. ");
}

std::string projectTemplatePath(std::string_view name) {
  return templatePath(projectTemplatesDir(), name);
}

std::string roleTemplatePath(std::string_view name) {
  return templatePath(agentTemplatesDir(), name);
}

std::string loadTemplateFile(std::string_view path) {
  if (isBlank(path)) return "";
  auto text = readFile(std::string(path));
  return text ? std::move(*text) : std::string();
}

std::string ensureGlobalMemoryTemplate() {
  std::string path = globalMemoryTemplatePath();
  if (fileExists(path)) return path;
  if (auto st = mkdirAll(pathDir(path), 0755); !st) {
    logf("[memory-template] mkdir failed: {}", st.error().message);
    return path;
  }
  if (auto st = writeFileDirect(path, defaultGlobalMemoryTemplate, 0644, false); !st) {
    logf("[memory-template] seed write failed: {}", st.error().message);
  }
  return path;
}

std::string substituteTemplatePlaceholders(std::string_view text, std::string_view agentID,
                                           std::string_view workspace, std::string_view agentType) {
  const std::string id = paneSessionOf(agentID);
  const std::string type = normalizeAgentType(agentType);
  const std::pair<std::string_view, std::string_view> subs[] = {
      {"{{AGENT_ID}}", id}, {"{{WORKSPACE}}", workspace}, {"{{AGENT_TYPE}}", type}};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (text[i] == '{') {
      for (const auto& [key, value] : subs) {
        if (text.substr(i).starts_with(key)) {
          out += value;
          i += key.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

std::string composeAgentMemory(std::string_view agentID, std::string_view workspace,
                               std::string_view agentType, std::string_view projectTemplate,
                               std::string_view roleTemplate) {
  std::vector<std::string> parts;
  auto add = [&](const std::string& path) {
    std::string t = trimSpace(loadTemplateFile(path));
    if (!t.empty()) parts.push_back(std::move(t));
  };
  add(ensureGlobalMemoryTemplate());
  if (std::string p = projectTemplatePath(projectTemplate); !p.empty()) add(p);
  if (std::string p = roleTemplatePath(roleTemplate); !p.empty()) add(p);
  std::string text = joinStrings(parts, "\n\n");
  if (text.empty()) text = defaultGlobalMemoryTemplate;
  return substituteTemplatePlaceholders(text, agentID, workspace, agentType);
}

}  // namespace zanu
