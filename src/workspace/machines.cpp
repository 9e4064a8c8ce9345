#include "workspace/machines.h"

#include <chrono>
#include <cmath>
#include <string>

#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/db.h"
#include "core/state_paths.h"
#include "net/http_client.h"
#include "skills/json_fields.h"

namespace zanu {

namespace {

constexpr std::chrono::seconds kQueuePushTimeout{10};

const Json* nonBlankText(const Json& m, std::string_view key) {
  const Json* v = getMember(m, key);
  if (v && v->is_string() && !isBlank(v->get<std::string>())) return v;
  return nullptr;
}

// The peer's base URL without its trailing slashes, then the path.
std::string peerURL(std::string_view base, std::string_view path) {
  std::string url(base);
  while (url.ends_with('/')) url.pop_back();
  url.append(path);
  return url;
}

std::string machineNow() { return formatRFC3339(nowTime(), true); }

std::string firstNonBlankOf(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!isBlank(v)) return std::string(v);
  }
  return "";
}

// The text under key, "" when absent or of another type.
std::string looseText(const Json& obj, std::string_view key) {
  const Json* v = getMember(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// The first of keys that holds a non-blank text, unchanged.
std::string firstNonBlankMember(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (const Json* v = nonBlankText(obj, k)) return v->get<std::string>();
  }
  return "";
}

int64_t truncatedNumber(const Json& v, int64_t def) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return def;
    return static_cast<int64_t>(std::trunc(d));
  }
  return def;
}

Result<machineConfigFile> parseNodeFile(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc) return fail("invalid JSON");
  machineConfigFile out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return fail("json: cannot unmarshal " + skillcmd::jsonTypeWord(*doc) + " into machineConfigFile");
  skillcmd::FieldReader fr(*doc, "machineConfigFile");
  fr.str("default", out.Default);
  const Json* machines = fr.array("machines");
  if (fr.failed()) return fail(fr.error());
  if (machines == nullptr) return out;
  for (const Json& m : *machines) {
    auto node = machineNodeFromJSON(m);
    if (!node) return std::unexpected(node.error());
    out.Machines.push_back(normalizeInstanceNode(std::move(*node)));
  }
  return out;
}

Result<machineConfigFile> parseLegacyNodeFile(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc || !doc->is_object()) return fail("not a legacy node file");
  machineConfigFile out;
  out.Default = looseText(*doc, "default");
  const Json* nodes = getMember(*doc, "nodes");
  if (nodes == nullptr || nodes->is_null()) return out;
  if (!nodes->is_object()) return fail("legacy nodes is not an object");
  for (const auto& [key, entry] : nodes->items()) {
    if (!entry.is_object() && !entry.is_null()) return fail("legacy node is not an object");
    machineConfigNode n;
    n.ID = key;
    n.MachineKey = key;
    const Json* port = getMember(entry, "port");
    n.Port = port != nullptr ? truncatedNumber(*port, 8008) : 8008;
    n.Label = looseText(entry, "label");
    n.Host = looseText(entry, "host");
    n.URL = looseText(entry, "url");
    n.Token = looseText(entry, "token");
    out.Machines.push_back(normalizeInstanceNode(std::move(n)));
  }
  return out;
}

// The view of a row read with kMachineColumns; times only where the listing shows them.
constexpr const char* kMachineColumns =
    "id, machine_key, label, host, port, url, token, status, last_seen_at, capabilities_json, "
    "created_at, updated_at";

Json machineRowView(const SqlRow& r, bool withToken, bool withTimes) {
  Json m = Json::object();
  m["id"] = r.integer(0);
  m["machine_key"] = r.text(1);
  m["label"] = r.text(2);
  m["host"] = r.text(3);
  m["port"] = r.integer(4);
  m["url"] = r.text(5);
  if (withToken) m["token"] = r.text(6);
  m["status"] = r.text(7);
  if (!r.isNull(8)) m["last_seen_at"] = r.text(8);
  Json caps = Json::object();
  if (auto parsed = parseJSON(r.text(9)); parsed && parsed->is_object()) caps = *parsed;
  m["capabilities"] = caps;
  if (withTimes) {
    if (!r.isNull(10)) m["created_at"] = r.text(10);
    if (!r.isNull(11)) m["updated_at"] = r.text(11);
  }
  return instanceView(m);
}

}  // namespace

bool machinesDebugEnabled() {
  std::string v = toLowerASCII(trimSpace(envOr("ZANU_DEBUG_MACHINES", "")));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::string machinesConfigPath() { return statePaths().nodeConfigPath; }

std::string legacyMachinesConfigPath() {
  std::string home = homeDir();
  if (home.empty()) return pathJoin({"Private", "zanu-nodes.json"});
  return pathJoin({home, "Private", "zanu-nodes.json"});
}

machineConfigFile loadMachineConfig() {
  if (auto text = readFile(machinesConfigPath())) {  // own-place: the server's state
    // A node file that does not parse is an empty configuration: the legacy file is only
    // for homes that have no node file at all.
    return parseNodeFile(*text).value_or(machineConfigFile{});
  }
  if (auto text = readFile(legacyMachinesConfigPath())) {  // own-place: the server's state
    return parseLegacyNodeFile(*text).value_or(machineConfigFile{});
  }
  return {};
}

machineConfigNode normalizeInstanceNode(machineConfigNode n) {
  if (n.MachineKey.empty()) n.MachineKey = n.ID;
  if (n.ID.empty()) n.ID = n.MachineKey;
  if (n.MachineKey.empty()) n.MachineKey = n.URL;
  if (n.ID.empty()) n.ID = n.MachineKey;
  if (n.Label.empty()) n.Label = firstNonBlankOf({n.MachineKey, n.ID, n.URL});
  if (n.Port == 0) n.Port = 8008;
  if (n.Status.empty()) n.Status = n.Online ? "online" : "offline";
  if (n.LastSeenAt.empty() && n.Online) n.LastSeenAt = machineNow();
  if (!n.Capabilities.is_object()) n.Capabilities = Json::object();
  if (!n.Capabilities.contains("runtime_kind")) n.Capabilities["runtime_kind"] = "container";
  return n;
}

Result<machineConfigNode> machineNodeFromJSON(const Json& obj) {
  machineConfigNode n;
  if (obj.is_null()) return n;
  if (!obj.is_object()) {
    return fail("json: cannot unmarshal " + skillcmd::jsonTypeWord(obj) + " into machineConfigNode",
                ErrorKind::BadRequest);
  }
  skillcmd::FieldReader fr(obj, "machineConfigNode");
  fr.str("id", n.ID);
  fr.str("machine_key", n.MachineKey);
  fr.str("label", n.Label);
  fr.str("host", n.Host);
  fr.integer("port", n.Port);
  fr.str("url", n.URL);
  fr.str("token", n.Token);
  fr.str("status", n.Status);
  fr.boolean("online", n.Online);
  fr.str("last_seen_at", n.LastSeenAt);
  if (const Json* caps = fr.object("capabilities")) n.Capabilities = *caps;
  if (fr.failed()) return fail(fr.error(), ErrorKind::BadRequest);
  return n;
}

std::string machineCapabilitiesJSON(const Json& v) {
  if (v.is_null()) return "{}";
  std::string text = toJSON(v);
  return text.empty() ? "{}" : text;
}

Result<int64_t> upsertMachine(const machineConfigNode& node, bool registryOnly) {
  machineConfigNode n = normalizeInstanceNode(node);
  DB* d = db();
  if (d == nullptr) return fail("database not open");
  std::string sql = Upsert("machines", "machine_key",
                           {"machine_key", "label", "host", "port", "url", "token", "status",
                            "last_seen_at", "capabilities_json", "updated_at"},
                           {"label", "host", "port", "url", "token", "status", "last_seen_at",
                            "capabilities_json", "updated_at"});
  if (registryOnly) {
    // Only a row the registry itself created: anything else keeps its url and token.
    sql += " WHERE CASE WHEN json_valid(machines.capabilities_json) "
           "THEN json_extract(machines.capabilities_json, '$.source') END = 'registry'";
  }
  sql += " RETURNING id";
  SqlValue lastSeen = isBlank(n.LastSeenAt) ? SqlValue(nullptr) : SqlValue(n.LastSeenAt);
  auto row = d->queryRow(sql, {n.MachineKey, n.Label, n.Host, n.Port, n.URL, n.Token, n.Status,
                               lastSeen, machineCapabilitiesJSON(n.Capabilities), machineNow()});
  if (!row) return std::unexpected(row.error());
  return *row ? (*row)->integer(0) : int64_t{0};
}

Result<Json> syncMachinesFromConfig() {
  machineConfigFile cfg = loadMachineConfig();
  Json views = Json::array();
  for (const machineConfigNode& m : cfg.Machines) {
    auto id = upsertMachine(m);
    if (!id) return std::unexpected(id.error());
    machineConfigNode n = normalizeInstanceNode(m);
    views.push_back(instanceView(
        Json{{"id", *id}, {"machine_key", n.MachineKey}, {"label", n.Label}, {"url", n.URL}}));
  }
  return views;
}

Result<Json> listMachines() {
  const bool debug = machinesDebugEnabled();
  if (debug) logf("[machines] list start");
  DB* d = db();
  if (d == nullptr) {
    logf("[machines] query error: database not open");
    return fail("database not open");
  }
  auto rows = d->query(std::string("SELECT ") + kMachineColumns +
                       " FROM machines ORDER BY updated_at DESC, id DESC");
  if (!rows) {
    logf("[machines] query error: {}", rows.error().message);
    return std::unexpected(rows.error());
  }
  Json views = Json::array();
  for (const SqlRow& r : *rows) views.push_back(machineRowView(r, false, true));
  if (debug) logf("[machines] list done count={}", views.size());
  return views;
}

Json instanceView(const Json& m) {
  Json out = m.is_object() ? m : Json::object();
  out["instance_key"] = m.contains("machine_key") ? m["machine_key"] : Json();
  out["instance_id"] = firstNonBlankMember(m, {"instance_id", "machine_key", "id"});
  out["instance_label"] = firstNonBlankMember(m, {"label", "machine_key"});
  std::string kind = "container";
  if (const Json* caps = getMember(m, "capabilities"); caps && caps->is_object()) {
    std::string k = getString(*caps, "runtime_kind");
    if (!k.empty()) kind = k;
  }
  out["runtime_kind"] = kind;
  return sortedKeys(out);
}

Result<Json> findMachineByID(std::string_view id) {
  DB* d = db();
  if (d == nullptr) return fail("database not open");
  auto row = d->queryRow(std::string("SELECT ") + kMachineColumns + " FROM machines WHERE id=?",
                         {std::string(id)});
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("machine " + std::string(id) + " not found", ErrorKind::NotFound);
  return machineRowView(**row, true, false);
}

Result<std::vector<machineConfigNode>> fetchRegistryNodes(std::string_view registryURL,
                                                          std::string_view secret,
                                                          std::chrono::milliseconds timeout) {
  HttpClientRequest req;
  req.method = "GET";
  req.url = peerURL(registryURL, "/nodes");
  if (!secret.empty()) req.headers.set("Authorization", "Bearer " + std::string(secret));
  req.timeout = timeout;
  req.connectTimeout = std::min(req.connectTimeout, timeout);
  // The secret may sit in nothing but the header; the address is the caller's own.
  auto resp = httpDo(req);
  if (!resp) return std::unexpected(resp.error());
  // The status is not read: a JSON error reply is read like any other.
  auto doc = parseJSON(resp->body);
  if (!doc) return fail("decode registry reply: invalid JSON", ErrorKind::Unavailable);
  std::vector<machineConfigNode> out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) {
    return fail("decode registry reply: json: cannot unmarshal " + skillcmd::jsonTypeWord(*doc) +
                    " into registry reply", ErrorKind::Unavailable);
  }
  const Json* nodes = getMember(*doc, "nodes");
  if (nodes == nullptr || nodes->is_null()) return out;
  if (!nodes->is_array()) {
    return fail("decode registry reply: json: cannot unmarshal " + skillcmd::jsonTypeWord(*nodes) +
                    " into nodes", ErrorKind::Unavailable);
  }
  for (const Json& o : *nodes) {
    if (!o.is_object()) {
      return fail("decode registry reply: json: cannot unmarshal " + skillcmd::jsonTypeWord(o) +
                      " into node", ErrorKind::Unavailable);
    }
    machineConfigNode n;
    n.Port = 8008;
    if (const Json* p = getMember(o, "port")) {
      if (p->is_number()) {
        n.Port = truncatedNumber(*p, 8008);
      } else if (p->is_string()) {
        n.Port = parseInt64(p->get<std::string>()).value_or(8008);
      }
    }
    n.ID = firstNonBlankMember(o, {"instance_id", "id"});
    n.MachineKey = firstNonBlankMember(o, {"instance_key", "machine_key", "instance_id", "id"});
    n.Label = firstNonBlankMember(o, {"instance_label", "label"});
    n.Host = looseText(o, "host");
    n.URL = looseText(o, "url");
    n.Token = looseText(o, "token");
    n.LastSeenAt = looseText(o, "last_seen_at");
    const Json* online = getMember(o, "online");
    n.Online = online != nullptr && online->is_boolean() && online->get<bool>();
    n.Status = n.Online ? "online" : looseText(o, "status");
    if (n.Status.empty()) n.Status = "offline";
    n.Capabilities = Json{{"source", "registry"}, {"runtime_kind", "container"}};
    out.push_back(normalizeInstanceNode(std::move(n)));
  }
  return out;
}

bool isHTTPURL(std::string_view url) {
  std::string lower = toLowerASCII(url);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (lower.starts_with(scheme) && lower.size() > scheme.size()) return true;
  }
  return false;
}

Status remoteQueuePush(std::string_view url, std::string_view token, std::string_view pane,
                       std::string_view message, std::string_view type) {
  HttpClientRequest req;
  req.method = "POST";
  req.url = peerURL(url, "/api/workers/queue");
  req.headers.set("Content-Type", "application/json");
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + std::string(token));
  Json body = Json::object();
  body["pane_id"] = std::string(pane);
  body["message"] = std::string(message);
  body["type"] = std::string(type);
  req.body = toJSON(body);
  req.timeout = kQueuePushTimeout;
  auto resp = httpDo(req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status < 300) return {};
  return fail("remote queue push failed: " + trimSpace(resp->body), ErrorKind::Unavailable);
}

}  // namespace zanu
