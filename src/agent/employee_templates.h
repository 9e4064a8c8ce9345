#pragma once
// Employee templates: per-role tool groups, greeting and persona prompt of lite agents, kept in
// one user-editable YAML file ("db/employees.yaml"), generated once from the embedded roles.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zanu {

struct employeeTemplate {
  std::vector<std::string> tools;
  std::string greeting;
  std::string prompt;
};

struct employeeTemplatesFile {
  std::map<std::string, employeeTemplate> templates;  // by role slug
};

inline constexpr std::string_view employeeTemplatesHeader =
    "# 员工模版配置 —— 每个岗位的 工具选择 / 开场白 / 人设,改完下次对话即生效。\n"
    "# tools 只是「选」工具组(组的定义在 db/lite-config.json);greeting 为空则回退角色 .md 的 ## 开场白;\n"
    "# prompt 为空则用角色 .md 正文。也可加 employees: 段按员工 id 覆盖。\n"
    "\n";

std::string employeeTemplatesPath();
// Moves a legacy file into "db", else generates the file from the embedded roles; never overwrites.
void ensureEmployeeTemplates();
// The parsed file, re-read when its modification time changes; shared and read-only.
std::shared_ptr<const employeeTemplatesFile> loadEmployeeTemplates();
// The entry of the name's slug; false (and out untouched) when there is none.
bool employeeTemplateFor(std::string_view name, employeeTemplate& out);
// The slug of the pane's `role_template` (paneID: the short id); "" when there is none.
std::string employeeRoleSlug(std::string_view paneID);

// The YAML document (without the header) in block style, four-space indent, sorted keys.
std::string renderEmployeeTemplatesYAML(const employeeTemplatesFile& file);
// The parsed document; none when it does not parse or has no "templates" key.
std::unique_ptr<employeeTemplatesFile> parseEmployeeTemplatesYAML(std::string_view text);

}  // namespace zanu
