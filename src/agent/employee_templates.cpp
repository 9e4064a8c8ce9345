#include "agent/employee_templates.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>

#include <yaml-cpp/yaml.h>

#include "agent/memory_templates.h"
#include "base/embedded.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/pane_row.h"
#include "core/state_paths.h"

namespace zanu {

namespace {

struct EmployeeCache {
  std::mutex mu;
  std::shared_ptr<const employeeTemplatesFile> file;
  int64_t mtimeNs = 0;
  bool loaded = false;
};

EmployeeCache& employeeCache() {
  static EmployeeCache c;
  return c;
}

int64_t fileMTimeNs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::string employeeTemplatesPath() { return pathJoin({statePaths().stateDBDir, "employees.yaml"}); }

std::string renderEmployeeTemplatesYAML(const employeeTemplatesFile& file) {
  YAML::Emitter out;
  out.SetIndent(4);
  out << YAML::BeginMap << YAML::Key << "templates" << YAML::Value << YAML::BeginMap;
  for (const auto& [slug, t] : file.templates) {
    out << YAML::Key << slug << YAML::Value;
    if (t.tools.empty() && t.greeting.empty() && t.prompt.empty()) {
      out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
      continue;
    }
    out << YAML::BeginMap;
    auto scalar = [&](const char* key, const std::string& v) {
      if (v.empty()) return;
      out << YAML::Key << key << YAML::Value;
      if (v.find('\n') != std::string::npos) out << YAML::Literal;
      out << v;
    };
    scalar("greeting", t.greeting);
    scalar("prompt", t.prompt);
    if (!t.tools.empty()) {
      out << YAML::Key << "tools" << YAML::Value << YAML::BeginSeq;
      for (const auto& tool : t.tools) out << tool;
      out << YAML::EndSeq;
    }
    out << YAML::EndMap;
  }
  out << YAML::EndMap << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

std::unique_ptr<employeeTemplatesFile> parseEmployeeTemplatesYAML(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsMap() || !root["templates"]) return nullptr;
    auto file = std::make_unique<employeeTemplatesFile>();
    YAML::Node templates = root["templates"];
    if (!templates.IsMap()) return file;
    for (const auto& kv : templates) {
      employeeTemplate t;
      const YAML::Node& entry = kv.second;
      if (entry.IsMap()) {
        if (entry["tools"] && entry["tools"].IsSequence()) {
          for (const auto& item : entry["tools"]) {
            if (item.IsScalar()) t.tools.push_back(item.as<std::string>());
          }
        }
        if (entry["greeting"] && entry["greeting"].IsScalar()) t.greeting = entry["greeting"].as<std::string>();
        if (entry["prompt"] && entry["prompt"].IsScalar()) t.prompt = entry["prompt"].as<std::string>();
      }
      file->templates[kv.first.as<std::string>()] = std::move(t);
    }
    return file;
  } catch (const std::exception&) {
    return nullptr;
  }
}

void ensureEmployeeTemplates() {
  const std::string target = employeeTemplatesPath();
  if (fileExists(target)) return;
  const std::string legacy = pathJoin({statePaths().stateRoot, "employees.yaml"});
  if (fileExists(legacy)) {
    // own-place: the state database folder, the server's alone
    if (mkdirAll(pathDir(target), 0755) && ::rename(legacy.c_str(), target.c_str()) == 0) return;
  }
  employeeTemplatesFile file;
  constexpr std::string_view prefix = "embed/agent-roles/";
  for (const auto& f : embeddedFiles()) {
    if (!f.path.starts_with(prefix)) continue;
    std::string_view name = f.path.substr(prefix.size());
    if (name.find('/') != std::string_view::npos || !name.ends_with(".md")) continue;
    std::string slug = sanitizeTemplateSlug(name);
    if (slug.empty()) continue;
    employeeTemplate t;
    liteFrontmatter fm = parseLiteFrontmatter(f.data);
    if (fm.HasTools) t.tools = fm.Tools;
    t.greeting = extractOpeningSection(f.data);
    file.templates[slug] = std::move(t);
  }
  if (file.templates.empty()) return;
  std::string yaml;
  try {
    yaml = renderEmployeeTemplatesYAML(file);
  } catch (const std::exception&) {
    return;
  }
  if (!mkdirAll(pathDir(target), 0755)) return;  // own-place: the state database folder, the server's alone
  (void)writeTemplateFile(target, std::string(employeeTemplatesHeader) + yaml);
}

std::shared_ptr<const employeeTemplatesFile> loadEmployeeTemplates() {
  auto& c = employeeCache();
  std::lock_guard lock(c.mu);
  const std::string path = employeeTemplatesPath();
  int64_t mtime = fileMTimeNs(path);
  if (c.loaded && c.file && c.mtimeNs == mtime) return c.file;
  std::shared_ptr<const employeeTemplatesFile> record = std::make_shared<employeeTemplatesFile>();
  if (auto text = readFile(path); text && !text->empty()) {  // own-place: the state database folder, the server's alone
    if (auto parsed = parseEmployeeTemplatesYAML(*text)) record = std::move(parsed);
  }
  c.file = record;
  c.mtimeNs = mtime;
  c.loaded = true;
  return record;
}

bool employeeTemplateFor(std::string_view name, employeeTemplate& out) {
  std::string slug = sanitizeTemplateSlug(name);
  if (slug.empty()) return false;
  auto file = loadEmployeeTemplates();
  auto it = file->templates.find(slug);
  if (it == file->templates.end()) return false;
  out = it->second;
  return true;
}

std::string employeeRoleSlug(std::string_view paneID) {
  auto row = loadPaneRow(std::string(paneID) + ":main.0");
  if (!row || !*row) return "";
  return sanitizeTemplateSlug((*row)->roleTemplate);
}

}  // namespace zanu
