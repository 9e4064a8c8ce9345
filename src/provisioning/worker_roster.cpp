#include "provisioning/worker_roster.h"

#include <cstdio>

#include "agent/pane_bindings.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/agent_types.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "core/pane_row.h"
#include "core/state_paths.h"
#include "launch/agent_start.h"
#include "launch/agent_tools.h"
#include "launch/allowed_agent_types.h"
#include "launch/start_modes.h"
#include "lifecycle/create_pane.h"

namespace zanu {

namespace {

constexpr int64_t kPrimaryWorker = 1001;
constexpr const char* kLegacyPrimaryTitle = "商业顾问";

std::string workerPaneID(int64_t n) { return "w-" + std::to_string(n) + ":main.0"; }
std::string workerSession(int64_t n) { return "w-" + std::to_string(n); }

// The counter as stored; 0 when missing or unreadable.
int64_t storedWorkerIndex() {
  DB* d = db();
  if (d == nullptr) return 0;
  auto row = d->queryRow("SELECT value FROM global_vars WHERE key_name='worker_index'");
  if (!row || !*row) return 0;
  return parseInt64(trimSpace((*row)->text(0))).value_or(0);
}

Status upsertWorkerIndex(int64_t n) {
  DB* d = db();
  if (d == nullptr) return fail("sql: database is closed");
  auto r = d->run(Upsert("global_vars", "key_name", {"key_name", "value"}, {"value"}),
                  {std::string("worker_index"), std::to_string(n)});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

std::vector<builtinWorker> officialRoleRoster() {
  return {
      {1001, "zanu", "项目经理", "项目经理", true, false},
      {1000, "zanu", "产品经理", "产品经理", false, false},
      {999, "zanu", "QA测试工程师", "测试工程师", false, false},
      {998, "zanu", "法务", "法务", false, false},
      {997, "zanu", "HR", "人力资源", false, true},
      {996, "zanu", "Token优化", "Token优化师", false, true},
      {995, "claude", "架构师", "", false, true},
      {994, "codex", "全栈开发工程师", "", false, true},
      {993, "opencode", "软件工程师", "", false, true},
      {992, "zanu", "运维工程师", "运维工程师", false, false},
  };
}

builtinWorker helperWorker() { return {kPrimaryWorker, "zanu", "团队助手", "团队助手", true, false}; }

std::vector<builtinWorker> selectedBuiltinWorkers(const std::vector<std::string>& agents) {
  const StartModes modes = startModes();
  if (modes.helperMode) return {helperWorker()};
  if (!modes.labMode && !modes.devMode) return officialRoleRoster();
  std::vector<builtinWorker> out;
  for (size_t i = 0; i < agents.size(); ++i) {
    const std::string type = normalizeAgentType(agents[i]);
    if (type.empty()) continue;  // still uses up its number
    builtinWorker w;
    w.Port = kPrimaryWorker + static_cast<int64_t>(i);
    w.AgentType = type;
    w.Title = agentTypeLabel(type);
    w.Master = i == 0;
    w.BindToPrimary = i != 0;
    out.push_back(std::move(w));
  }
  return out;
}

Result<std::vector<std::string>> parseSelectedAgents(std::string_view text) {
  const std::string t = trimSpace(text);
  if (t.empty()) return fail("empty agent list", ErrorKind::BadRequest);
  std::vector<std::string> out;
  if (equalFoldASCII(t, "all")) {
    if (startModes().labMode) {
      for (const auto& o : agentTypeOptions()) out.emplace_back(o.value);
    } else {
      for (auto v : defaultAgentTypes()) out.emplace_back(v);
    }
    return out;
  }
  for (const auto& raw : splitString(t, ",")) {
    const std::string item = trimSpace(raw);
    if (item.empty()) continue;
    const std::string type = normalizeAgentType(item);
    bool known = false;
    for (const auto& o : agentTypeOptions()) known = known || o.value == type;
    if (!known) return fail("unsupported agent: " + item, ErrorKind::BadRequest);
    if (!isAllowedAgentType(type)) {
      return fail("agent not allowed in current mode: " + item, ErrorKind::BadRequest);
    }
    bool seen = false;
    for (const auto& o : out) seen = seen || o == type;
    if (!seen) out.push_back(type);
  }
  if (out.empty()) return fail("no valid agents selected", ErrorKind::BadRequest);
  return out;
}

std::string selectionValue() {
  const StartModes modes = startModes();
  if (modes.labMode) return "all";
  if (modes.devMode) return "claude";
  return "";
}

std::vector<std::string> mustSelectedAgents() {
  const std::string value = selectionValue();
  if (value.empty()) return {"claude"};
  auto parsed = parseSelectedAgents(value);
  if (!parsed) fatalf("[startup] invalid --agents value {}: {}", quoteQ(value), parsed.error().message);
  return *parsed;
}

std::vector<std::string> selectAgents() {
  std::vector<std::string> list = {"claude"};
  fmt::print("\n🤖 默认预装 AI 工具:\n");
  fmt::print("  ✅ Claude\n");
  fmt::print("✅ 已选择: {}\n", bracketList(list));
  std::fflush(stdout);
  return list;
}

void ensureWorkerIndexAtLeast(int64_t n) {
  if (n < 1) return;
  if (storedWorkerIndex() >= n) return;
  if (auto st = upsertWorkerIndex(n); !st) {
    logf("[startup] failed to update worker_index to {}: {}", n, st.error().message);
  }
}

void setWorkerIndex(int64_t n) {
  if (n < 1) return;
  if (auto st = upsertWorkerIndex(n); !st) {
    logf("[startup] failed to set worker_index to {}: {}", n, st.error().message);
  }
}

void syncWorkerIndexToExistingAgents() {
  if (storedWorkerIndex() > kPrimaryWorker) return;
  DB* d = db();
  if (d == nullptr) return;
  auto row = d->queryRow("SELECT COALESCE(MAX(termd_port), 0) FROM agent_config");
  if (!row) {
    logf("[startup] failed to sync worker_index from agent_config: {}", row.error().message);
    return;
  }
  const int64_t max = *row ? (*row)->integer(0) : 0;
  if (max > 0) ensureWorkerIndexAtLeast(max);
}

void syncBuiltinAgentTitles(const std::vector<std::string>& agents) {
  DB* d = db();
  if (d == nullptr) return;
  for (const auto& w : selectedBuiltinWorkers(agents)) {
    const std::string pane = workerPaneID(w.Port);
    const std::string legacy = w.Port == kPrimaryWorker ? kLegacyPrimaryTitle : "";
    auto r = d->run(
        "UPDATE agent_config SET title=?, updated_at=datetime('now') WHERE pane_id=? AND "
        "(COALESCE(TRIM(title), '')='' OR title=?)",
        {w.Title, pane, legacy});
    if (!r) logf("[startup] failed to sync builtin title for {}: {}", pane, r.error().message);
  }
}

Status createBuiltinWorker(const builtinWorker& w) {
  const bool helper = startModes().helperMode;
  paneCreateSpec spec;
  spec.session = workerSession(w.Port);
  spec.title = w.Title;
  spec.role = w.Master ? "master" : "worker";
  spec.agentType = w.AgentType;
  spec.workspace = pathJoin({statePaths().workersDir, spec.session});
  spec.workerNumber = w.Port;
  spec.allowAllActions = false;
  spec.replyInChinese = false;
  spec.useCustomGateway = !helper;
  spec.useProxy = false;
  spec.inheritGuidance = false;
  spec.roleTemplate = w.RoleTemplate;
  spec.skipBind = !w.BindToPrimary;
  spec.skipStart = helper ? normalizeAgentType(w.AgentType) == "zanu" : true;
  auto made = createManagedPane(spec);
  if (!made) return std::unexpected(made.error());
  return {};
}

void createSelectedWorkers(const std::vector<std::string>& agents) {
  fmt::print("\n🚀 创建选中的 Workers...\n");
  std::fflush(stdout);
  const auto workers = selectedBuiltinWorkers(agents);
  DB* d = db();
  for (const auto& w : workers) {
    const std::string pane = workerPaneID(w.Port);
    int64_t count = 0;
    if (d != nullptr) {
      auto row = d->queryRow("SELECT COUNT(*) FROM agent_config WHERE pane_id=?", {pane});
      if (row && *row) count = (*row)->integer(0);
    }
    if (count == 0) {
      if (auto st = createBuiltinWorker(w); !st) {
        fmt::print("  ❌ {} 创建失败: {}\n", w.Title, st.error().message);
      } else {
        fmt::print("  ✅ {} (w-{}, port {})\n", w.Title, w.Port, w.Port);
      }
    } else {
      auto row = d->queryRow("SELECT COALESCE(agent_type,'') FROM agent_config WHERE pane_id=?", {pane});
      const std::string stored = row && *row ? (*row)->text(0) : std::string();
      if (normalizeAgentType(stored) != "zanu") {
        (void)d->run(
            "UPDATE agent_config SET agent_type=?, title=?, updated_at=datetime('now') WHERE pane_id=?",
            {w.AgentType, w.Title, pane});
      }
      fmt::print("  ⏭ {} - 已存在，已更新\n", w.Title);
    }
    std::fflush(stdout);
    if (w.BindToPrimary && !w.Master) ensureWorkerBoundToPrimary(workerSession(w.Port));
  }
  if (!workers.empty()) setWorkerIndex(workers.back().Port);
}

void ensureBuiltinAgents(const std::vector<std::string>& agents) {
  DB* d = db();
  if (d == nullptr) return;
  std::vector<builtinWorker> selected = selectedBuiltinWorkers(agents);
  auto ids = d->query(
      "SELECT ac.pane_id FROM agent_config ac "
      "WHERE COALESCE(ac.agent_type, '') NOT IN ('zanu', 'dispatcher', 'secretary') "
      "AND ac.pane_id IN (SELECT pa.agent_name || ':main.0' FROM pane_agents pa "
      "WHERE pa.pane_id = 'w-1001' AND pa.status = 'active') "
      "ORDER BY ac.termd_port ASC, ac.pane_id ASC");
  if (!ids) return;
  for (const SqlRow& q : *ids) {
    const std::string paneID = q.text(0);
    if (paneID.empty()) continue;
    auto found = loadPaneRow(paneID);
    if (!found || !*found) continue;
    PaneRow row = **found;
    if (row.termdPort == 0) continue;
    for (const auto& w : selected) {
      if (workerPaneID(w.Port) != row.paneID) continue;
      const std::string canonical = normalizeAgentType(row.agentType);
      if (canonical != w.AgentType && canonical != "zanu") {
        (void)d->run(
            "UPDATE agent_config SET agent_type=?, title=?, updated_at=datetime('now') WHERE pane_id=?",
            {w.AgentType, w.Title, row.paneID});
        row.agentType = w.AgentType;
      }
    }
    startAgentFromConfig(row);
  }
}

}  // namespace zanu
