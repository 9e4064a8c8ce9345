#include "core/pane_detail.h"

#include "base/credential_mask.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/db.h"
#include "core/pane_ids.h"

namespace zanu {

namespace {

constexpr const char* kPaneDetailSQL =
    "SELECT ac.pane_id, ac.title, ac.termd_port, ac.workspace, ac.init_script, ac.tg_token, ac.tg_chat_id, "
    "ac.tg_enable, ac.active, ac.agent_type, ac.agent_duty, ac.config, ac.common_prompt, ac.termd_preview, "
    "COALESCE(ac.allow_all_actions, 0), COALESCE(ac.reply_in_chinese, 0), ac.role, ac.default_model, ac.trust_level, "
    "COALESCE(m.label, ''), COALESCE(m.url, ''), "
    "COALESCE(json_extract(CASE WHEN json_valid(m.capabilities_json) THEN m.capabilities_json END, "
    "'$.runtime_kind'), ''), COALESCE(ac.machine_id, 0), COALESCE(m.capabilities_json, '{}'), gw.group_id "
    "FROM agent_config ac "
    "LEFT JOIN group_windows gw ON gw.win_id = ac.pane_id "
    "LEFT JOIN machines m ON m.id = ac.machine_id "
    "WHERE ac.pane_id = ? LIMIT 1";

constexpr const char* kSaveNotesSQL =
    "UPDATE agent_config SET inspector_notes = ?, inspector_notes_updated_at = ?, updated_at = datetime('now') "
    "WHERE pane_id = ? OR pane_id = ? OR pane_id = ?";

// The pane's JSON settings with a proxy password masked; any other text unchanged.
std::string maskedConfig(const std::string& config) {
  auto parsed = parseJSON(config);
  if (!parsed || !parsed->is_object()) return config;
  auto proxy = parsed->find("proxy");
  if (proxy == parsed->end() || !proxy->is_object()) return config;
  auto pw = proxy->find("password");
  if (pw == proxy->end() || !pw->is_string() || pw->get<std::string>().empty()) return config;
  *pw = maskCredential(pw->get<std::string>());
  return toJSON(sortedKeys(*parsed));
}

}  // namespace

std::optional<Json> agentInspectorLoadPaneDetail(std::string_view pane) {
  DB* d = db();
  if (d == nullptr) return std::nullopt;
  auto row = d->queryRow(kPaneDetailSQL, {normPaneID(pane)});
  if (!row || !*row) return std::nullopt;
  const SqlRow& r = **row;
  std::string paneID = r.text(0);
  if (auto pos = paneID.find(":main.0"); pos != std::string::npos) paneID.erase(pos, 7);
  Json o = Json::object();
  o["pane_id"] = paneID;
  o["title"] = r.text(1);
  o["termd_port"] = r.integer(2);
  o["workspace"] = r.text(3);
  o["init_script"] = r.text(4);
  o["tg_token"] = maskCredential(r.text(5));
  o["tg_chat_id"] = r.text(6);
  o["tg_enable"] = r.integer(7) != 0;
  o["active"] = r.integer(8);
  o["agent_type"] = r.text(9);
  o["agent_duty"] = r.text(10);
  o["config"] = maskedConfig(r.text(11));
  o["common_prompt"] = r.text(12);
  o["termd_preview"] = r.text(13);
  o["allow_all_actions"] = r.integer(14) != 0;
  o["reply_in_chinese"] = r.integer(15) != 0;
  o["role"] = r.text(16);
  o["default_model"] = r.text(17);
  o["trust_level"] = r.text(18);
  o["machine_label"] = r.text(19);
  o["machine_url"] = r.text(20);
  o["runtime_kind"] = r.text(21);
  int64_t machine = r.integer(22);
  o["machine_id"] = machine > 0 ? Json(machine) : Json(nullptr);
  Json caps = Json::object();
  if (auto parsed = parseJSON(trimSpace(r.text(23))); parsed && parsed->is_object()) caps = *parsed;
  o["capabilities"] = std::move(caps);
  o["group_id"] = r.isNull(24) ? Json(nullptr) : Json(r.integer(24));
  return o;
}

Result<agentInspectorTextFile> agentInspectorSaveNotes(std::string_view pane, std::string_view content) {
  DB* d = db();
  if (d == nullptr) return fail("database is not open");
  std::string target = normPaneID(pane);
  std::string shortID(pane);
  if (auto pos = shortID.find(":main.0"); pos != std::string::npos) shortID.erase(pos, 7);
  std::string at = formatRFC3339(nowTime(), true);
  auto changed = d->run(kSaveNotesSQL, {std::string(content), at, target, shortID, shortID + ":main.0"});
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return fail("file does not exist", ErrorKind::NotFound);
  return agentInspectorTextFile{std::string(content), at};
}

}  // namespace zanu
