#include "lifecycle/pane_api.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "agent/pane_bindings.h"
#include "launch/agent_start.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "core/pane_reach.h"
#include "core/agent_types.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "core/tokens.h"
#include "gateway/providers_config.h"
#include "gateway/runtime_ai.h"
#include "gateway/startup_model.h"
#include "hub/chat_hub.h"
#include "launch/allowed_agent_types.h"
#include "lifecycle/pane_update_keys.h"
#include "mitm/proxy_settings.h"
#include "net/frame.h"
#include "core/pane_row.h"
#include "panes/pane_lock.h"
#include "panes/typed_line.h"
#include "platform/tmux.h"
#include "core/pane_targets.h"

namespace zanu {

namespace {

Json boolOf(const SqlRow& row, size_t i, bool ifNull) {
  return row.isNull(i) ? ifNull : row.integer(i) != 0;
}

std::string notFound(std::string_view panePart) {
  return "Pane " + std::string(panePart) + " not found";
}

// The config text as replies show it: the proxy password masked; "" for NULL and "{}" for
// anything that is not a JSON object. With nothing to mask the stored text is shown as it is
// (its spacing and key order are the owner's).
std::string maskedConfigText(const SqlRow& row, size_t i) {
  if (row.isNull(i)) return "";
  const std::string stored = row.text(i);
  auto parsed = parseJSON(stored);
  if (!parsed || !parsed->is_object()) return "{}";
  Json cfg = std::move(*parsed);
  auto it = cfg.find("proxy");
  if (it == cfg.end() || !it->is_object()) return stored;
  auto pw = it->find("password");
  if (pw == it->end() || pw->is_null() || (pw->is_string() && trimSpace(pw->get<std::string>()).empty())) {
    return stored;
  }
  *pw = std::string(kSecretMask);
  return toJSON(cfg);
}

// The project links of a config text: its "projects" array, or null.
Json projectsOf(std::string_view configText) {
  auto cfg = parseJSON(configText);
  if (!cfg || !cfg->is_object()) return nullptr;
  auto it = cfg->find("projects");
  return it == cfg->end() ? Json(nullptr) : *it;
}

// Whether a switch is on as it will be stored and read, whatever its JSON form: true, a
// non-zero number, and a text that is one ("1", "true", "on"); the store keeps "1" as 1 and
// readers take other texts their own way, so only a plain off counts as off.
bool switchedOn(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (!v.is_string()) return true;
  const std::string t = toLowerASCII(trimSpace(v.get<std::string>()));
  if (t.empty() || t == "false" || t == "off" || t == "no") return false;
  char* end = nullptr;
  const double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() && *end == '\0') return d != 0;
  return true;
}

// What a settings change lets its caller type into the pane: project links are lines of the
// start-up script the pane's shell runs, and the pane's own Telegram bot types its chat's
// messages into the pane (its token and its chat decide who that chat is). Changing either
// needs the right to type; a project path holds no control character.
Status admitSettingsThatType(const Request& r, const std::string& target, const Json& updates) {
  std::optional<PaneRow> stored;
  if (auto row = loadPaneRow(target); row && *row) stored = **row;
  std::vector<TypedField> fields;
  bool types = false;
  if (auto it = updates.find("config"); it != updates.end() && it->is_string()) {
    Json projects = projectsOf(it->get<std::string>());
    if (projects.is_array()) {
      for (const Json& p : projects) {
        if (p.is_string()) fields.push_back({"config.projects", p.get<std::string>()});
      }
    }
    Json before = stored ? projectsOf(stored->config) : Json(nullptr);
    if (projects != before && !fields.empty()) types = true;
  }
  if (auto it = updates.find("tg_token"); it != updates.end()) {
    const std::string now = it->is_string() ? it->get<std::string>() : toJSON(*it);
    if (!stored || now != stored->tgToken) types = true;
  }
  if (auto it = updates.find("tg_chat_id"); it != updates.end()) {
    const std::string now = it->is_string() ? it->get<std::string>() : toJSON(*it);
    if (!stored || now != stored->tgChatID) types = true;
  }
  if (auto it = updates.find("tg_enable"); it != updates.end()) {
    const bool on = switchedOn(*it);
    if (on && (!stored || !stored->tgEnable)) types = true;
  }
  if (types) {
    if (auto right = requireRightToType(Typist::of(r), "this pane setting"); !right) return right;
  }
  return checkTypedFields(fields);
}

std::string maskedConfigString(const std::string& text) {
  SqlRow row;
  row.values.push_back(text);
  return maskedConfigText(row, 0);
}

Json maskedProxyMap(const std::optional<proxySettings>& p) {
  Json m = proxySettingsToMap(p);
  if (m.is_object() && m.contains("password")) m["password"] = std::string(kSecretMask);
  return m;
}

// The stored config of the pane; nothing without a row.
Result<std::optional<std::string>> storedConfig(const std::string& target) {
  auto row = db()->queryRow("SELECT COALESCE(config, '{}') FROM agent_config WHERE pane_id=?", {target});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>((*row)->text(0));
}

std::string storedProxyPassword(const std::string& target) {
  auto cfg = storedConfig(target);
  if (!cfg || !*cfg) return "";
  auto p = extractProxySettingsFromConfigJSON(**cfg);
  return p ? p->password : "";
}

// The proxy value of a client's config as it is stored: null removes it.
Result<Json> normalizeProxyValue(const Json& value) {
  auto p = proxySettingsFromAny(&value);
  if (!p) return std::unexpected(p.error());
  return proxySettingsToMap(*p);
}

Result<SqlValue> sqlValueOf(const Json& v) {
  if (v.is_null()) return SqlValue(nullptr);
  if (v.is_boolean()) return SqlValue(int64_t(v.get<bool>() ? 1 : 0));
  if (v.is_number_integer() || v.is_number_unsigned()) return SqlValue(v.get<int64_t>());
  if (v.is_number()) return SqlValue(v.get<double>());
  if (v.is_string()) return SqlValue(v.get<std::string>());
  return fail("unsupported value type " + std::string(v.type_name()), ErrorKind::BadRequest);
}

}  // namespace

void handlePanes(ResponseWriter& w, Request& r) {
  static constexpr const char* kColumns =
      "a.pane_id, a.title, a.termd_port, a.workspace, a.init_script, a.active, a.role, "
      "a.default_model, a.trust_level, a.agent_type, a.allow_all_actions, a.reply_in_chinese, "
      "a.use_custom_gateway, a.use_mitm, a.proxy_enable, a.role_template, a.created_at, "
      "a.updated_at, g.group_id";
  const std::string group = r.query("group_id");
  Result<std::vector<SqlRow>> rows;
  if (!group.empty()) {
    rows = db()->query(std::string("SELECT DISTINCT ") + kColumns +
                           " FROM agent_config a JOIN group_windows g ON a.pane_id = g.win_id"
                           " WHERE g.group_id = ? AND a.active = 1 ORDER BY a.created_at DESC",
                       {group});
  } else {
    rows = db()->query(std::string("SELECT ") + kColumns +
                       " FROM agent_config a LEFT JOIN group_windows g ON a.pane_id = g.win_id"
                       " WHERE a.active = 1 ORDER BY a.created_at DESC");
  }
  if (!rows) return httpErr(w, 500, rows.error().message);
  const bool includeHidden = r.query("include_hidden") == "1";
  Json list = Json::array();
  for (const SqlRow& row : *rows) {
    const std::string paneID = row.text(0);
    if (!includeHidden && paneSessionOf(paneID) == kAuditPane) continue;
    if (!callerMayReachPane(r, paneID)) continue;
    Json e = Json::object();
    e["pane_id"] = paneID;
    e["title"] = row.text(1);
    e["termd_port"] = row.integer(2);
    e["workspace"] = row.text(3);
    e["init_script"] = row.text(4);
    e["active"] = row.integer(5);
    e["role"] = row.text(6);
    e["default_model"] = row.text(7);
    e["trust_level"] = row.text(8);
    e["agent_type"] = row.text(9);
    e["allow_all_actions"] = boolOf(row, 10, false);
    e["reply_in_chinese"] = boolOf(row, 11, false);
    e["use_custom_gateway"] = boolOf(row, 12, false);
    e["use_mitm"] = boolOf(row, 13, true);
    e["use_proxy"] = boolOf(row, 14, false);
    e["role_template"] = row.text(15);
    if (!row.isNull(16)) e["created_at"] = row.text(16);
    if (!row.isNull(17)) e["updated_at"] = row.text(17);
    e["group_id"] = row.isNull(18) ? Json(nullptr) : Json(row.integer(18));
    list.push_back(std::move(e));
  }
  J(w, Json{{"panes", std::move(list)}});
}

void handleGetPane(ResponseWriter& w, Request&, std::string_view panePart) {
  const std::string target = normPaneID(panePart);
  auto row = db()->queryRow(
      "SELECT a.pane_id, a.title, a.workspace, a.init_script, a.tg_chat_id, a.agent_type, "
      "a.agent_duty, a.common_prompt, a.termd_preview, a.role, a.default_model, a.trust_level, "
      "a.tg_token, a.termd_port, a.active, a.tg_enable, a.allow_all_actions, a.reply_in_chinese, "
      "a.use_custom_gateway, a.use_mitm, a.proxy_enable, a.config, "
      "m.id, m.label, m.url, m.capabilities_json, "
      "(SELECT g.group_id FROM group_windows g WHERE g.win_id = a.pane_id ORDER BY g.id LIMIT 1) "
      "FROM agent_config a LEFT JOIN machines m ON m.id = a.machine_id WHERE a.pane_id = ?",
      {target});
  if (!row) return httpErr(w, 500, row.error().message);
  if (!*row) return httpErr(w, 404, notFound(panePart));
  const SqlRow& p = **row;
  const std::string configText = p.text(21);
  const auto runtimeAI = extractRuntimeAIFromConfigJSON(configText);
  const auto proxy = extractProxySettingsFromConfigJSON(configText);
  const std::string agentType = p.text(5);

  Json out = Json::object();
  out["pane_id"] = shortPaneID(p.text(0));
  static constexpr std::pair<const char*, size_t> kTexts[] = {
      {"title", 1},         {"workspace", 2},     {"init_script", 3},   {"tg_chat_id", 4},
      {"agent_type", 5},    {"agent_duty", 6},    {"common_prompt", 7}, {"termd_preview", 8},
      {"role", 9},          {"default_model", 10}, {"trust_level", 11}};
  for (const auto& [key, i] : kTexts) out[key] = p.text(i);
  out["tg_token"] = p.text(12).empty() ? std::string() : std::string(kSecretMask);
  out["termd_port"] = p.integer(13);
  out["active"] = p.integer(14);
  out["tg_enable"] = boolOf(p, 15, false);
  out["allow_all_actions"] = boolOf(p, 16, false);
  out["reply_in_chinese"] = boolOf(p, 17, false);
  out["use_custom_gateway"] = boolOf(p, 18, false);
  out["use_mitm"] = boolOf(p, 19, true);
  out["use_proxy"] = boolOf(p, 20, false);
  out["config"] = maskedConfigText(p, 21);
  out["runtime_ai"] = runtimeAIOverrideToMap(runtimeAI);
  out["proxy"] = maskedProxyMap(proxy);

  if (loadProvidersConfig() || !runtimeAIProviderNames().empty()) {
    Json options = Json::array();
    for (const auto& o : runtimeAIProviderOptionsForAgentType(agentType)) options.push_back(o.toJson());
    out["runtime_ai_provider_options"] = std::move(options);
  } else {
    out["runtime_ai_provider_options"] = nullptr;
  }
  const auto summary = runtimeAIDefaultSummaryForAgentType(agentType);
  out["runtime_ai_default"] = summary ? summary->toJson() : Json(nullptr);

  const bool hasMachine = !p.isNull(22) && p.integer(22) > 0;
  out["machine_id"] = hasMachine ? Json(p.integer(22)) : Json(nullptr);
  Json caps = Json::object();
  if (hasMachine) {
    if (auto parsed = parseJSON(p.text(25)); parsed && parsed->is_object()) caps = *parsed;
  }
  out["machine_label"] = hasMachine ? p.text(23) : "";
  out["machine_url"] = hasMachine ? p.text(24) : "";
  out["runtime_kind"] = getString(caps, "runtime_kind");
  out["capabilities"] = caps;
  out["group_id"] = p.isNull(26) ? Json(nullptr) : Json(p.integer(26));
  if (normalizeAgentType(agentType) == "codex" && boolOf(p, 18, false).get<bool>()) {
    out["gateway_model"] =
        resolveCodexStartupModel(p.text(10), shortPaneID(p.text(0)), loadRuntimeAIConfig());
  }
  J(w, out);
}

void handleUpdatePane(ResponseWriter& w, Request& r, std::string_view panePart) {
  const std::string target = normPaneID(panePart);
  Json body = Json::object();
  if (auto parsed = parseJSON(r.body); parsed && parsed->is_object()) body = std::move(*parsed);

  Json updates = Json::object();
  for (const auto& [key, value] : body.items()) {
    if (!paneUpdatableKeys().contains(key)) continue;
    if (key == "tg_token" && value.is_string() && value.get<std::string>() == kSecretMask) continue;
    updates[key] = value;
  }
  if (updates.empty()) return httpErr(w, 400, "No valid fields to update");
  // Every column takes a text, a number, a boolean or null: a list or an object is the
  // caller's mistake, named, and nothing is written. The fields with a check of their own
  // below keep its answer; "runtime_ai" is an object merged into the config.
  for (const auto& [key, value] : updates.items()) {
    static const std::set<std::string, std::less<>> kOwnCheck = {
        "agent_type", "config", "runtime_ai", "use_custom_gateway", "use_mitm", "use_proxy"};
    if ((value.is_array() || value.is_object()) && !kOwnCheck.contains(key)) {
      return httpErr(w, 400, key + " must be a text, a number, a boolean or null");
    }
  }

  if (auto it = updates.find("agent_type"); it != updates.end()) {
    if (!it->is_string()) return httpErr(w, 400, "agent_type must be a string");
    const std::string canonical = normalizeAgentType(it->get<std::string>());
    if (canonical.empty()) return httpErr(w, 400, "unsupported agent_type");
    if (!isAllowedAgentType(canonical)) return httpErr(w, 400, "agent_type not allowed in current mode");
    *it = canonical;
  }

  if (auto it = updates.find("config"); it != updates.end()) {
    if (!it->is_string()) return httpErr(w, 400, "config must be a string");
    std::string text = it->get<std::string>();
    // A mask sent back stands for the stored password.
    if (auto cfg = parseJSON(text); cfg && cfg->is_object()) {
      if (auto px = cfg->find("proxy"); px != cfg->end() && px->is_object()) {
        if (auto pw = px->find("password"); pw != px->end() && pw->is_string() && *pw == kSecretMask) {
          *pw = storedProxyPassword(target);
          text = toJSON(*cfg);
        }
      }
    }
    auto normalized = normalizePaneConfigJSON(text, normalizeProxyValue);
    if (!normalized) return httpErr(w, 400, normalized.error().message);
    *it = *normalized;
  }

  // The config a merge starts from: this request's, else the stored one.
  auto baseConfig = [&](std::string& out) -> bool {
    if (auto it = updates.find("config"); it != updates.end()) {
      out = it->get<std::string>();
      return true;
    }
    auto stored = storedConfig(target);
    if (!stored) {
      httpErr(w, 500, stored.error().message);
      return false;
    }
    if (!*stored) {
      httpErr(w, 404, notFound(panePart));
      return false;
    }
    out = **stored;
    return true;
  };

  const bool hasRuntimeAI = body.contains("runtime_ai");
  std::optional<runtimeAIOverride> newOverride;
  if (hasRuntimeAI) {
    auto o = runtimeAIOverrideFromAny(&body["runtime_ai"]);
    if (!o) return httpErr(w, 400, o.error().message);
    newOverride = *o;
    std::string base;
    if (!baseConfig(base)) return;
    auto merged = mergeRuntimeAIIntoConfigJSON(base, newOverride);
    if (!merged) return httpErr(w, 400, merged.error().message);
    updates.erase("runtime_ai");
    updates["config"] = *merged;
  }

  if (body.contains("proxy")) {
    auto p = proxySettingsFromAny(&body["proxy"]);
    if (!p) return httpErr(w, 400, p.error().message);
    std::optional<proxySettings> settings = *p;
    if (settings && settings->password == kSecretMask) settings->password = storedProxyPassword(target);
    std::string base;
    if (!baseConfig(base)) return;
    auto merged = mergeProxySettingsIntoConfigJSON(base, settings);
    if (!merged) return httpErr(w, 400, merged.error().message);
    updates["config"] = *merged;
  }

  if (hasRuntimeAI || updates.contains("default_model")) {
    const std::string agentType = loadPaneAgentType(target);
    std::string key;
    if (hasRuntimeAI) {
      key = newOverride ? trimSpace(newOverride->provider_name) : "";
    } else if (auto stored = loadPaneRuntimeAIOverride(target); stored && *stored) {
      key = trimSpace((*stored)->provider_name);
    }
    if (key.empty()) key = loadDefaultProviderKeyForAgentType(agentType);
    if (auto provider = loadProviderByKey(key)) {
      if (hasRuntimeAI) {
        const std::string want = runtimeAIExpectedProtocolForAgentType(agentType);
        const std::string have = normalizeAIGatewayProvider(provider->Protocol);
        if (!want.empty() && !have.empty() && want != have) {
          return httpErr(w, 400, kRuntimeAIProtocolMismatch);
        }
      }
      std::string model;
      if (auto it = updates.find("default_model"); it != updates.end()) {
        model = it->is_string() ? it->get<std::string>() : "";
      } else {
        model = loadPaneDefaultModel(target);
      }
      model = trimSpace(model);
      const auto& models = provider->Models;
      const bool listed = std::any_of(models.begin(), models.end(),
                                      [&](const std::string& m) { return trimSpace(m) == model; });
      if (!model.empty() && !models.empty() && !listed) {
        const std::string fallback = providerDefaultModelForAgentType(provider, agentType);
        if (!fallback.empty()) updates["default_model"] = fallback;
      }
    }
  }

  for (const char* key : {"use_custom_gateway", "use_mitm"}) {
    if (auto it = updates.find(key); it != updates.end() && !it->is_boolean()) {
      return httpErr(w, 400, std::string(key) + " must be a boolean");
    }
  }
  if (auto it = updates.find("use_proxy"); it != updates.end()) {
    if (!it->is_boolean()) return httpErr(w, 400, "use_proxy must be a boolean");
    Json v = *it;
    updates.erase(it);
    updates["proxy_enable"] = v;
  }

  if (auto admitted = admitSettingsThatType(r, target, updates); !admitted) {
    return answerTypedLineRefusal(w, admitted.error());
  }

  // Column names come only from the fixed key set above; every value is bound.
  std::string sql = "UPDATE agent_config SET ";
  std::vector<SqlValue> params;
  bool first = true;
  for (const auto& [column, value] : updates.items()) {
    auto v = sqlValueOf(value);
    if (!v) return httpErr(w, 500, "update failed: " + v.error().message);
    if (!first) sql += ", ";
    first = false;
    sql += column + "=?";
    params.push_back(std::move(*v));
  }
  sql += " WHERE pane_id=?";
  params.emplace_back(target);
  if (auto done = db()->run(sql, params); !done) {
    return httpErr(w, 500, "update failed: " + done.error().message);
  }

  Json shown = updates;
  if (auto it = shown.find("tg_token"); it != shown.end() && it->is_string() && !it->get<std::string>().empty()) {
    *it = std::string(kSecretMask);
  }
  if (auto it = shown.find("config"); it != shown.end() && it->is_string()) {
    *it = maskedConfigString(it->get<std::string>());
  }
  J(w, Json{{"success", true}, {"pane_id", shortPaneID(target)}, {"updated", std::move(shown)}});
}

void handleDeletePane(ResponseWriter& w, Request&, std::string_view panePart) {
  const std::string target = normPaneID(panePart);
  const std::string shortID = shortPaneID(target);
  std::vector<std::string> masters;
  {
    PaneLifecycleLock lifecycle(target);
    if (auto rows = db()->query("SELECT pane_id FROM pane_agents WHERE agent_name=?", {shortID})) {
      for (const SqlRow& row : *rows) {
        std::string m = shortPaneID(normPaneID(trimSpace(row.text(0))));
        if (m.empty() || std::find(masters.begin(), masters.end(), m) != masters.end()) continue;
        masters.push_back(std::move(m));
      }
    }
    // The targets are issued now: the row they need is gone before the task runs.
    spawnTask("pane-delete-stop", [sessions = agentSessionTargets(target)] { stopAgentSessions(sessions); });
    (void)db()->run("DELETE FROM pane_agents WHERE pane_id=?", {shortID});
    (void)db()->run("DELETE FROM pane_agents WHERE agent_name=?", {shortID});
    (void)db()->run("DELETE FROM group_windows WHERE win_id=?", {target});
    (void)db()->run("DELETE FROM agent_config WHERE pane_id=?", {target});
    if (auto revoked = revokePaneAgentToken(target); !revoked) {
      logf("[panes] revoke agent token of {} failed: {}", target, revoked.error().message);
    }
  }
  for (const std::string& m : masters) {
    spawnTask("pane-delete-poll", [m] { theChatHub().broadcastPollData(m); });
  }
  J(w, Json{{"success", true}, {"pane_id", shortID}, {"message", "Pane deleted"}});
}

void handleChooseSession(ResponseWriter& w, Request& r, std::string_view panePart) {
  // The tree switches the pane's clients to any session: every pane is reached.
  if (refuseSharedReach(w, r)) return;
  (void)tmuxOnPane("choose-tree", panePart, {"-Zs"});
  J(w, Json{{"success", true}});
}

}  // namespace zanu
