#include "provisioning/audit_pane.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/memory_templates.h"
#include "base/embedded.h"
#include "base/files.h"
#include "base/log.h"
#include "core/foreign_files.h"
#include "core/db.h"
#include "core/pane_row.h"
#include "core/state_paths.h"
#include "launch/agent_start.h"
#include "launch/startup_prompts.h"
#include "lifecycle/create_pane.h"

namespace zanu {

namespace {

constexpr std::string_view kSkillPrefix = "embed/audit-policy-skill/";
constexpr std::string_view kGuidancePath = "embed/provisioning/audit-advisor-guidance.md";
constexpr const char* kAdvisorSession = "w-6001";
constexpr int64_t kAdvisorPort = 6001;
constexpr const char* kAdvisorTitle = "SecOps Lead";
constexpr const char* kAdvisorRole = "audit-policy-admin";
constexpr const char* kOpeningPrompt = "A new operator session has started \u2014 open with your startup briefing now.";

std::string advisorWorkspace() { return pathJoin({statePaths().workersDir, kAdvisorSession}); }

std::string_view embedded(std::string_view path) {
  for (const auto& f : embeddedFiles())
    if (f.path == path) return f.data;
  return {};
}


Status ensureAdvisorPane() {
  auto row = loadPaneRow(kAuditPolicyPane);
  if (!row || !*row || (*row)->termdPort <= 0) {
    paneCreateSpec spec;
    spec.session = kAdvisorSession;
    spec.title = kAdvisorTitle;
    spec.role = kAdvisorRole;
    spec.agentType = "claude";
    spec.workspace = advisorWorkspace();
    spec.workerNumber = kAdvisorPort;
    spec.allowAllActions = true;
    spec.replyInChinese = false;
    spec.useCustomGateway = true;
    spec.useProxy = false;
    auto made = createManagedPane(spec);
    if (!made) return std::unexpected(made.error());
    logf("[audit-policy] created {} (port {}, role={})", kAuditPolicyPane, kAdvisorPort, kAdvisorRole);
    return {};
  }
  PaneRow r = **row;
  if (DB* d = db())
    (void)d->run(
        "UPDATE agent_config SET agent_type='claude', title=?, role=?, allow_all_actions=1, reply_in_chinese=0, "
        "updated_at=CURRENT_TIMESTAMP WHERE pane_id=?",
        {std::string(kAdvisorTitle), std::string(kAdvisorRole), std::string(kAuditPolicyPane)});
  if (r.config.empty()) r.config = "{}";
  r.agentType = "claude";
  r.allowAllActions = true;
  r.replyInChinese = false;
  startAgentFromConfig(r);
  return {};
}

}  // namespace

Status installAuditPolicySkill() {
  // Installed skills are linked into agent programs' own skill folders, so what stands in the
  // skill's folder may have been put there through them: its files are written link-free.
  std::string dir = auditPolicySkillDir();
  const std::string skills = statePaths().skillsDir;
  if (auto st = makeForeignDirs({skills, pathBase(dir)}); !st) return fail("mkdir " + dir + ": " + st.error().message);
  for (const auto& f : embeddedFiles()) {
    if (!f.path.starts_with(kSkillPrefix)) continue;
    std::string rel(f.path.substr(kSkillPrefix.size()));
    while (rel.starts_with("/")) rel.erase(0, 1);
    if (rel.empty()) continue;
    std::string target = pathJoin({dir, rel});
    std::string norm = rel;
    for (char& c : norm)
      if (c == '\\') c = '/';
    mode_t mode = norm.starts_with("scripts/") || norm.find("/scripts/") != std::string::npos ? 0755 : 0644;
    auto place = foreignPathUnder(skills, target);
    if (!place) return fail("write " + target + ": outside the skills folder");
    if (auto st = writeForeignFile(*place, f.data, {.mode = mode}); !st) return fail("write " + target + ": " + st.error().message);
  }
  std::string home = homeDir();
  if (!home.empty()) {
    std::string bin = pathJoin({home, ".local", "bin"});
    // Agent programs install into ~/.local/bin too: only the folder is made here and one link
    // entry replaced (unlink and symlink act on the entry itself).
    // own-place: nothing is read from or written through what stands in ~/.local/bin
    if (mkdirAll(bin, 0755)) {
      std::string link = pathJoin({bin, "zanu-policy"});
      ::unlink(link.c_str());
      (void)::symlink(pathJoin({dir, "scripts", "zanu-policy"}).c_str(), link.c_str());
    }
  }
  return {};
}

std::string auditPolicySkillDir() { return pathJoin({statePaths().skillsDir, "zanu-audit-policy"}); }

void setupAuditPolicyAgent() {
  if (auto st = installAuditPolicySkill(); !st) logf("[audit-policy] skill install failed: {}", st.error().message);
  std::string ws = advisorWorkspace();
  std::string name = guidanceFilenameForAgentType("claude");
  if (name.empty()) name = "AGENTS.md";
  Status g = mkdirAll(ws, 0755);  // own-place: the worker folder itself, the trusted root the server chose
  if (g) {
    // The advisor agent writes its workspace: the guidance file is replaced there link-free.
    g = writeForeignFile({ws, name}, embedded(kGuidancePath), {.mode = 0644});
  }
  if (!g) logf("[audit-policy] guidance write failed: {}", g.error().message);
  if (auto st = ensureAdvisorPane(); !st) {
    logf("[audit-policy] pane bootstrap failed: {}", st.error().message);
    return;
  }
  enqueueText(kAuditPolicyPane, "claude", kOpeningPrompt);
  logf("[audit-policy] queued self-intro for {}", kAuditPolicyPane);
}

void removeAuditPolicyPane() {
  DB* d = db();
  if (d == nullptr) return;
  auto row = d->queryRow("SELECT COUNT(*) FROM agent_config WHERE pane_id=?", {std::string(kAuditPolicyPane)});
  if (!row || !*row || (*row)->integer(0) == 0) return;
  logf("[audit] OFF \u2014 stopping existing {}", kAdvisorSession);
  try {
    stopAgentByPaneID(kAuditPolicyPane);
  } catch (const std::exception&) {
    // The rows go whether or not the session could be stopped.
  }
  (void)d->run("DELETE FROM pane_agents WHERE pane_id=?", {std::string(kAdvisorSession)});
  (void)d->run("DELETE FROM pane_agents WHERE agent_name=?", {std::string(kAdvisorSession)});
  (void)d->run("DELETE FROM group_windows WHERE win_id=?", {std::string(kAuditPolicyPane)});
  (void)d->run("DELETE FROM agent_config WHERE pane_id=?", {std::string(kAuditPolicyPane)});
}

}  // namespace zanu
