// A direct reader of stored event lines: no JSON tree, fields filled as they are read. It takes
// only what it can read exactly as the general decoder would (valid JSON, known keys once, the
// expected types); anything else is left to that decoder, which also words the errors.
#include "audit/event.h"

#include <cstdint>
#include <cstring>

#include "base/json_cursor.h"

namespace zanu::audit {

namespace eventfast {

// The shared cursor, with the typed reads the event fields need.
struct Reader : JSONCursor {
  // Strings of fields no filter reads are checked but not kept (see readEventKeysFast).
  bool light = false;

  bool peekNull() {
    ws();
    if (end - p >= 4 && p[0] == 'n' && p[1] == 'u' && p[2] == 'l' && p[3] == 'l') {
      p += 4;
      return true;
    }
    return false;
  }

  // An integer that fits the field exactly (no fraction, no exponent, no "-0", within 64 bits signed).
  bool integer(int64_t& v) {
    ws();
    const char* s = p;
    bool isInt = false;
    if (!number(isInt) || !isInt) return false;
    std::string_view t(s, static_cast<size_t>(p - s));
    bool neg = t[0] == '-';
    if (neg) t.remove_prefix(1);
    if (t.size() > 19 || (neg && t == "0")) return false;
    uint64_t x = 0;
    for (char c : t) x = x * 10 + static_cast<uint64_t>(c - '0');  // 19 digits fit 64 bits
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    if (x > kMax + (neg ? 1 : 0)) return false;
    v = neg ? static_cast<int64_t>(0 - x) : static_cast<int64_t>(x);
    return true;
  }

  bool boolean(bool& v) {
    ws();
    if (literal("true", 4)) {
      v = true;
      return true;
    }
    if (literal("false", 5)) {
      v = false;
      return true;
    }
    return false;
  }
};

// The fields of one object by key: each known key once.
struct Fields {
  Reader& r;
  uint64_t seen = 0;
  int index = -1;  // of the key matched last
  bool once(int i) {
    uint64_t bit = uint64_t{1} << i;
    if (seen & bit) return false;
    seen |= bit;
    return true;
  }
  // A string field; null keeps the value. In a light read only the fields filters read are kept.
  bool str(std::string& out, bool filtered = false) {
    return r.peekNull() || r.str(r.light && !filtered ? nullptr : &out);
  }
  bool i64(int64_t& out) { return r.peekNull() || r.integer(out); }
  bool boolean(bool& out) { return r.peekNull() || r.boolean(out); }
};

int keyIndex(std::string_view key, std::initializer_list<std::string_view> names) {
  int i = 0;
  for (std::string_view n : names) {
    if (key == n) return i;
    i++;
  }
  return -1;
}

bool readSpan(Reader& r, Span& sp) {
  if (r.peekNull()) return true;
  Fields f{r};
  return r.object([&](const std::string& key) {
    int i = keyIndex(key, {"start", "end", "preview", "path", "context"});
    if (i < 0) return r.skipValue();
    if (!f.once(i)) return false;
    switch (i) {
      case 0: return f.i64(sp.start);
      case 1: return f.i64(sp.end);
      case 2: return f.str(sp.preview);
      case 3: return f.str(sp.path);
      default: return f.str(sp.context);
    }
  });
}

bool readFinding(Reader& r, Finding& fd) {
  if (r.peekNull()) return true;
  Fields f{r};
  return r.object([&](const std::string& key) {
    int i = keyIndex(key, {"rule_id", "rule_version", "severity", "category", "match_count", "spans"});
    if (i < 0) return r.skipValue();
    if (!f.once(i)) return false;
    switch (i) {
      case 0: return f.str(fd.rule_id, true);
      case 1: return f.str(fd.rule_version);
      case 2: return f.str(fd.severity, true);
      case 3: return f.str(fd.category);
      case 4: return f.i64(fd.match_count);
      default:
        if (r.peekNull()) return true;
        return r.list([&] {
          Span sp;
          if (!readSpan(r, sp)) return false;
          if (!r.light) fd.spans.push_back(std::move(sp));
          return true;
        });
    }
  });
}

bool readIdentity(Reader& r, Identity& id) {
  if (r.peekNull()) return true;
  Fields f{r};
  return r.object([&](const std::string& key) {
    int i = keyIndex(key, {"machine_id", "agent_id", "agent_type", "user_id", "session_id", "source_channel"});
    if (i < 0) return r.skipValue();
    if (!f.once(i)) return false;
    std::string* fields[] = {&id.machine_id, &id.agent_id, &id.agent_type, &id.user_id, &id.session_id,
                             &id.source_channel};
    return f.str(*fields[i]);
  });
}

bool readSubject(Reader& r, Subject& s) {
  if (r.peekNull()) return true;
  Fields f{r};
  return r.object([&](const std::string& key) {
    int i = keyIndex(key, {"turn_id", "conversation_id", "provider", "model", "direction", "payload_size",
                           "payload_ref", "payload_sha256"});
    if (i < 0) return r.skipValue();
    if (!f.once(i)) return false;
    switch (i) {
      case 0: return f.str(s.turn_id);
      case 1: return f.str(s.conversation_id);
      case 2: return f.str(s.provider);
      case 3: return f.str(s.model);
      case 4: return f.str(s.direction, true);
      case 5: return f.i64(s.payload_size);
      case 6: return f.str(s.payload_ref);
      default: return f.str(s.payload_sha256);
    }
  });
}

bool readDecision(Reader& r, Decision& d) {
  if (r.peekNull()) return true;
  Fields f{r};
  return r.object([&](const std::string& key) {
    int i = keyIndex(key, {"evaluated_inline", "evaluated_async", "action", "applied", "fail_mode"});
    if (i < 0) return r.skipValue();
    if (!f.once(i)) return false;
    switch (i) {
      case 0: return f.boolean(d.evaluated_inline);
      case 1: return f.boolean(d.evaluated_async);
      case 2: return f.str(d.action);
      case 3: return f.boolean(d.applied);
      default: return f.str(d.fail_mode);
    }
  });
}

bool readMeta(Reader& r, Meta& m) {
  if (r.peekNull()) return true;
  Fields f{r};
  return r.object([&](const std::string& key) {
    int i = keyIndex(key, {"scanner_duration_ms", "pipeline_error", "policy_hash", "allowlisted_by",
                           "allowlist_match", "notify_suppressed_by", "pre_redact_ref", "snapshot_ref", "category",
                           "ack_event_id"});
    if (i < 0) return r.skipValue();
    if (!f.once(i)) return false;
    if (i == 0) return f.i64(m.scanner_duration_ms);
    std::string* fields[] = {nullptr,          &m.pipeline_error,  &m.policy_hash,   &m.allowlisted_by,
                             &m.allowlist_match, &m.notify_suppressed_by, &m.pre_redact_ref, &m.snapshot_ref,
                             &m.category,      &m.ack_event_id};
    return f.str(*fields[i]);
  });
}

// The members of a stored event into e, which holds the values of a missing key. A light read
// keeps its findings' elements (and their strings' room) for the next line.
bool readEvent(Reader& r, Event& e) {
  size_t nFindings = 0;
  Fields f{r};
  bool ok = r.object([&](const std::string& key) {
    int i = keyIndex(key, {"id", "schema_version", "rules_version", "ts", "ts_monotonic", "prev_hash", "self_hash",
                           "identity", "subject", "findings", "decision", "meta"});
    if (i < 0) return r.skipValue();
    if (!f.once(i)) return false;
    switch (i) {
      case 0: return f.str(e.id);
      case 1: return f.str(e.schema_version);
      case 2: return f.str(e.rules_version);
      case 3: return f.str(e.ts, true);
      case 4: return f.i64(e.ts_monotonic);
      case 5: return f.str(e.prev_hash);
      case 6: return f.str(e.self_hash);
      case 7: return readIdentity(r, e.identity);
      case 8: return readSubject(r, e.subject);
      case 9:
        if (r.peekNull()) return true;
        return r.list([&] {
          if (nFindings == e.findings.size()) e.findings.emplace_back();
          Finding& fd = e.findings[nFindings++];
          fd.rule_id.clear();
          fd.severity.clear();
          return readFinding(r, fd);
        });
      case 10: return readDecision(r, e.decision);
      default: return readMeta(r, e.meta);
    }
  });
  if (!ok) return false;
  e.findings.resize(nFindings);
  r.ws();
  return r.p == r.end;
}

}  // namespace eventfast

bool parseEventLineFast(std::string_view line, Event& e) {
  using namespace eventfast;
  Reader r{{line.data(), line.data() + line.size()}};
  e = Event{};
  e.schema_version.clear();
  e.rules_version.clear();
  e.decision.action.clear();
  e.decision.fail_mode.clear();
  return readEvent(r, e);
}

bool readEventKeysFast(std::string_view line, Event& keys) {
  using namespace eventfast;
  Reader r{{line.data(), line.data() + line.size()}};
  r.light = true;
  keys.ts.clear();
  keys.subject.direction.clear();
  return readEvent(r, keys);
}

}  // namespace zanu::audit
