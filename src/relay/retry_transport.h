#pragma once
// Sends one relayed model request upstream, repeating it on connection failures, overload and
// gateway statuses, and the known transient thinking-mode complaint. The status is decided
// before any byte reaches the agent: retried replies are drained, a client error is held (at
// most 16 KiB) for the complaint check, everything else streams through as it arrives.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include "base/error.h"
#include "net/http.h"
#include "net/http_client.h"

namespace zanu {

inline constexpr int kGatewayAttempts = 5;
inline constexpr size_t kGatewayFlakeScanBytes = 16384;
// The reason a relay ends with when the agent's connection closed.
inline constexpr std::string_view kAIGatewayClientClosed = "client closed";

// The wait after a failed attempt: "Retry-After" (seconds, or an HTTP date in the future) when
// the reply gives one, else 350 ms / 1.1 s / 2 s for attempt 1 / 2 / later. Waits asked beyond
// maxWait are not waited: none is returned and the reply goes to the agent as it is.
std::optional<std::chrono::milliseconds> aiGatewayRetryDelay(const Headers* reply, int attempt,
                                                             std::chrono::milliseconds maxWait);
// The default wait of an attempt alone.
std::chrono::milliseconds aiGatewayDefaultDelay(int attempt);
// Whether a client-error body holds the transient complaint (case ignored), first 16 KiB only.
bool aiGatewayBodyLooksLikeUpstreamFlake(std::string_view examined);
// Waits d unless cancelled() turns true first; true when the wait ran out.
bool aiGatewaySleep(const std::function<bool()>& cancelled, std::chrono::milliseconds d);
// A duration as the log lines print it: "350ms", "1.1s", "2s".
std::string aiGatewayDurationText(std::chrono::milliseconds d);

// What became of a body chunk handed on.
enum class ChunkVerdict {
  More,       // go on reading
  Whole,      // the reply is complete (its end marker passed): stop reading, a clean end
  AgentGone,  // the agent has gone: stop
};

// What the caller does with the reply that is finally relayed.
struct RelaySink {
  // The reply's status and headers (hop-by-hop, length and encoding already dropped); called
  // once, before the first body chunk.
  std::function<void(int status, Headers& headers)> onStart;
  // One body chunk.
  std::function<ChunkVerdict(std::string_view chunk)> onChunk;
  // The agent has gone: waits and transfers stop.
  std::function<bool()> cancelled;
};

using AIGatewayRetrySleep = std::function<bool(const std::function<bool()>& cancelled, std::chrono::milliseconds)>;
// The waits of every transport that has no stand-in of its own: tests record the waits asked
// and shorten them; empty: real waits.
void setAIGatewayRetrySleep(AIGatewayRetrySleep sleep);

struct aiGatewayRetryTransport {
  std::string provider, agentID;
  std::chrono::milliseconds maxRetryAfter{60000};
  // Stand-in for the waits in tests (scaled); empty: the process-wide one.
  AIGatewayRetrySleep sleep;

  // Ok once a reply was handed to the sink (whatever its status) and read to its end; the
  // transport error when the reply broke off after it started (not retried), the last
  // transport error when every attempt failed before a reply started, or the cancellation.
  // Each attempt copies req: a large body goes in req.bodyRef, so it is sent where it stands.
  Status roundTrip(const HttpClientRequest& req, const std::string& urlPath, RelaySink& sink) const;
};

}  // namespace zanu
