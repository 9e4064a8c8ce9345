#include "agent/pane_bindings.h"

#include <optional>
#include <set>

#include <algorithm>
#include <filesystem>

#include "agent/zanu_session.h"
#include "base/dir_walk.h"
#include "base/log.h"
#include "core/pane_row.h"
#include "base/tasks.h"
#include "base/strings.h"
#include "core/agent_types.h"
#include "core/db.h"
#include "core/read_cache.h"
#include "core/pane_ids.h"
#include "hub/chat_hub.h"
#include "launch/agent_start.h"
#include "net/frame.h"
#include "platform/tmux.h"
#include "core/pane_targets.h"

namespace zanu {

namespace {

std::string shortID(std::string_view id) {
  std::string t = trimSpace(id);
  if (t.empty()) return "";
  return shortPaneID(normPaneID(t));
}

// Whether the pane lives on another machine: its own node address, else its machine's.
bool paneOnOtherMachine(const std::string& pane) {
  auto row = loadPaneRow(pane);
  if (!row || !*row) return false;
  if (!isBlank((*row)->nodeURL)) return true;
  if (!(*row)->machineID || *(*row)->machineID == 0) return false;
  DB* d = db();
  if (d == nullptr) return false;
  auto m = d->queryRow("SELECT url FROM machines WHERE id = ?", {*(*row)->machineID});
  return m && *m && !isBlank((*m)->text(0));
}

bool isWorkerLinkName(const std::string& name) {
  if (!name.starts_with("w-") || name.size() == 2) return false;
  return std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::set<std::string> liveSessionSet() { return liveTmuxSessions(); }

void syncBoundAgentWorkspaceLinks(std::string_view masterPane) {
  std::string t = trimSpace(masterPane);
  if (t.empty()) return;
  std::string pane = normPaneID(t);
  if (paneOnOtherMachine(pane)) return;
  std::string ws = trimSpace(paneWorkspace(pane));
  if (ws.empty()) return;
  namespace fs = std::filesystem;
  const fs::path workers = fs::path(ws) / "workers";
  std::vector<fs::path> links;
  std::error_code ec = forEachDirEntry(workers, [&](const fs::directory_entry& e) {
    std::error_code lec;
    if (isWorkerLinkName(e.path().filename().string()) && e.is_symlink(lec)) links.push_back(e.path());
  });
  // A folder that fails to read is left as it is: the links seen are still removed.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    logf("[poll_links] read {} failed: {}", workers.string(), ec.message());
  }
  ec.clear();
  for (const auto& l : links) {
    std::error_code rec;
    if (fs::remove(l, rec)) {
      logf("[poll_links] removed legacy child link parent={} child={}", shortPaneID(pane), l.filename().string());
    }
  }
  if (fs::is_empty(workers, ec) && !ec) fs::remove(workers, ec);
}

Status syncAllBoundAgentWorkspaceLinks() {
  DB* d = db();
  if (d == nullptr) return fail("database not open");
  auto rows = d->query("SELECT DISTINCT pane_id FROM pane_agents WHERE status = 'active'");
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) syncBoundAgentWorkspaceLinks(r.text(0));
  return {};
}

bool tmuxSessionExists(std::string_view session) {
  if (session.empty()) return false;
  return tmuxOnSession("has-session", session).has_value();
}

Result<AgentBinding> bindAgentCore(std::string_view masterPane, std::string_view agent,
                                   bool /*inheritGuidance*/, std::string_view /*masterAgentType*/) {
  AgentBinding b{0, shortID(masterPane), shortID(agent), false};
  if (b.master.empty() || b.agent.empty()) return fail("pane_id and agent_name required");
  DB* d = db();
  if (d == nullptr) return fail("database not open");
  // INSERT OR IGNORE against UNIQUE(pane_id, agent_name): two binds of one pair never race.
  auto inserted = d->run(
      "INSERT OR IGNORE INTO pane_agents (pane_id, agent_name, status) VALUES (?, ?, 'active')",
      {b.master, b.agent});
  if (!inserted) return std::unexpected(inserted.error());
  b.alreadyBound = *inserted == 0;
  auto row = d->queryRow("SELECT id FROM pane_agents WHERE pane_id=? AND agent_name=?",
                         {b.master, b.agent});
  if (!row) return std::unexpected(row.error());
  if (*row) b.id = (*row)->integer(0);
  syncBoundAgentWorkspaceLinks(b.master);
  if (auto st = ensureAgentRunningByPaneID(b.agent + ":main.0"); !st) {
    logf("[agent-bind] ensure sub-worker {} running failed: {}", b.agent, st.error().message);
  }
  // A browser that connects later loads fresh poll data itself; a pair bound before pushes none.
  if (!b.alreadyBound && theChatHub().hasClients(b.master)) {
    const std::string master = b.master;
    spawnTask("agent-bind-poll", [master] { theChatHub().broadcastPollData(master); });
  }
  return b;
}

Result<Json> listAgentsByPane(std::string_view paneID) {
  DB* d = db();
  if (d == nullptr) return fail("database not open");
  std::string trimmed = trimSpace(paneID);
  bool all = trimmed.empty() || trimmed == "all";
  std::string master = all ? std::string() : shortID(trimmed);

  std::string sql =
      "SELECT pa.id, pa.pane_id, pa.agent_name, pa.status, ac.title, ac.agent_type, "
      "COALESCE(ac.machine_id, 0), m.label, ac.source_kind, ac.source_ref "
      "FROM pane_agents pa "
      "LEFT JOIN agent_config ac ON ac.pane_id = pa.agent_name || ':main.0' "
      "LEFT JOIN machines m ON m.id = ac.machine_id ";
  if (!all) sql += "WHERE pa.pane_id = ? ";
  sql += "ORDER BY pa.sort_order, pa.id";

  std::vector<SqlValue> params;
  if (!all) params.emplace_back(master);
  auto found = d->query(sql, params);
  if (!found) return std::unexpected(found.error());
  Json rows = Json::array();
  std::optional<std::set<std::string>> live;  // listed once, on the first local tmux row
  for (const SqlRow& q : *found) {
    std::string name = q.text(2);
    std::string title = q.text(4);
    std::string agentType = q.text(5);
    int64_t machineID = q.integer(6);
    std::string sourceKind = q.text(8);
    Json row = Json::object();
    row["id"] = q.integer(0);
    row["pane_id"] = q.text(1);
    row["name"] = name;
    row["status"] = q.text(3);
    row["title"] = isBlank(title) ? name : title;
    row["agent_type"] = agentType;
    row["machine_id"] = machineID;
    row["machine_label"] = q.text(7);
    row["source_kind"] = sourceKind.empty() ? std::string("local") : sourceKind;
    row["source_ref"] = q.text(9);
    if (machineID != 0) {
      row["online"] = nullptr;
    } else if (normalizeAgentType(agentType) == "zanu") {
      // A built-in agent runs headless: online means its session is registered.
      row["online"] = zanuSessionRegistered(name);
    } else {
      if (!live) live = liveSessionSet();
      row["online"] = live->contains(name);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

int64_t agentsCount() {
  // The list joins on unique keys only, so it has one row per pane_agents row. The health
  // route asks on every call: the count is kept until the database's data mark moves.
  static auto* kept = new ReadCache<int64_t>(1);  // never destroyed: requests may end after main
  DB* d = db();
  if (d == nullptr) return -1;
  auto n = kept->get(*d, "", [&]() -> std::optional<int64_t> {
    auto row = d->queryRow("SELECT COUNT(*) FROM pane_agents");
    if (!row) return std::nullopt;
    return *row ? (**row).integer(0) : 0;
  });
  return n.value_or(-1);
}

void ensureWorkerBoundToPrimary(std::string_view paneID) {
  std::string agent = shortPaneID(trimSpace(paneID));
  if (agent.empty() || agent == kPrimaryPane) return;
  auto b = bindAgentCore(kPrimaryPane, agent, true, "");
  if (!b) {
    logf("[startup] failed to bind {} under {}: {}", agent, kPrimaryPane, b.error().message);
    return;
  }
  if (!b->alreadyBound) logf("[startup] bound {} under {}", agent, kPrimaryPane);
}

}  // namespace zanu
