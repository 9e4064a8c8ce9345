#pragma once
// The audit record: the envelope a submitter hands in, the stored event with its canonical
// encoding and self hash, and the installation's machine id.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace zanu::audit {

inline constexpr std::string_view kSchemaVersion = "1";
inline constexpr std::string_view kRulesVersion = "2026.05.15-skeleton";
inline constexpr std::string_view kGenesisHash = "sha256:GENESIS";
inline constexpr std::string_view kDefaultPolicyHash = "sha256:DEFAULT";

struct Envelope {
  std::string AgentID;
  std::string AgentType;
  std::string UserID;
  std::string SessionID;
  std::string SourceChannel;
  std::string TurnID;
  std::string ConversationID;
  std::string Provider;
  std::string Model;
  std::string Direction;
  std::string Payload;
  std::string PayloadRef;
  bool Inline = false;
  int64_t submitWallNs = 0;
  int64_t submitMonoNs = 0;
  std::string eventID;
};

struct Span {
  int64_t start = 0;
  int64_t end = 0;
  std::string preview;
  std::string path;     // left out when empty
  std::string context;  // left out when empty
};

struct Finding {
  std::string rule_id;
  std::string rule_version;
  std::string severity;
  std::string category;
  int64_t match_count = 0;
  std::vector<Span> spans;
};

struct Identity {
  std::string machine_id, agent_id, agent_type, user_id, session_id, source_channel;
};

struct Subject {
  std::string turn_id, conversation_id, provider, model, direction;
  int64_t payload_size = 0;
  std::string payload_ref, payload_sha256;
};

struct Decision {
  bool evaluated_inline = false;
  bool evaluated_async = false;
  std::string action = "none";
  bool applied = false;
  std::string fail_mode = "open";
};

struct Meta {
  int64_t scanner_duration_ms = 0;
  std::string pipeline_error;
  std::string policy_hash;
  // Left out when empty:
  std::string allowlisted_by, allowlist_match, notify_suppressed_by, pre_redact_ref, snapshot_ref, category,
      ack_event_id;
};

struct Event {
  std::string id;
  std::string schema_version{kSchemaVersion};
  std::string rules_version{kRulesVersion};
  std::string ts;
  int64_t ts_monotonic = 0;
  std::string prev_hash;
  std::string self_hash;
  Identity identity;
  Subject subject;
  std::vector<Finding> findings;
  Decision decision;
  Meta meta;
};

// Severity ranks: critical 4, high 3, medium 2, low 1, anything else 0.
int severityRank(std::string_view severity);
// The severity of the first finding of highest rank; "low" without a ranked finding.
std::string topSeverity(const std::vector<Finding>& findings);

// The record in its stored key order (omitted-when-empty keys left out).
Json eventToJson(const Event& e);
Json findingToJson(const Finding& f);
// The record from its stored form: unknown keys ignored, missing keys and null lists empty; a
// member of the wrong type fails.
Result<Event> eventFromJson(const Json& j);
// Parses one stored line.
Result<Event> parseEventLine(std::string_view line);
// The direct reader parseEventLine tries first: true when it read the line exactly as the
// general decoder would; false leaves the line (and its error text) to that decoder.
bool parseEventLineFast(std::string_view line, Event& e);
// The fields a query filters on, read by the direct reader without keeping the rest: "ts",
// "subject"."direction" and each finding's "rule_id" and "severity" (the findings' count is
// right; their other fields and all other fields of keys are left unspecified). True only when
// the direct reader takes the line, so those fields are what parseEventLine gives; false leaves
// the line to parseEventLine. keys is meant to be reused from line to line.
bool readEventKeysFast(std::string_view line, Event& keys);

// The bytes that are hashed: the compact encoding with "self_hash" empty.
Result<std::string> CanonicalJSON(const Event& e);
// "sha256:" + hex SHA-256 of CanonicalJSON.
Result<std::string> ComputeSelfHash(const Event& e);
// The stored line (without its newline): the compact encoding with "self_hash" as it is.
std::string encodeEventLine(const Event& e);
// "sha256:" + hex SHA-256 of the bytes.
std::string payloadHash(std::string_view bytes);
// Every string of the event as valid UTF-8 (invalid bytes as U+FFFD), so that the stored line
// parses back to the very record that was hashed.
void makeStringsValidUTF8(Event& e);

// A fresh "evt_" + UUID v4 id.
std::string newEventID();
// Builds an event from the envelope: no I/O, cannot fail.
Event buildEvent(const std::string& machineID, const std::string& policyHash, const Envelope& env);

// The installation's id from "<dir>/machine_id", made on first use; later calls return the
// first call's result whatever directory they name.
Result<std::string> MachineID(const std::string& dir);
// Tests: forget the remembered machine id.
void resetMachineIDForTest();

// The clock and id source events and the store use; tests replace them.
TimePoint auditNow();
void setAuditClockForTest(std::function<TimePoint()> clock);  // empty: the real clock
void setEventIDSourceForTest(std::function<std::string()> source);

}  // namespace zanu::audit
