#include "agent/memory_templates.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/dir_walk.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/foreign_dirs.h"
#include "core/foreign_files.h"
#include "core/agent_types.h"
#include "core/pane_ids.h"
#include "core/state_paths.h"
#include "agent/employee_templates.h"
#include "base/embedded.h"
#include "core/pane_row.h"
#include <algorithm>
#include <filesystem>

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

ForeignPath templatePlace(const std::string& path) {
  std::string full = pathClean(path);
  if (!pathIsAbs(full)) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    if (!ec) full = pathClean(abs.string());
  }
  if (auto under = foreignPathUnder(statePaths().stateRoot, full)) return *under;
  return ForeignPath{pathDir(full), pathBase(full)};
}

std::expected<std::string, FileRefusal> readTemplateFile(const ForeignPath& place) {
  auto text = readForeignFile(place, kRequestFileMaxBytes);
  if (!text && text.error().kind == FileRefusal::Kind::Missing) return std::string();
  return text;
}

std::expected<std::string, FileRefusal> readTemplateFile(std::string_view path) {
  if (isBlank(path)) return std::string();
  return readTemplateFile(templatePlace(std::string(path)));
}

std::string loadTemplateFile(std::string_view path) {
  auto text = readTemplateFile(path);
  return text ? std::move(*text) : std::string();
}

// Whether any entry (a link too) stands at the template's name; a link on the way counts as one,
// so nothing is seeded through it.
bool templateEntryExists(const std::string& path) {
  auto st = statForeign(templatePlace(path));
  return st || st.error() != ENOENT;
}

std::string ensureGlobalMemoryTemplate() {
  std::string path = globalMemoryTemplatePath();
  if (templateEntryExists(path)) return path;
  if (auto st = writeTemplateFile(path, defaultGlobalMemoryTemplate); !st) {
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

Status writeTemplateFile(const std::string& path, std::string_view text) {
  // Template folders are writable by agents: the folders are made and the file replaced below
  // the trusted folder without following a link.
  return writeForeignFile(templatePlace(path), text);
}

Status removeTemplateFile(const std::string& path) { return removeForeign(templatePlace(path)); }

std::optional<std::vector<std::string>> listTemplateSlugs(const std::string& folder) {
  // Only plain files are templates: a link, a pipe or a folder named ".md" is none.
  auto entries = listForeignDir(templatePlace(folder));
  if (!entries) return std::nullopt;
  std::vector<std::string> out;
  for (const ForeignEntry& e : *entries) {
    if (e.type == ForeignEntry::Type::File && e.name.ends_with(".md")) out.push_back(e.name.substr(0, e.name.size() - 3));
  }
  return out;
}

std::optional<std::vector<std::string>> listProjectTemplates() { return listTemplateSlugs(projectTemplatesDir()); }
std::optional<std::vector<std::string>> listRoleTemplates() { return listTemplateSlugs(agentTemplatesDir()); }

std::vector<std::pair<std::string, std::string_view>> embeddedRoleFiles() {
  constexpr std::string_view prefix = "embed/agent-roles/";
  std::vector<std::pair<std::string, std::string_view>> out;
  for (const auto& f : embeddedFiles()) {
    if (!f.path.starts_with(prefix)) continue;
    std::string_view name = f.path.substr(prefix.size());
    if (name.find('/') != std::string_view::npos || !name.ends_with(".md")) continue;
    out.emplace_back(std::string(name), f.data);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void ensureRoleMemoryTemplates() {
  std::string dir = agentTemplatesDir();
  for (const auto& [name, data] : embeddedRoleFiles()) {
    std::string path = pathJoin({dir, name});
    if (templateEntryExists(path)) continue;
    if (auto st = writeTemplateFile(path, data); !st) {
      logf("[memory-template] seed role {} failed: {}", name, st.error().message);
    }
  }
}

std::string extractOpeningSection(std::string_view text) {
  std::vector<std::string> lines = splitString(text, "\n");
  std::vector<std::string> collected;
  bool in = false;
  for (const auto& line : lines) {
    std::string t = trimSpace(line);
    if (!in) {
      if (t.starts_with("## 开场白")) in = true;
      continue;
    }
    if (t.starts_with("## ") || t.starts_with("# ") || t.starts_with("<!--")) break;
    collected.push_back(line);
  }
  return trimSpace(joinStrings(collected, "\n"));
}

std::string agentOpeningGreeting(std::string_view paneID) {
  std::string role, title, type, workspace;
  if (auto row = loadPaneRow(std::string(paneID) + ":main.0"); row && *row) {
    role = (*row)->roleTemplate;
    title = (*row)->title;
    type = (*row)->agentType;
    workspace = (*row)->workspace;
  }
  if (std::string slug = sanitizeTemplateSlug(role); !slug.empty()) {
    employeeTemplate emp;
    if (employeeTemplateFor(slug, emp) && !isBlank(emp.greeting)) {
      return substituteTemplatePlaceholders(trimSpace(emp.greeting), paneID, workspace, type);
    }
    std::string opening = extractOpeningSection(loadTemplateFile(roleTemplatePath(slug)));
    if (!opening.empty()) return substituteTemplatePlaceholders(opening, paneID, workspace, type);
  }
  return "你好,我是" + (isBlank(title) ? std::string(paneID) : title) + "。有什么可以帮你的?";
}

namespace {
std::string stripQuotes(std::string_view v) { return trimChars(v, "\"'"); }
}  // namespace

std::vector<std::string> parseLiteList(std::string_view value) {
  std::string v = trimSpace(value);
  if (v.starts_with("[")) v.erase(0, 1);
  if (v.ends_with("]")) v.pop_back();
  std::vector<std::string> out;
  for (const auto& item : splitString(v, ",")) {
    std::string t = trimSpace(stripQuotes(trimSpace(item)));
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

liteFrontmatter parseLiteFrontmatter(std::string_view text) {
  liteFrontmatter fm;
  fm.Body = std::string(text);
  std::string_view rest = text;
  for (;;) {
    if (rest.starts_with("\xEF\xBB\xBF")) {
      rest.remove_prefix(3);
    } else if (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\r' || rest[0] == '\n')) {
      rest.remove_prefix(1);
    } else {
      break;
    }
  }
  if (!(rest.starts_with("---\n") || rest.starts_with("---\r"))) return fm;
  std::string_view after = rest.substr(3);
  size_t close = after.find("\n---");
  if (close == std::string_view::npos) return fm;
  std::string_view header = after.substr(0, close);
  std::string_view tail = after.substr(close + 4);
  size_t eol = tail.find('\n');
  if (eol == std::string_view::npos) {
    fm.Body.clear();
  } else {
    std::string_view body = tail.substr(eol + 1);
    while (!body.empty() && (body[0] == '\r' || body[0] == '\n')) body.remove_prefix(1);
    fm.Body = std::string(body);
  }
  for (std::string line : splitString(header, "\n")) {
    if (line.ends_with("\r")) line.pop_back();
    line = trimSpace(line);
    if (line.empty() || line.starts_with("#")) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = toLowerASCII(trimSpace(std::string_view(line).substr(0, colon)));
    std::string value = trimSpace(std::string_view(line).substr(colon + 1));
    if (key == "name") {
      fm.Name = stripQuotes(value);
    } else if (key == "profile") {
      fm.Profile = toLowerASCII(stripQuotes(value));
    } else if (key == "tools") {
      fm.HasTools = true;
      fm.Tools = parseLiteList(value);
    }
  }
  return fm;
}

std::string guidanceFilenameForAgentType(std::string_view agentType) {
  std::string t = normalizeAgentType(agentType);
  if (t == "claude" || t == "zanu-claude") return "CLAUDE.md";
  if (t == "zanu" || t == "codex" || t == "cursor" || t == "gemini" || t == "opencode") {
    return "AGENTS.md";
  }
  if (t == "kiro-cli") return pathJoin({".kiro", "steering", "memory.md"});
  return "";
}

std::string composeGuidanceContent(std::string_view workspace, std::string_view agentType,
                                   std::string_view target, std::string_view projectTemplate,
                                   std::string_view roleTemplate) {
  if (normalizeAgentType(agentType) != "zanu") {
    return composeAgentMemory(target, workspace, agentType, projectTemplate, roleTemplate);
  }
  // The built-in agent takes its role template alone; the project template plays no part.
  std::string text(defaultZanuGuidanceTemplate);
  if (std::string slug = sanitizeTemplateSlug(roleTemplate); !slug.empty()) {
    std::string role = trimSpace(loadTemplateFile(roleTemplatePath(slug)));
    if (!role.empty()) text = std::move(role);
  }
  return substituteTemplatePlaceholders(text, target, workspace, agentType);
}

}  // namespace zanu
