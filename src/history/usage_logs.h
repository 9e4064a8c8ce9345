#pragma once
// The per-agent JSON-lines logs of upstream requests: usage.jsonl (tokens, money, time) and
// composition.jsonl (how the prompt was built), with the fingerprint and token estimate of a
// JSON value that fill the latter.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <string_view>
#include "base/json.h"

namespace zanu {

struct agentUsageLogRecord {
  std::string ts, conversation_id, turn_id, request_id, provider, model, status;
  int64_t status_code = 0;
  int64_t reply_start_ms = 0, latency_ms = 0;
  int64_t input_tokens = 0, output_tokens = 0, cache_read_input_tokens = 0,
          cache_creation_input_tokens = 0, total_tokens = 0;
  double cost_credit = 0;
  // The record, and the line usage.jsonl holds (no newline, the bytes toJSON writes for
  // toJson): empty texts, a 0 status code and a 0 cost left out.
  std::string toLine() const;
  Json toJson() const;
  // None when the value is no object or a known key holds the wrong type.
  static std::optional<agentUsageLogRecord> fromJson(const Json& j);
};

struct agentCompositionRecord {
  std::string ts, request_id;
  std::string system_hash, tools_hash, first_msg_hash;
  int64_t tools_count = 0, msg_count = 0;
  int64_t system_est = 0, tools_est = 0, history_est = 0;
  int64_t input_tokens = 0, cache_read_input_tokens = 0;
  double hit_rate = 0;
  // The same two figures for a Responses-shaped body's "input" list, which the message figures
  // above do not count: they let a history turn find its calls. Left out when there is none.
  std::string first_input_hash;
  int64_t input_count = 0;
  // The record, and the line composition.jsonl holds (no newline, the bytes toJSON writes for
  // toJson): an empty request id, input hash and input count left out.
  std::string toLine() const;
  Json toJson() const;
  static std::optional<agentCompositionRecord> fromJson(const Json& j);
};

// The prompt fields of a composition record from a request body's "system", "tools",
// "messages" and "input" (any other body gives empty hashes and zero counts).
agentCompositionRecord agentCompositionFromBody(const Json& body);

// The "system" and "tools" values last seen by one caller with their hashes and estimates: a
// coding agent sends the same ones every turn, and comparing them costs far less than
// encoding and hashing them again.
struct agentCompositionMemo {
  struct Entry {
    std::optional<Json> value;
    std::string hash;
    int64_t est = 0;
  };
  std::mutex mu;
  Entry system, tools;
};
// The same figures as above, "system" and "tools" taken from the memo when they are unchanged.
agentCompositionRecord agentCompositionFromBody(const Json& body, agentCompositionMemo& memo);

// One line appended to the agent's usage.jsonl / composition.jsonl, "ts" filled with the
// current local time when blank. An invalid agent id writes nothing; failures are silent.
void aiGatewayAppendUsageLog(std::string_view agent, agentUsageLogRecord record);
void aiGatewayAppendComposition(std::string_view agent, agentCompositionRecord record);

// The last `limit` usage records (200 when <= 0), newest first. A line of 1 MiB or more is
// skipped; blank and undecodable lines are skipped and not counted. The file is read from its
// end, only as far back as the records asked for reach.
std::vector<agentUsageLogRecord> agentUsageLogRead(std::string_view agent, int64_t limit);
// The sizes of the agent's two logs: changes whenever a request is recorded.
std::string agentUsageLogsStamp(std::string_view agent);
// Bytes read from usage logs since the process started.
uint64_t agentUsageLogBytesRead();
// Each record of the log, newest first, until fn gives false; read backwards from the end, so
// a reader pays for the records it looks at, not for the whole history.
void agentUsageLogScanBackward(std::string_view agent, const std::function<bool(const agentUsageLogRecord&)>& fn);
void agentCompositionScanBackward(std::string_view agent,
                                  const std::function<bool(const agentCompositionRecord&)>& fn);
// The last `limit` composition records (5 when <= 0), newest first.
std::vector<agentCompositionRecord> agentCompositionRead(std::string_view agent, int64_t limit);

// FNV-1a 64 of the value's compact JSON (sorted keys) as 16 hex digits; "" for null.
std::string hashJSON(const Json& v);
// Token estimate of the value's compact JSON: code points below U+2E80 count a quarter,
// others two thirds; at least 1 for a non-empty encoding; 0 for null.
int64_t estJSONTokens(const Json& v);

}  // namespace zanu
