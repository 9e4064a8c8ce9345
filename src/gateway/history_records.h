#pragma once
// The records of an agent's history files: the request as last sent upstream (current.json),
// the full reply of the current turn with its request spans and status map (the live store),
// and the light reply written to reply.json. Each writes its fields in record order with the
// keys of free-form objects sorted, and reads leniently (a member of the wrong type is absent).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/json.h"

namespace zanu {

// Header name -> values, kept in byte order of the names.
using aiGatewayHeaderMap = std::map<std::string, std::vector<std::string>>;

struct aiGatewayCurrentSnapshot {
  std::string turn_id, agent_id, conversation_id, request_id, provider, model, url, method;
  aiGatewayHeaderMap headers;
  Json body;  // the decoded request body, its raw text, or {} for an empty one
  int64_t max_history_id = 0;  // left out when 0
  std::string timestamp, status, started_at, updated_at;
  std::vector<std::string> request_ids, active_request_ids, conversation_ids;

  Json toJson() const;
  // toJSONIndent(toJson()) with its final newline, written from the fields without the tree.
  std::string toIndentedJSON() const;
  // The same, telling where the body member's bytes lie in it (from the comma before its key to
  // the end of its value); spare: room reserved beyond the text, for a later rewrite in place.
  std::string toIndentedJSON(size_t& bodyFrom, size_t& bodyTo, size_t spare = 0) const;
  // The same with another body in place of this one's.
  std::string toIndentedJSON(const Json& otherBody, size_t& bodyFrom, size_t& bodyTo, size_t spare = 0) const;
  // toIndentedJSON made from an earlier one of this snapshot whose body member lies at
  // [bodyFrom, bodyTo) and whose body has not changed since: only the fields around it are
  // written anew, in place, so a body of megabytes is neither written nor copied again.
  std::string toIndentedJSONAround(std::string earlier, size_t bodyFrom, size_t bodyTo) const;
  static aiGatewayCurrentSnapshot fromJson(const Json& j);
  // The same, taking the body over instead of copying it (current.json bodies run to megabytes).
  static aiGatewayCurrentSnapshot fromJson(Json&& j);
};

struct aiGatewayToolCall {
  std::string tool_id, tool_name, arguments;
  Json toJson() const;
  static aiGatewayToolCall fromJson(const Json& j);
};

struct aiGatewayRequestSpan {
  std::string turn_id, conversation_id, request_id, provider, model, url, method;
  aiGatewayHeaderMap request_headers;
  Json request_body;
  std::string status;
  std::optional<int64_t> status_code;  // null until the response arrives
  std::string started_at, updated_at;
  std::optional<int64_t> latency_ms;  // null until completion
  std::string thinking_preview, answer_preview;
  Json usage = Json::object();
  int64_t input_tokens = 0, output_tokens = 0, total_tokens = 0;
  double cost_credit = 0;
  int64_t tool_call_count = 0;
  bool auxiliary = false;

  Json toJson() const;
  static aiGatewayRequestSpan fromJson(const Json& j);
};

struct aiGatewayStatusItem {
  std::string Kind, Label;
  bool Active = false;
  int64_t Count = 0;
  bool operator==(const aiGatewayStatusItem&) const = default;
};

struct aiGatewayStatusMap {
  std::string Primary;
  std::vector<aiGatewayStatusItem> Items;
  bool operator==(const aiGatewayStatusMap&) const = default;
  Json toJson() const;
  static aiGatewayStatusMap fromJson(const Json& j);
};

// An item written after a record's own items without being one of them: the text or thinking
// item a stream is still accumulating, its text a view into the reply's.
struct aiGatewayTrailingItem {
  int64_t id = 0;
  std::string_view type;  // "text" or "thinking"
  std::string_view text;
};

struct aiGatewayReplySnapshot {
  std::string turn_id;
  std::string conversation_id;  // left out when empty
  int64_t history_id = 0;       // left out when 0
  std::string status, started_at, updated_at, thinking, answer;
  std::vector<aiGatewayToolCall> tool_calls;
  std::vector<Json> items;
  bool items_absent = false;  // read from a record without an "items" list (written: always a list)
  std::vector<aiGatewayRequestSpan> http_requests;
  Json usage = Json::object();
  int64_t input_tokens = 0, output_tokens = 0, cache_creation_input_tokens = 0,
          cache_read_input_tokens = 0, total_tokens = 0;
  double cost_credit = 0;
  // The latest response's figures; each left out when empty.
  Json last_usage = Json::object();
  int64_t last_input_tokens = 0, last_output_tokens = 0, last_total_tokens = 0;
  double last_cost_credit = 0;
  std::vector<std::string> models;
  std::string model;  // left out when empty
  int64_t request_count = 0;
  aiGatewayStatusMap status_map;
  std::string last_stop_reason;  // left out when empty

  // The full record.
  Json toJson() const;
  // The light form of reply.json, with "model" set to the given primary model.
  Json toLiteJson(const std::string& primaryModel) const;
  // toJSONIndent(toLiteJson(primaryModel)) with its final newline, without the tree.
  std::string toLiteIndentedJSON(const std::string& primaryModel) const;
  // The same with one more item at the end of "items".
  std::string toLiteIndentedJSON(const std::string& primaryModel, const aiGatewayTrailingItem* trailing) const;
  static aiGatewayReplySnapshot fromJson(const Json& j);
};

}  // namespace zanu
