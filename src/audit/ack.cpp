#include "audit/ack.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "audit/event.h"
#include "audit/line_reader.h"
#include "audit/pipeline.h"
#include "audit/store.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace zanu::audit {

namespace {

struct AckKeyMemo {
  std::mutex mu;
  std::optional<Result<std::string>> value;
};
AckKeyMemo& ackMemo() {
  static AckKeyMemo m;
  return m;
}

std::string b64url(std::string_view bytes) {
  std::string s = base64Encode(bytes);
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

Result<std::string> b64urlDecode(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=' || c == '\r' || c == '\n')
      return fail("illegal base64 data at input byte " + std::to_string(&c - s.data()));
  }
  if (s.size() % 4 == 1) return fail("illegal base64 data at input byte " + std::to_string(s.size() - 1));
  while (s.size() % 4 != 0) s += '=';
  return base64Decode(s);
}

}  // namespace

Result<std::string> loadOrCreateAckKey(const std::string& dir) {
  auto& m = ackMemo();
  std::lock_guard lock(m.mu);
  if (m.value) return *m.value;
  m.value = [&]() -> Result<std::string> {
    std::string path = pathJoin({dir, ".ack.key"});
    // own-place: the audit root, the server's alone (0700)
    if (auto text = readFile(path); text && text->size() == 32) return *text;
    // own-place: the audit root, the server's alone (0700)
    if (auto st = mkdirAll(dir, 0700); !st) return std::unexpected(st.error());
    std::string key = randomBytes(32);
    // own-place: the audit root, the server's alone (0700)
    if (auto st = writeFileAtomic(path, key, 0600); !st) return std::unexpected(st.error());
    return key;
  }();
  return *m.value;
}

void resetAckKeyForTest() {
  auto& m = ackMemo();
  std::lock_guard lock(m.mu);
  m.value.reset();
}

Result<std::string> SignAckToken(const std::string& auditRoot, const std::string& eventID, int64_t lifetimeNs) {
  if (eventID.empty()) return fail("audit: empty event_id", ErrorKind::BadRequest);
  auto key = loadOrCreateAckKey(auditRoot);
  if (!key) return std::unexpected(key.error());
  if (lifetimeNs < 1) lifetimeNs = kDefaultAckLifetimeNs;
  int64_t now = unixNanos(auditNow());
  Json p = Json::object();
  p["eid"] = eventID;
  p["exp"] = (now + lifetimeNs) / 1000000000LL;
  int64_t iat = now / 1000000000LL;
  if (iat != 0) p["iat"] = iat;
  std::string body = b64url(toJSON(p));
  return body + "." + hexEncode(hmacSHA256(*key, body));
}

Result<AckClaims> VerifyAckClaims(const std::string& auditRoot, const std::string& token) {
  auto key = loadOrCreateAckKey(auditRoot);
  if (!key) return std::unexpected(key.error());
  std::string t = trimSpace(token);
  size_t dot = t.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == t.size()) return fail("audit: malformed ack token");
  std::string body = t.substr(0, dot), sig = t.substr(dot + 1);
  if (!constantTimeEqual(hexEncode(hmacSHA256(*key, body)), sig)) return fail("audit: ack signature mismatch");
  auto raw = b64urlDecode(body);
  if (!raw) return fail("audit: ack payload decode: " + raw.error().message);
  Json j;
  try {
    j = Json::parse(*raw);
  } catch (const std::exception& e) {
    return fail(std::string("audit: ack payload parse: ") + e.what());
  }
  if (!j.is_object()) return fail("audit: ack payload parse: not an object");
  AckClaims c;
  c.eid = getString(j, "eid");
  if (c.eid.empty()) return fail("audit: ack payload missing eid");
  // A link is a credential anyone holding it can use: one that never expires is refused.
  c.exp = getInt(j, "exp");
  if (c.exp <= 0) return fail("audit: ack payload missing exp");
  if (c.exp < unixNanos(auditNow()) / 1000000000LL) return fail("audit: ack token expired");
  c.iat = getInt(j, "iat");
  return c;
}

Result<std::string> VerifyAckToken(const std::string& auditRoot, const std::string& token) {
  auto c = VerifyAckClaims(auditRoot, token);
  if (!c) return std::unexpected(c.error());
  return c->eid;
}

Result<std::string> RecordAck(const std::string& eventID, const std::string& agentID, const std::string& userAgent,
                              const std::string& clientAddr) {
  auto p = defaultPipeline();
  if (!p) return fail("audit: pipeline not initialized", ErrorKind::Unavailable);
  if (eventID.empty()) return fail("audit: empty event_id", ErrorKind::BadRequest);
  Envelope env;
  env.AgentID = agentID;
  env.SourceChannel = "audit_system";
  env.Direction = "outbound";
  env.Inline = true;
  env.Payload = userAgent + "|" + clientAddr;
  env.PayloadRef = "ack:" + eventID;
  env.submitWallNs = unixNanos(auditNow());
  env.submitMonoNs = env.submitWallNs;
  Event e = buildEvent(p->machineID(), p->CurrentPolicy()->Hash, env);
  e.findings.clear();
  e.decision = {true, false, "log", true, "open"};
  e.meta.category = "meta_alert_ack";
  e.meta.ack_event_id = eventID;
  if (agentID.empty()) e.identity.agent_id = "meta-audit";
  auto stored = p->store().Append(e);
  if (!stored) return std::unexpected(stored.error());
  return stored->id;
}

namespace {

// The daily index files (UTC days) from the day before `from` to today, oldest first; at most
// a year of them.
std::vector<std::string> indexFilesSince(const std::string& auditRoot, TimePoint from) {
  std::vector<std::string> out;
  TimePoint now = auditNow();
  from = std::clamp(from, now - std::chrono::hours(24 * 366), now);
  for (TimePoint t = from - std::chrono::hours(24);; t += std::chrono::hours(24)) {
    if (t > now) t = now;
    std::string path = indexPathForDay(auditRoot, t);
    if (out.empty() || out.back() != path) out.push_back(path);
    if (t == now) break;
  }
  return out;
}

struct AckStanding {
  bool eventFound = false;
  std::string earlierAck;
};

Result<AckStanding> lookUpAckStanding(const std::string& auditRoot, const std::string& eid, TimePoint issued) {
  AckStanding st;
  // Most lines cannot name the event: only those holding its id as written are parsed.
  bool idIsPlain = toJSON(Json(eid)) == "\"" + eid + "\"";
  for (const auto& path : indexFilesSince(auditRoot, issued)) {
    auto r = LineReader::open(path);
    if (!r) {
      if (r.error().kind == ErrorKind::NotFound) continue;
      return fail("audit: open " + path + ": " + r.error().message);
    }
    std::string_view line;
    while (true) {
      auto more = r->next(line);
      if (!more) return fail("audit: scan " + path + ": " + more.error().message);
      if (!*more) break;
      if (idIsPlain && line.find(eid) == std::string_view::npos) continue;
      std::string trimmed = trimSpace(std::string(line));
      if (isSkippedLine(trimmed)) continue;
      auto e = parseEventLine(trimmed);
      if (!e) continue;
      if (e->id == eid) st.eventFound = true;
      if (st.earlierAck.empty() && e->meta.category == "meta_alert_ack" && e->meta.ack_event_id == eid) {
        st.earlierAck = e->id;
      }
    }
  }
  return st;
}

std::mutex& ackOpeningMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Result<AckOutcome> AcknowledgeOnce(const AckClaims& claims, const std::string& userAgent, const std::string& clientAddr) {
  auto p = defaultPipeline();
  if (!p) return fail("audit: pipeline not initialized", ErrorKind::Unavailable);
  if (claims.eid.empty()) return fail("audit: empty event_id", ErrorKind::BadRequest);
  // The event happened before its link was made; a token without an issue time was made at
  // most one default lifetime before it expires.
  int64_t issuedSec = claims.iat > 0 ? claims.iat : claims.exp - kDefaultAckLifetimeNs / 1000000000LL;
  TimePoint issued = TimePoint(std::chrono::seconds(issuedSec));
  std::lock_guard lock(ackOpeningMu());
  auto st = lookUpAckStanding(p->store().auditRoot(), claims.eid, issued);
  if (!st) return std::unexpected(st.error());
  if (!st->eventFound) return fail("audit: ack event not found", ErrorKind::NotFound);
  if (!st->earlierAck.empty()) return AckOutcome{st->earlierAck, true};
  auto id = RecordAck(claims.eid, "", userAgent, clientAddr);
  if (!id) return std::unexpected(id.error());
  return AckOutcome{*id, false};
}

std::string escapeHTML(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ackHTML(const std::string& message, const std::string& eventID, bool already) {
  std::string recorded = already ? "</code> 此前已确认 (already acknowledged); nothing new was recorded.</p>"
                                 : "</code> 已被记录为 acknowledged.</p>";
  std::string body = message.empty()
                         ? "<h2>zanu-code audit: 已确认</h2>\n<p>Event <code>" + escapeHTML(eventID) + recorded +
                               "\n<p>You may close this tab. To view details, "
                               "log in to the zanu-code audit dashboard.</p>"
                         : "<h2>zanu-code audit: ack failed</h2><p>" + escapeHTML(message) + "</p>";
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>zanu-code audit</title>\n<style>"
         "body{font:14px/1.5 -apple-system,Segoe UI,sans-serif;max-width:560px;margin:60px auto;padding:0 16px;"
         "color:#222}h2{color:#0a0a0a;font-weight:600}code{background:#f3f4f6;padding:2px 6px;border-radius:3px}"
         "</style></head><body>\n" +
         body + "\n</body></html>\n";
}

int ackErrorStatus(const std::string& message) {
  if (message.find("expired") != std::string::npos) return 410;
  if (message.find("malformed") != std::string::npos || message.find("decode") != std::string::npos) return 400;
  return 403;
}

}  // namespace zanu::audit
