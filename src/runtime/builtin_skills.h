#pragma once
// The six built-in workflow skills: fixed prompts that queue a message, a collaboration step
// or a small workflow of steps for one pane.
#include <string>
#include <vector>
#include "base/json.h"

namespace zanu {

class ResponseWriter;
struct Request;

struct stepDef {
  std::string title, step_kind, type, templ;
};

struct skillDefinition {
  std::string id, label, description, icon, mode, default_target, templ, step_kind;
  std::vector<stepDef> workflow_steps;
};

// A fresh copy of the table, in its fixed order.
std::vector<skillDefinition> builtinSkills();
// The skill as the browser reads it: "step_kind" and "workflow_steps" only when not empty.
Json skillDefinitionJSON(const skillDefinition& s);

// "/api/skills": GET lists the table.
void handleSkills(ResponseWriter& w, Request& r);
// "/api/skills/run": POST queues the skill's prompt for a pane.
void handleSkillRun(ResponseWriter& w, Request& r);

}  // namespace zanu
