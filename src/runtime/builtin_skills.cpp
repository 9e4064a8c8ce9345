#include "runtime/builtin_skills.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "agent/queue_items.h"
#include "base/strings.h"
#include "core/pane_reach.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "net/frame.h"
#include "panes/typed_line.h"
#include "skills/json_fields.h"
#include "workspace/request_body.h"

namespace zanu {

namespace {

constexpr const char* kReviewPrompt =
    "Use the /review skill from gstack to do a pre-landing code review on the current branch";
constexpr const char* kQAPrompt = "Use the /qa skill from gstack to QA test the app";
constexpr const char* kShipPrompt = "Use the /ship skill from gstack to run tests, review, and create a PR";

struct SkillRunRequest {
  std::string skillID, targetPane, currentPane, createdBy, title;
  int64_t targetMachine = 0;
};

std::string skillFirstNonBlank(const std::string& a, const std::string& b) {
  if (!isBlank(a)) return a;
  if (!isBlank(b)) return b;
  return "";
}

SqlValue machineValue(int64_t id) { return id != 0 ? SqlValue(id) : SqlValue(nullptr); }

// One queued row of a skill run: the shared values and the row's own.
struct SkillRow {
  std::string pane, message, type, stepKind, title, targetPane, createdBy;
  int64_t targetMachine = 0;
};

Result<int64_t> insertSkillRow(const SkillRow& row) {
  DB* d = db();
  if (d == nullptr) return fail("database not open");
  auto inserted = d->queryRow(
      "INSERT INTO agent_queue (pane_id, message, type, priority, status, step_kind, title, "
      "target_machine_id, target_pane_id, created_by) VALUES (?, ?, ?, 0, 'pending', ?, ?, ?, ?, ?) "
      "RETURNING id",
      {row.pane, row.message, row.type, row.stepKind, row.title, machineValue(row.targetMachine),
       row.targetPane, row.createdBy});
  if (!inserted) return std::unexpected(inserted.error());
  if (!*inserted) return fail("insert returned no row");
  return (*inserted)->integer(0);
}

Json readBackStep(int64_t id) {
  auto item = getQueueItem(id);
  return item ? std::move(*item) : Json();
}

// The workflow and every step in one transaction: a run leaves the whole workflow or nothing.
Result<std::pair<int64_t, std::vector<int64_t>>> insertWorkflow(const skillDefinition& skill,
                                                                 const SkillRow& shared) {
  DB* d = db();
  if (d == nullptr) return fail("database not open");
  int64_t workflowID = 0;
  std::vector<int64_t> stepIDs;
  Status st = d->withTransaction(TxMode::Immediate, [&](SQLite::Database& conn) -> Status {
    SQLite::Statement wf(conn,
                         "INSERT INTO workflows (title, description, status, created_by, created_at, updated_at) "
                         "VALUES (?, ?, 'pending', ?, datetime('now'), datetime('now'))");
    wf.bind(1, shared.title);
    wf.bind(2, skill.description);
    wf.bind(3, shared.createdBy);
    wf.exec();
    workflowID = conn.getLastInsertRowid();
    int64_t index = 0;
    for (const stepDef& step : skill.workflow_steps) {
      ++index;
      SQLite::Statement q(conn,
                          "INSERT INTO agent_queue (pane_id, message, type, priority, status, step_kind, "
                          "workflow_id, step_index, title, target_machine_id, target_pane_id, created_by) "
                          "VALUES (?, ?, ?, 0, 'pending', ?, ?, ?, ?, ?, ?, ?)");
      q.bind(1, shared.pane);
      q.bind(2, step.templ);
      q.bind(3, step.type);
      q.bind(4, step.step_kind);
      q.bind(5, workflowID);
      q.bind(6, index);
      q.bind(7, step.title);
      if (shared.targetMachine != 0) {
        q.bind(8, shared.targetMachine);
      } else {
        q.bind(8);
      }
      q.bind(9, shared.targetPane);
      q.bind(10, shared.createdBy);
      q.exec();
      stepIDs.push_back(conn.getLastInsertRowid());
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return std::make_pair(workflowID, std::move(stepIDs));
}

}  // namespace

std::vector<skillDefinition> builtinSkills() {
  return {
      {"review", "代码审查", "创建 review step", "🔍", "create_step", "bound_worker", kReviewPrompt, "review", {}},
      {"qa", "QA 测试", "创建 QA step", "🧪", "create_step", "bound_worker", kQAPrompt, "qa", {}},
      {"ship", "发布", "创建 review → qa → ship workflow", "🚀", "create_workflow", "bound_worker", kShipPrompt, "",
       {{"Review", "review", "message", kReviewPrompt},
        {"QA", "qa", "message", kQAPrompt},
        {"Ship", "ship", "message", kShipPrompt}}},
      {"investigate", "调试", "创建 investigate step", "🔧", "create_step", "current_pane",
       "Use the /investigate skill from gstack to systematically debug the current issue", "task", {}},
      {"office-hours", "CEO 顾问", "直接发送顾问 prompt", "🧠", "direct_prompt", "current_pane",
       "Use the /office-hours skill from gstack", "", {}},
      {"document-release", "更新文档", "创建文档更新 step", "📄", "create_step", "bound_worker",
       "Use the /document-release skill from gstack to update all docs after shipping", "task", {}},
  };
}

Json skillDefinitionJSON(const skillDefinition& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["label"] = s.label;
  j["description"] = s.description;
  j["icon"] = s.icon;
  j["mode"] = s.mode;
  j["default_target"] = s.default_target;
  j["template"] = s.templ;
  if (!s.step_kind.empty()) j["step_kind"] = s.step_kind;
  if (!s.workflow_steps.empty()) {
    Json steps = Json::array();
    for (const stepDef& st : s.workflow_steps) {
      Json o = Json::object();
      o["title"] = st.title;
      o["step_kind"] = st.step_kind;
      o["type"] = st.type;
      o["template"] = st.templ;
      steps.push_back(std::move(o));
    }
    j["workflow_steps"] = std::move(steps);
  }
  return j;
}

void handleSkills(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return httpErr(w, 405, "method not allowed");
  Json list = Json::array();
  for (const skillDefinition& s : builtinSkills()) list.push_back(skillDefinitionJSON(s));
  J(w, Json{{"skills", std::move(list)}});
}

void handleSkillRun(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return httpErr(w, 405, "method not allowed");
  auto body = decodeRequestObject(r.body, "skillRunRequest");
  if (!body) return httpErr(w, 400, body.error().message);
  SkillRunRequest req;
  skillcmd::FieldReader fr(*body, "skillRunRequest");
  fr.str("skill_id", req.skillID);
  fr.str("target_pane_id", req.targetPane);
  fr.integer("target_machine_id", req.targetMachine);
  fr.str("current_pane_id", req.currentPane);
  fr.str("created_by", req.createdBy);
  fr.str("title", req.title);
  if (fr.failed()) return httpErr(w, 400, fr.error());

  std::optional<skillDefinition> skill;
  for (skillDefinition& s : builtinSkills()) {
    if (s.id == req.skillID) {
      skill = std::move(s);
      break;
    }
  }
  if (!skill) return httpErr(w, 404, "skill not found");
  std::vector<QueuedRowText> typed;
  if (skill->mode == "create_workflow") {
    for (const stepDef& step : skill->workflow_steps) typed.push_back({step.type, {"template", step.templ}});
  } else {
    typed.push_back({"message", {"template", skill->templ}});
  }
  if (auto admitted = admitQueuedRows(Typist::of(r), "running a skill", typed); !admitted) {
    return answerTypedLineRefusal(w, admitted.error());
  }
  const std::string pane = skillFirstNonBlank(req.targetPane, req.currentPane);
  if (pane.empty()) return httpErr(w, 400, "target_pane_id required");
  if (refusePaneReach(w, r, pane)) return;

  SkillRow shared;
  shared.pane = normPaneID(pane);
  shared.targetPane = shortPaneID(shared.pane);
  shared.title = skillFirstNonBlank(req.title, skill->label);
  shared.targetMachine = req.targetMachine;
  shared.createdBy = req.createdBy;
  shared.message = skill->templ;
  shared.type = "message";

  if (skill->mode == "create_workflow") {
    auto made = insertWorkflow(*skill, shared);
    if (!made) return httpErr(w, 500, made.error().message);
    Json steps = Json::array();
    for (int64_t id : made->second) steps.push_back(readBackStep(id));
    return J(w, Json{{"mode", skill->mode}, {"steps", std::move(steps)}, {"success", true},
                     {"workflow_id", made->first}});
  }
  shared.stepKind = skill->mode == "direct_prompt" ? std::string("message") : skill->step_kind;
  auto id = insertSkillRow(shared);
  if (!id) return httpErr(w, 500, id.error().message);
  Json reply{{"mode", skill->mode}, {"step", readBackStep(*id)}, {"success", true}};
  if (skill->mode == "create_step") {
    reply["request"] = Json{{"created_by", req.createdBy},
                            {"message", skill->templ},
                            {"pane_id", pane},
                            {"step_kind", skill->step_kind},
                            {"target_machine_id", req.targetMachine},
                            {"target_pane_id", pane},
                            {"title", shared.title},
                            {"type", "message"}};
  }
  J(w, sortedKeys(reply));
}

}  // namespace zanu
