#include "audit/audit_routes.h"

#include "audit/ack.h"
#include "audit/autonomy_cmd.h"
#include "audit/incident.h"
#include "audit/overrides.h"
#include "audit/pipeline.h"
#include "audit/queries.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/bind_route.h"
#include "core/pane_ids.h"
#include "net/frame.h"
#include "net/router.h"

namespace zanu {

namespace {

using namespace audit;

constexpr const char* kMask = "********";

bool methodIs(ResponseWriter& w, Request& r, std::initializer_list<const char*> allowed) {
  for (const char* m : allowed)
    if (r.method == m) return true;
  httpErr(w, 405, "method_not_allowed");
  return false;
}

void writeJSONBytes(ResponseWriter& w, int status, const std::string& body) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(body);
}

QueryOptions filterFrom(const Request& r) {
  QueryOptions o;
  o.AgentID = trimSpace(r.query("agent_id"));
  o.Direction = trimSpace(r.query("direction"));
  if (auto t = parseRFC3339(r.query("from"))) o.From = *t;
  if (auto t = parseRFC3339(r.query("to"))) o.To = *t;
  o.Severities = SeveritiesFromCSV(r.query("severity"));
  for (auto& part : splitString(r.query("rule_id"), ",")) {
    std::string t = trimSpace(part);
    if (!t.empty()) o.RuleIDs.push_back(t);
  }
  if (auto n = parseInt64(r.query("limit"))) o.Limit = *n;
  if (auto n = parseInt64(r.query("offset"))) o.Offset = *n;
  return o;
}

// The agent id after the prefix: one plain folder name, one trailing "/" allowed.
std::string agentFromPath(const std::string& path, const std::string& prefix) {
  if (!path.starts_with(prefix)) return "";
  std::string rest = path.substr(prefix.size());
  if (rest.ends_with("/")) rest.pop_back();
  if (!validAgentFolderID(rest)) return "";
  return rest;
}

// The credential mask of a policy document; true when something was masked.
bool maskCredential(Json& doc) {
  if (!doc.is_object()) return false;
  auto ir = doc.find("incident_response");
  if (ir == doc.end() || !ir->is_object()) return false;
  auto ai = ir->find("ai_remediation");
  if (ai == ir->end() || !ai->is_object()) return false;
  auto key = ai->find("api_key");
  if (key == ai->end() || !key->is_string() || key->get<std::string>().empty()) return false;
  *key = kMask;
  return true;
}

void handleEvents(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, {"GET"})) return;
  auto q = Query(filterFrom(r));
  if (!q) return httpErr(w, 500, q.error().message);
  J(w, queryResultToJson(*q));
}

void handleEvent(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, {"GET"})) return;
  std::string id = trimSpace(r.path.substr(std::string("/api/audit/events/").size()));
  while (!id.empty() && id.back() == '/') id.pop_back();
  if (id.empty()) return httpErr(w, 400, "missing_id");
  auto e = GetEventByID(id);
  if (!e) return httpErr(w, 404, "not_found");
  J(w, eventToJson(*e));
}

void handleStats(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, {"GET"})) return;
  auto s = ComputeStats(filterFrom(r));
  if (!s) return httpErr(w, 500, s.error().message);
  J(w, *s);
}

void handleAgents(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, {"GET"})) return;
  auto a = Agents();
  if (!a) return httpErr(w, 500, a.error().message);
  J(w, Json{{"agents", *a}});
}

void handleTriage(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, {"POST"})) return;
  if (r.body.size() > (1u << 20)) return httpErr(w, 400, "bad_request");
  auto j = parseJSON(r.body);
  if (!j || !j->is_object()) return httpErr(w, 400, "bad_request");
  TriageInput in;
  const Json& o = *j;
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"rule_id", &in.rule_id}, {"severity", &in.severity}, {"category", &in.category}, {"path", &in.path},
           {"context", &in.context}, {"agent_id", &in.agent_id}, {"agent_type", &in.agent_type},
           {"provider", &in.provider}, {"model", &in.model}, {"direction", &in.direction}, {"action", &in.action}}) {
    const Json* m = getMember(o, key);
    if (m && !m->is_null() && !m->is_string()) return httpErr(w, 400, "bad_request");
    *field = getString(o, key);
  }
  const Json* kb = getMember(o, "payload_size_kb");
  if (kb && !kb->is_null() && !kb->is_number_integer()) return httpErr(w, 400, "bad_request");
  in.payload_size_kb = getInt(o, "payload_size_kb");
  J(w, triageResultToJson(TriageFinding(in)));
}

void handleSnapshot(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, {"GET"})) return;
  std::string ref = r.query("ref");
  if (ref.empty()) return httpErr(w, 400, "missing_ref");
  auto bytes = ReadSnapshot(ref);
  if (!bytes) return httpErr(w, 404, "snapshot_not_found");
  writeJSONBytes(w, 200, *bytes);
}

void handleIngest(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, {"POST"})) return;
  auto j = parseJSON(r.body);
  if (!j || !j->is_object()) return httpErr(w, 400, "invalid_json");
  // The ingest body is a record of texts: a member of another type (null aside) does not decode,
  // rather than reading as empty.
  for (const char* k : {"agent_id", "agent_type", "user_id", "session_id", "turn_id", "conversation_id", "provider",
                        "model", "direction", "payload", "payload_encoding", "payload_ref"}) {
    const Json* v = getMember(*j, k);
    if (v != nullptr && !v->is_string() && !v->is_null()) return httpErr(w, 400, "invalid_json");
  }
  auto s = [&](const char* k) { return getString(*j, k); };
  std::string agent = s("agent_id");
  // An id no chain can hold would be answered and then lost.
  if (isBlank(agent) || !validAgentFolderID(agent)) return httpErr(w, 400, "agent_id_required");
  std::string direction = s("direction");
  if (direction != "outbound" && direction != "inbound")
    return httpErr(w, 400, "direction_must_be_outbound_or_inbound");
  std::string enc = toLowerASCII(trimSpace(s("payload_encoding")));
  std::string payload;
  if (enc.empty() || enc == "utf8" || enc == "utf-8") {
    payload = s("payload");
  } else if (enc == "base64") {
    auto d = base64Decode(s("payload"));
    if (!d) return httpErr(w, 400, "payload_base64_decode_failed");
    payload = std::move(*d);
  } else {
    return httpErr(w, 400, "unknown_payload_encoding");
  }
  Envelope env;
  env.AgentID = agent;
  env.AgentType = s("agent_type");
  env.UserID = s("user_id");
  env.SessionID = s("session_id");
  env.TurnID = s("turn_id");
  env.ConversationID = s("conversation_id");
  env.Provider = s("provider");
  env.Model = s("model");
  env.Direction = direction;
  env.Payload = std::move(payload);
  env.PayloadRef = s("payload_ref");
  if (env.PayloadRef.empty())
    env.PayloadRef = "mitm:" + direction + "/" + agent + (env.TurnID.empty() ? "" : "/" + env.TurnID);
  env.SourceChannel = "mitm";
  PreventiveDecision d;
  d.Reason = "preventive_disabled";
  auto p = defaultPipeline();
  if (p) d = p->PreventiveCheck(env);
  if (d.Action == "none") {
    SubmitMitmEvent(env);
    w.writeHeader(204);
    return;
  }
  Json rules = Json::array();
  for (const auto& f : d.Findings) rules.push_back(f.rule_id);
  Json out = Json::object();
  out["action"] = d.Action;
  out["event_id"] = d.EventID;
  out["reason"] = d.Reason;
  out["rules_hit"] = rules;
  int status = 200;
  if (d.Action == "block") {
    out["blocked"] = true;
    status = 451;
  } else {
    out["payload"] = base64Encode(d.ModifiedPayload);
    out["payload_encoding"] = "base64";
    out["pre_redact_ref"] = d.PreRedactRef;
  }
  writeJSONBytes(w, status, toJSON(sortedKeys(out)) + "\n");
}

void handleAllowlistContent(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, {"POST"})) return;
  auto j = parseJSON(r.body);
  if (!j || !j->is_object()) return httpErr(w, 400, "invalid_json");
  std::string sha = getString(*j, "sha256"), reason = getString(*j, "reason");
  if (!sha.starts_with("sha256:")) return httpErr(w, 400, "sha256_must_have_prefix");
  auto written = AddToAllowList("content_hash", sha);
  if (!written) return httpErr(w, 500, written.error().message);
  if (written->empty()) logf("[audit] FP mark idempotent (already in allow_list): sha={}", sha);
  else logf("[audit] FP marked sha={} reason={} written={}", sha, quoteQ(reason), *written);
  w.writeHeader(204);
}

void handlePolicy(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, {"GET", "POST"})) return;
  if (r.method == "GET") {
    auto raw = ReadGlobalPolicyRaw();
    if (!raw) return httpErr(w, 500, raw.error().message);
    Json doc;
    try {
      doc = Json::parse(*raw);
    } catch (const std::exception& e) {
      return httpErr(w, 500, e.what());
    }
    if (maskCredential(doc)) return writeJSONBytes(w, 200, toJSONIndent(doc, true));
    return writeJSONBytes(w, 200, *raw);
  }
  std::string body = r.body;
  // The mask stands for the stored key: put it back before the document is written.
  if (auto doc = parseJSON(body); doc && doc->is_object()) {
    const Json* ir = getMember(*doc, "incident_response");
    const Json* ai = ir ? getMember(*ir, "ai_remediation") : nullptr;
    if (ai && getString(*ai, "api_key") == kMask) {
      std::string stored;
      if (auto raw = ReadGlobalPolicyRaw())
        if (auto cur = parseJSON(*raw); cur && cur->is_object())
          if (const Json* cir = getMember(*cur, "incident_response"))
            if (const Json* cai = getMember(*cir, "ai_remediation")) stored = getString(*cai, "api_key");
      Json fixed = *doc;
      fixed["incident_response"]["ai_remediation"]["api_key"] = stored;
      body = toJSON(fixed);
    }
  }
  auto hash = WriteGlobalPolicy(body);
  if (!hash) return httpErr(w, 400, hash.error().message);
  logf("[audit] policy.json updated via API, hash={} len={}", *hash, body.size());
  J(w, Json{{"ok", true}, {"policy_hash", *hash}});
}

void handleAgentOverride(ResponseWriter& w, Request& r) {
  std::string agent = agentFromPath(r.path, "/api/audit/policy/agents/");
  if (agent.empty()) return httpErr(w, 400, "agent_id_required");
  std::string home = homeDir();
  if (home.empty()) return httpErr(w, 500, "home_unresolved");
  std::string workers = pathJoin({home, "zanu-ai", "workers"});
  if (r.method == "GET") {
    auto o = LoadAgentOverride(workers, agent);
    if (!o) return httpErr(w, 500, o.error().message);
    if (!*o) return writeJSONBytes(w, 200, "{}");
    return writeJSONBytes(w, 200, toJSON(agentOverrideToJson(**o)) + "\n");
  }
  if (r.method == "POST") {
    AgentOverride o;
    if (!r.body.empty()) {
      auto d = decodeAgentOverride(r.body);
      if (!d) return httpErr(w, 400, "invalid_json: " + d.error().message);
      o = std::move(*d);
    }
    if (auto st = SaveAgentOverride(workers, agent, o); !st) return httpErr(w, 400, st.error().message);
    logf("[audit] agent override updated agent={} len={}", agent, r.body.size());
    return J(w, Json{{"ok", true}, {"agent_id", agent}});
  }
  httpErr(w, 405, "method_not_allowed");
}

void handleEffective(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, {"GET"})) return;
  std::string agent = agentFromPath(r.path, "/api/audit/policy/effective/");
  if (agent.empty()) return httpErr(w, 400, "agent_id_required");
  auto p = defaultPipeline();
  if (!p) return httpErr(w, 500, "pipeline_not_initialized");
  Json doc = policyToJson(p->EffectivePolicyFor(agent));
  maskCredential(doc);
  writeJSONBytes(w, 200, toJSON(doc) + "\n");
}

void writeAckPage(ResponseWriter& w, int status, const std::string& message, const std::string& eventID,
                  bool already = false) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(status);
  w.write(ackHTML(message, eventID, already));
}

void handleAuditAck(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return writeAckPage(w, 405, "method_not_allowed", "");
  std::string token = trimSpace(r.query("token"));
  if (token.empty()) return writeAckPage(w, 400, "missing token", "");
  std::string home = homeDir();
  if (home.empty()) return writeAckPage(w, 500, "server: home unresolved", "");
  auto claims = VerifyAckClaims(pathJoin({home, "zanu-ai", "audit"}), token);
  if (!claims) return writeAckPage(w, ackErrorStatus(claims.error().message), claims.error().message, "");
  const std::string& eid = claims->eid;
  std::string ua = r.header.get("User-Agent").substr(0, 200);
  // Only a proxy on this machine may name the client; anyone else is recorded as connected.
  std::string ip = r.remoteAddr;
  std::string xff = r.header.get("X-Forwarded-For");
  if (!xff.empty() && r.fromLoopback()) ip = trimSpace(xff.substr(0, xff.find(',')));
  auto done = AcknowledgeOnce(*claims, ua, ip);
  if (!done && done.error().kind == ErrorKind::NotFound) return writeAckPage(w, 404, done.error().message, "");
  if (!done) return writeAckPage(w, 500, "record: " + done.error().message, "");
  if (done->already) {
    logf("[audit] alert ack event={} already acknowledged by meta_event={} ua={} ip={}", eid, done->ackID,
         quoteQ(ua), ip);
  } else {
    logf("[audit] alert ack event={} meta_event={} ua={} ip={}", eid, done->ackID, quoteQ(ua), ip);
  }
  writeAckPage(w, 200, "", eid, done->already);
}

Guarded<BrowserBroadcastHook>& broadcastSlot() {
  static Guarded<BrowserBroadcastHook> g;
  return g;
}

void handleAuditReadiness(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, {"GET"})) return;
  J(w, GetResponseReadiness());
}

void handleAuditNotify(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, {"POST"})) return;
  auto j = parseJSON(r.body);
  if (!j || !(j->is_object() || j->is_null())) return httpErr(w, 400, "invalid_json");
  const Json* idv = j->is_object() ? getMember(*j, "event_id") : nullptr;
  const Json* notev = j->is_object() ? getMember(*j, "note") : nullptr;
  if ((idv && !idv->is_null() && !idv->is_string()) || (notev && !notev->is_null() && !notev->is_string()))
    return httpErr(w, 400, "invalid_json");
  std::string id = trimSpace(idv && idv->is_string() ? idv->get<std::string>() : "");
  std::string note = notev && notev->is_string() ? notev->get<std::string>() : "";
  if (id.empty()) return httpErr(w, 400, "event_id_required");
  if (auto st = SendOwnerIncidentByID(id, note); !st) return httpErr(w, 500, st.error().message);
  J(w, Json{{"event_id", id}, {"ok", true}});
}

void handleAuditChannelsTest(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, {"POST"})) return;
  std::string to;
  if (auto j = parseJSON(r.body); j && j->is_object()) to = getString(*j, "to");
  ChannelTest t = TestChannelsGlobal(to);
  // "channels" says per channel what happened, so a page tells it in its own language and
  // never calls a message sent that nobody received.
  Json channels = channelTestResultsJSON(t.channels);
  if (!t.status) {
    return J(w, Json{{"error", t.status.error().message}, {"ok", false}, {"summary", t.summary}, {"channels", channels}});
  }
  J(w, Json{{"ok", true}, {"summary", t.summary}, {"channels", channels}});
}

void handleWeChatBindPrompt(ResponseWriter& w, Request& r) {
  if (!methodIs(w, r, {"POST"})) return;
  if (auto b = broadcastSlot().get()) b("wechat_bind_request", Json(nullptr));
  J(w, Json{{"ok", true}});
}

}  // namespace

void setBrowserBroadcastHook(BrowserBroadcastHook h) { broadcastSlot().set(std::move(h)); }

void registerAuditRoutes(Router& router) {
  using RC = RouteClass;
  bindRoute(router, "/api/audit/events", RC::WA, handleEvents);
  bindRoute(router, "/api/audit/events/", RC::WA, handleEvent);
  bindRoute(router, "/api/audit/triage", RC::WA, handleTriage);
  bindRoute(router, "/api/audit/snapshot", RC::WA, handleSnapshot);
  bindRoute(router, "/api/audit/stats", RC::WA, handleStats);
  bindRoute(router, "/api/audit/agents", RC::WA, handleAgents);
  bindRoute(router, "/api/audit/ingest", RC::WA, handleIngest);
  router.setBodyLimit("/api/audit/ingest", auditBodyLimit());
  bindRoute(router, "/api/audit/allowlist/content", RC::WA, handleAllowlistContent);
  bindRoute(router, "/api/audit/policy", RC::WA, handlePolicy);
  bindRoute(router, "/api/audit/policy/agents/", RC::WA, handleAgentOverride);
  bindRoute(router, "/api/audit/policy/effective/", RC::WA, handleEffective);
  bindRoute(router, "/api/audit/ack", RC::W, handleAuditAck);
  bindRoute(router, "/api/audit/readiness", RC::WA, handleAuditReadiness);
  bindRoute(router, "/api/audit/notify", RC::WA, handleAuditNotify);
  bindRoute(router, "/api/audit/channels/test", RC::WA, handleAuditChannelsTest);
  bindRoute(router, "/api/im/wechat/prompt", RC::WA, handleWeChatBindPrompt);
  // Only when start-up loaded "autonomy.json": otherwise these paths stay unknown.
  if (autonomyRoutesEnabled()) registerAutonomyRoutes(router);
}

}  // namespace zanu
