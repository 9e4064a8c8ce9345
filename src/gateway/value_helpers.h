#pragma once
// Small readers of generic JSON values shared by the gateway and the history views: numbers
// and texts, compact JSON text, content-part text, usage counts, history ids of a captured
// body and the upstream path of a request. Pure functions that never fail.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/json.h"

namespace zanu {

// The member of an object, or a null value when it is absent (or obj is no object).
const Json& jsonMember(const Json& obj, std::string_view key);
// An object with at least one member.
inline bool isNonEmptyObject(const Json& v) { return v.is_object() && !v.empty(); }

// A number as an integer (fractions truncated toward zero); 0 for every other value, numeric
// strings included.
int64_t aiGatewayInt(const Json& v);
int64_t aiGatewayInt(const Json* v);  // nullptr reads as missing
double aiGatewayFloat(const Json& v);
std::optional<int64_t> aiGatewayOptionalInt(const Json& v);

// The first text that is not blank, trimmed; "" when all are blank.
std::string aiGatewayFirstNonEmpty(const std::vector<std::string_view>& texts);
// Compact JSON with object keys in byte order and <, >, & escaped; "" for null.
std::string aiGatewayJSONString(const Json& v);
// A deep copy through an encode and decode; the value itself when that fails.
Json aiGatewayCloneJSONValue(const Json& v);
// [] for a blank text, else [trimmed text].
std::vector<std::string> aiGatewayOptionalStringList(std::string_view text);
// A string as it is; an object's first non-empty "input_text", "output_text", "text" or
// "content" string, else its "content" list's part texts joined with "\n"; else "".
std::string aiGatewayContentPartToText(const Json& v);

struct aiGatewayUsageTotalsResult {
  int64_t input = 0, output = 0, total = 0;
  bool operator==(const aiGatewayUsageTotalsResult&) const = default;
};
// input = fresh + cache creation + cache read; total = the reported total when positive, else
// input + output.
aiGatewayUsageTotalsResult aiGatewayUsageTotals(const Json& usage);
int64_t aiGatewayInputTokenValue(const Json& usage);
int64_t aiGatewayOutputTokenValue(const Json& usage);
// The fresh (uncached) input count alone.
int64_t aiGatewayFreshInputTokens(const Json& usage);
struct aiGatewayCacheTokenCounts {
  int64_t creation = 0, read = 0;
};
aiGatewayCacheTokenCounts aiGatewayCacheTokens(const Json& usage);
// The base with the update applied: objects replace, totals replace when positive, other
// positive integers add up.
Json aiGatewayMergeUsage(const Json& base, const Json& update);

// The body's history items numbered 1..n ("messages" and "input" lists, objects only) with
// its top-level "history" removed, unless it is already numbered or not a non-empty object.
Json aiGatewayAnnotateCurrentBodyHistoryIDs(std::string_view agentId, const Json& body);
// The same numbering done on the body taken over, without a copy of it.
Json aiGatewayAnnotateCurrentBodyHistoryIDs(std::string_view agentId, Json&& body);
bool aiGatewayBodyAlreadyNumbered(const Json& body);
Json aiGatewayAssignSequentialIDs(const Json& items, int64_t base);
int64_t aiGatewayCurrentBodyMaxHistoryID(const Json& body);
// The "messages" list when non-empty, else the "input" list (possibly empty or absent).
const Json* aiGatewayBodyHistoryItems(const Json& body);

// base and path joined by one "/" ("/" + path when base is empty).
std::string joinURLPath(std::string_view base, std::string_view path);
// The rest path unchanged when it already lies under the base path, else the two joined.
std::string resolveOpenClawProviderTargetPath(std::string_view basePath, std::string_view restPath);

}  // namespace zanu
