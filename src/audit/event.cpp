#include "audit/event.h"

#include <charconv>

#include <mutex>

#include "base/crypto.h"
#include "base/files.h"
#include "base/guarded.h"
#include "base/json_string.h"
#include "base/strings.h"

namespace zanu::audit {

namespace {

Guarded<std::function<TimePoint()>>& clockHook() {
  static Guarded<std::function<TimePoint()>> h;
  return h;
}
Guarded<std::function<std::string()>>& idHook() {
  static Guarded<std::function<std::string()>> h;
  return h;
}

Json spanToJson(const Span& s) {
  Json j = Json::object();
  j["start"] = s.start;
  j["end"] = s.end;
  j["preview"] = s.preview;
  if (!s.path.empty()) j["path"] = s.path;
  if (!s.context.empty()) j["context"] = s.context;
  return j;
}

// Readers of the stored form: a missing or null member keeps the default; another type fails.
struct FieldReader {
  const Json& obj;
  std::string where;
  std::string err;

  const Json* member(const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void wrong(const char* key, const char* want) {
    if (err.empty()) err = "cannot read " + where + key + " as " + want;
  }
  void str(const char* key, std::string& out) {
    if (auto* m = member(key)) {
      if (m->is_string()) out = m->get<std::string>();
      else wrong(key, "string");
    }
  }
  void i64(const char* key, int64_t& out) {
    if (auto* m = member(key)) {
      if (m->is_number_integer()) out = m->get<int64_t>();
      else wrong(key, "integer");
    }
  }
  void boolean(const char* key, bool& out) {
    if (auto* m = member(key)) {
      if (m->is_boolean()) out = m->get<bool>();
      else wrong(key, "bool");
    }
  }
  const Json* object(const char* key) {
    auto* m = member(key);
    if (m && !m->is_object()) {
      wrong(key, "object");
      return nullptr;
    }
    return m;
  }
  const Json* list(const char* key) {
    auto* m = member(key);
    if (m && !m->is_array()) {
      wrong(key, "list");
      return nullptr;
    }
    return m;
  }
};

void fixString(std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) {
      s = toValidUTF8(s);
      return;
    }
}

}  // namespace

int severityRank(std::string_view s) {
  if (s == "critical") return 4;
  if (s == "high") return 3;
  if (s == "medium") return 2;
  if (s == "low") return 1;
  return 0;
}

std::string topSeverity(const std::vector<Finding>& findings) {
  int best = 0;
  std::string top = "low";
  for (const auto& f : findings) {
    int r = severityRank(f.severity);
    if (r > best) {
      best = r;
      top = f.severity;
    }
  }
  return top;
}

Json findingToJson(const Finding& f) {
  Json j = Json::object();
  j["rule_id"] = f.rule_id;
  j["rule_version"] = f.rule_version;
  j["severity"] = f.severity;
  j["category"] = f.category;
  j["match_count"] = f.match_count;
  Json spans = Json::array();
  for (const auto& s : f.spans) spans.push_back(spanToJson(s));
  j["spans"] = std::move(spans);
  return j;
}

Json eventToJson(const Event& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["schema_version"] = e.schema_version;
  j["rules_version"] = e.rules_version;
  j["ts"] = e.ts;
  j["ts_monotonic"] = e.ts_monotonic;
  j["prev_hash"] = e.prev_hash;
  j["self_hash"] = e.self_hash;
  Json id = Json::object();
  id["machine_id"] = e.identity.machine_id;
  id["agent_id"] = e.identity.agent_id;
  id["agent_type"] = e.identity.agent_type;
  id["user_id"] = e.identity.user_id;
  id["session_id"] = e.identity.session_id;
  id["source_channel"] = e.identity.source_channel;
  j["identity"] = std::move(id);
  Json sub = Json::object();
  sub["turn_id"] = e.subject.turn_id;
  sub["conversation_id"] = e.subject.conversation_id;
  sub["provider"] = e.subject.provider;
  sub["model"] = e.subject.model;
  sub["direction"] = e.subject.direction;
  sub["payload_size"] = e.subject.payload_size;
  sub["payload_ref"] = e.subject.payload_ref;
  sub["payload_sha256"] = e.subject.payload_sha256;
  j["subject"] = std::move(sub);
  Json findings = Json::array();
  for (const auto& f : e.findings) findings.push_back(findingToJson(f));
  j["findings"] = std::move(findings);
  Json d = Json::object();
  d["evaluated_inline"] = e.decision.evaluated_inline;
  d["evaluated_async"] = e.decision.evaluated_async;
  d["action"] = e.decision.action;
  d["applied"] = e.decision.applied;
  d["fail_mode"] = e.decision.fail_mode;
  j["decision"] = std::move(d);
  Json m = Json::object();
  const Meta& mt = e.meta;
  m["scanner_duration_ms"] = mt.scanner_duration_ms;
  m["pipeline_error"] = mt.pipeline_error;
  m["policy_hash"] = mt.policy_hash;
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) m[k] = v;
  };
  opt("allowlisted_by", mt.allowlisted_by);
  opt("allowlist_match", mt.allowlist_match);
  opt("notify_suppressed_by", mt.notify_suppressed_by);
  opt("pre_redact_ref", mt.pre_redact_ref);
  opt("snapshot_ref", mt.snapshot_ref);
  opt("category", mt.category);
  opt("ack_event_id", mt.ack_event_id);
  j["meta"] = std::move(m);
  return j;
}

Result<Event> eventFromJson(const Json& j) {
  if (!j.is_object()) return fail("json: event is not an object");
  Event e;
  e.schema_version.clear();
  e.rules_version.clear();
  e.decision.action.clear();
  e.decision.fail_mode.clear();
  FieldReader r{j, "", ""};
  r.str("id", e.id);
  r.str("schema_version", e.schema_version);
  r.str("rules_version", e.rules_version);
  r.str("ts", e.ts);
  r.i64("ts_monotonic", e.ts_monotonic);
  r.str("prev_hash", e.prev_hash);
  r.str("self_hash", e.self_hash);
  if (!r.err.empty()) return fail("json: " + r.err);
  if (auto* o = r.object("identity")) {
    FieldReader s{*o, "identity.", ""};
    s.str("machine_id", e.identity.machine_id);
    s.str("agent_id", e.identity.agent_id);
    s.str("agent_type", e.identity.agent_type);
    s.str("user_id", e.identity.user_id);
    s.str("session_id", e.identity.session_id);
    s.str("source_channel", e.identity.source_channel);
    if (!s.err.empty()) return fail("json: " + s.err);
  }
  if (auto* o = r.object("subject")) {
    FieldReader s{*o, "subject.", ""};
    s.str("turn_id", e.subject.turn_id);
    s.str("conversation_id", e.subject.conversation_id);
    s.str("provider", e.subject.provider);
    s.str("model", e.subject.model);
    s.str("direction", e.subject.direction);
    s.i64("payload_size", e.subject.payload_size);
    s.str("payload_ref", e.subject.payload_ref);
    s.str("payload_sha256", e.subject.payload_sha256);
    if (!s.err.empty()) return fail("json: " + s.err);
  }
  if (auto* l = r.list("findings")) {
    for (const auto& fj : *l) {
      if (fj.is_null()) {
        e.findings.emplace_back();
        continue;
      }
      if (!fj.is_object()) return fail("json: cannot read findings[] as object");
      Finding f;
      FieldReader s{fj, "findings[].", ""};
      s.str("rule_id", f.rule_id);
      s.str("rule_version", f.rule_version);
      s.str("severity", f.severity);
      s.str("category", f.category);
      s.i64("match_count", f.match_count);
      if (auto* sl = s.list("spans")) {
        for (const auto& sj : *sl) {
          if (!sj.is_null() && !sj.is_object()) return fail("json: cannot read spans[] as object");
          Span sp;
          FieldReader t{sj, "spans[].", ""};
          t.i64("start", sp.start);
          t.i64("end", sp.end);
          t.str("preview", sp.preview);
          t.str("path", sp.path);
          t.str("context", sp.context);
          if (!t.err.empty()) return fail("json: " + t.err);
          f.spans.push_back(std::move(sp));
        }
      }
      if (!s.err.empty()) return fail("json: " + s.err);
      e.findings.push_back(std::move(f));
    }
  }
  if (auto* o = r.object("decision")) {
    FieldReader s{*o, "decision.", ""};
    s.boolean("evaluated_inline", e.decision.evaluated_inline);
    s.boolean("evaluated_async", e.decision.evaluated_async);
    s.str("action", e.decision.action);
    s.boolean("applied", e.decision.applied);
    s.str("fail_mode", e.decision.fail_mode);
    if (!s.err.empty()) return fail("json: " + s.err);
  }
  if (auto* o = r.object("meta")) {
    FieldReader s{*o, "meta.", ""};
    Meta& m = e.meta;
    s.i64("scanner_duration_ms", m.scanner_duration_ms);
    s.str("pipeline_error", m.pipeline_error);
    s.str("policy_hash", m.policy_hash);
    s.str("allowlisted_by", m.allowlisted_by);
    s.str("allowlist_match", m.allowlist_match);
    s.str("notify_suppressed_by", m.notify_suppressed_by);
    s.str("pre_redact_ref", m.pre_redact_ref);
    s.str("snapshot_ref", m.snapshot_ref);
    s.str("category", m.category);
    s.str("ack_event_id", m.ack_event_id);
    if (!s.err.empty()) return fail("json: " + s.err);
  }
  if (!r.err.empty()) return fail("json: " + r.err);
  return e;
}

Result<Event> parseEventLine(std::string_view line) {
  Event fast;
  if (parseEventLineFast(line, fast)) return fast;
  Json j;
  try {
    j = Json::parse(line);
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
  return eventFromJson(j);
}

namespace {

// The canonical bytes written directly, in eventToJson's order and form (a test holds the two
// equal): stored lines are encoded and verified by the million.
class EventWriter {
 public:
  explicit EventWriter(std::string& out) : out_(out) {}
  void open() {
    out_ += '{';
    first_ = true;
  }
  void close() {
    out_ += '}';
    first_ = false;
  }
  void key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += k;
    out_ += "\":";
  }
  void str(std::string_view k, std::string_view v) {
    key(k);
    appendJSONString(out_, v);
  }
  void num(std::string_view k, int64_t v) {
    key(k);
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<size_t>(r.ptr - buf));
  }
  void boolean(std::string_view k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
  }
  void object(std::string_view k) {
    key(k);
    open();
  }
  void list(std::string_view k) {
    key(k);
    out_ += '[';
    first_ = true;
  }
  void endList() {
    out_ += ']';
    first_ = false;
  }
  void item() {
    if (!first_) out_ += ',';
    first_ = false;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void writeEventBytes(std::string& out, const Event& e, bool withSelfHash) {
  EventWriter w(out);
  w.open();
  w.str("id", e.id);
  w.str("schema_version", e.schema_version);
  w.str("rules_version", e.rules_version);
  w.str("ts", e.ts);
  w.num("ts_monotonic", e.ts_monotonic);
  w.str("prev_hash", e.prev_hash);
  w.str("self_hash", withSelfHash ? std::string_view(e.self_hash) : std::string_view());
  w.object("identity");
  w.str("machine_id", e.identity.machine_id);
  w.str("agent_id", e.identity.agent_id);
  w.str("agent_type", e.identity.agent_type);
  w.str("user_id", e.identity.user_id);
  w.str("session_id", e.identity.session_id);
  w.str("source_channel", e.identity.source_channel);
  w.close();
  w.object("subject");
  w.str("turn_id", e.subject.turn_id);
  w.str("conversation_id", e.subject.conversation_id);
  w.str("provider", e.subject.provider);
  w.str("model", e.subject.model);
  w.str("direction", e.subject.direction);
  w.num("payload_size", e.subject.payload_size);
  w.str("payload_ref", e.subject.payload_ref);
  w.str("payload_sha256", e.subject.payload_sha256);
  w.close();
  w.list("findings");
  for (const auto& f : e.findings) {
    w.item();
    w.open();
    w.str("rule_id", f.rule_id);
    w.str("rule_version", f.rule_version);
    w.str("severity", f.severity);
    w.str("category", f.category);
    w.num("match_count", f.match_count);
    w.list("spans");
    for (const auto& sp : f.spans) {
      w.item();
      w.open();
      w.num("start", sp.start);
      w.num("end", sp.end);
      w.str("preview", sp.preview);
      if (!sp.path.empty()) w.str("path", sp.path);
      if (!sp.context.empty()) w.str("context", sp.context);
      w.close();
    }
    w.endList();
    w.close();
  }
  w.endList();
  w.object("decision");
  w.boolean("evaluated_inline", e.decision.evaluated_inline);
  w.boolean("evaluated_async", e.decision.evaluated_async);
  w.str("action", e.decision.action);
  w.boolean("applied", e.decision.applied);
  w.str("fail_mode", e.decision.fail_mode);
  w.close();
  w.object("meta");
  const Meta& m = e.meta;
  w.num("scanner_duration_ms", m.scanner_duration_ms);
  w.str("pipeline_error", m.pipeline_error);
  w.str("policy_hash", m.policy_hash);
  for (auto [k, v] : {std::pair<const char*, const std::string*>{"allowlisted_by", &m.allowlisted_by},
                      {"allowlist_match", &m.allowlist_match},
                      {"notify_suppressed_by", &m.notify_suppressed_by},
                      {"pre_redact_ref", &m.pre_redact_ref},
                      {"snapshot_ref", &m.snapshot_ref},
                      {"category", &m.category},
                      {"ack_event_id", &m.ack_event_id}})
    if (!v->empty()) w.str(k, *v);
  w.close();
  w.close();
}

}  // namespace

Result<std::string> CanonicalJSON(const Event& e) {
  std::string out;
  out.reserve(1024);
  writeEventBytes(out, e, false);
  return out;
}

Result<std::string> ComputeSelfHash(const Event& e) {
  auto bytes = CanonicalJSON(e);
  if (!bytes) return std::unexpected(bytes.error());
  return "sha256:" + sha256Hex(*bytes);
}

std::string encodeEventLine(const Event& e) {
  std::string out;
  out.reserve(1024);
  writeEventBytes(out, e, true);
  return out;
}

std::string payloadHash(std::string_view bytes) { return "sha256:" + sha256Hex(bytes); }

void makeStringsValidUTF8(Event& e) {
  for (auto* s : {&e.id, &e.schema_version, &e.rules_version, &e.ts, &e.prev_hash, &e.identity.machine_id,
                  &e.identity.agent_id, &e.identity.agent_type, &e.identity.user_id, &e.identity.session_id,
                  &e.identity.source_channel, &e.subject.turn_id, &e.subject.conversation_id, &e.subject.provider,
                  &e.subject.model, &e.subject.direction, &e.subject.payload_ref, &e.subject.payload_sha256,
                  &e.decision.action, &e.decision.fail_mode, &e.meta.pipeline_error, &e.meta.policy_hash,
                  &e.meta.allowlisted_by, &e.meta.allowlist_match, &e.meta.notify_suppressed_by,
                  &e.meta.pre_redact_ref, &e.meta.snapshot_ref, &e.meta.category, &e.meta.ack_event_id})
    fixString(*s);
  for (auto& f : e.findings) {
    for (auto* s : {&f.rule_id, &f.rule_version, &f.severity, &f.category}) fixString(*s);
    for (auto& sp : f.spans)
      for (auto* s : {&sp.preview, &sp.path, &sp.context}) fixString(*s);
  }
}

std::string newEventID() {
  if (auto src = idHook().get()) return src();
  return "evt_" + newUUIDv4();
}

TimePoint auditNow() {
  if (auto c = clockHook().get()) return c();
  return nowTime();
}

void setAuditClockForTest(std::function<TimePoint()> clock) { clockHook().set(std::move(clock)); }
void setEventIDSourceForTest(std::function<std::string()> source) { idHook().set(std::move(source)); }

Event buildEvent(const std::string& machineID, const std::string& policyHash, const Envelope& env) {
  int64_t wall = env.submitWallNs != 0 ? env.submitWallNs : unixNanos(auditNow());
  int64_t mono = env.submitMonoNs != 0 ? env.submitMonoNs : unixNanos(auditNow());
  Event e;
  e.id = env.eventID.empty() ? newEventID() : env.eventID;
  e.ts = formatRFC3339Nano(fromUnixNanos(wall));
  e.ts_monotonic = mono;
  e.identity = {machineID, env.AgentID, env.AgentType, env.UserID, env.SessionID, env.SourceChannel};
  e.subject.turn_id = env.TurnID;
  e.subject.conversation_id = env.ConversationID;
  e.subject.provider = env.Provider;
  e.subject.model = env.Model;
  e.subject.direction = env.Direction;
  e.subject.payload_size = static_cast<int64_t>(env.Payload.size());
  e.subject.payload_ref = env.PayloadRef;
  e.subject.payload_sha256 = payloadHash(env.Payload);
  e.meta.policy_hash = policyHash;
  return e;
}

namespace {
struct MachineIDMemo {
  std::mutex mu;
  bool done = false;
  Result<std::string> value = std::string();
};
MachineIDMemo& machineMemo() {
  static MachineIDMemo m;
  return m;
}
}  // namespace

Result<std::string> MachineID(const std::string& dir) {
  auto& m = machineMemo();
  std::lock_guard lock(m.mu);
  if (m.done) return m.value;
  m.done = true;
  m.value = [&]() -> Result<std::string> {
    // own-place: the audit root, the server's alone (0700)
    if (auto st = mkdirAll(dir, 0700); !st) return std::unexpected(st.error());
    std::string path = pathJoin({dir, "machine_id"});
    if (auto text = readFile(path)) {  // own-place: the audit root, the server's alone (0700)
      std::string id = trimSpace(*text);
      if (!id.empty()) return id;
    }
    std::string id = "host_" + randomHex(8);
    // own-place: the audit root, the server's alone (0700)
    if (auto st = writeFileAtomic(path, id + "\n", 0600); !st) return std::unexpected(st.error());
    return id;
  }();
  return m.value;
}

void resetMachineIDForTest() {
  auto& m = machineMemo();
  std::lock_guard lock(m.mu);
  m.done = false;
  m.value = std::string();
}

}  // namespace zanu::audit
