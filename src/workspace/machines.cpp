#include "workspace/machines.h"

#include <chrono>
#include <string>

#include "base/strings.h"
#include "core/db.h"
#include "net/http_client.h"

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

}  // namespace

Json instanceView(const Json& m) {
  Json out = m.is_object() ? m : Json::object();
  out["instance_key"] = m.contains("machine_key") ? m["machine_key"] : Json();
  std::string id;
  for (const char* key : {"instance_id", "machine_key", "id"}) {
    if (const Json* v = nonBlankText(m, key)) {
      id = v->get<std::string>();
      break;
    }
  }
  out["instance_id"] = id;
  std::string label;
  for (const char* key : {"label", "machine_key"}) {
    if (const Json* v = nonBlankText(m, key)) {
      label = v->get<std::string>();
      break;
    }
  }
  out["instance_label"] = label;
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
  auto row = d->queryRow(
      "SELECT id, machine_key, label, host, port, url, token, status, last_seen_at, "
      "capabilities_json FROM machines WHERE id=?",
      {std::string(id)});
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("machine " + std::string(id) + " not found", ErrorKind::NotFound);
  const SqlRow& r = **row;
  Json m = Json::object();
  m["id"] = r.integer(0);
  m["machine_key"] = r.text(1);
  m["label"] = r.text(2);
  m["host"] = r.text(3);
  m["port"] = r.integer(4);
  m["url"] = r.text(5);
  m["token"] = r.text(6);
  m["status"] = r.text(7);
  if (!r.isNull(8)) m["last_seen_at"] = r.text(8);
  Json caps = Json::object();
  if (auto parsed = parseJSON(r.text(9)); parsed && parsed->is_object()) caps = *parsed;
  m["capabilities"] = caps;
  return instanceView(m);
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
