#pragma once
// The local OpenClaw gateway: whether it accepts connections (starting it on demand) and the
// token it expects. The console proxy and the gateway-information route both use these.
#include <chrono>
#include <string>
#include <string_view>

namespace zanu {

// The port of the local gateway: $OPENCLAW_PORT trimmed, else "18789" (read on every call).
std::string openClawGatewayPort();

// A TCP connection to 127.0.0.1 at the gateway's port opens within 2 s (closed at once).
bool openClawGatewayReady();
// Probes until one succeeds (true) or the limit has passed (false), 500 ms after each failure.
bool waitOpenClawGatewayReady(std::chrono::milliseconds limit);

// True when the gateway accepts connections, after starting "openclaw gateway run" in the
// background when it is down and no such process runs. Starts are serialised process-wide;
// the started gateway keeps running and logs to "openclaw-gateway.log" in the logs folder.
bool ensureOpenClawGatewayReady();
// How long ensureOpenClawGatewayReady waits for a started gateway (12 s; tests shorten it).
void setOpenClawGatewayStartWait(std::chrono::milliseconds wait);

// "gateway"."auth"."token" (or "gateway"."auth" as a string) of $OPENCLAW_CONFIG_PATH, else of
// ~/.openclaw/openclaw.json, trimmed; "" when the home folder is unknown, the file is missing or
// does not parse, or the member has another shape. The file is read without waiting and within a
// bound, a regular file only, with no link on its path below the home; a refusal is logged.
std::string readOpenClawTokenFromConfig();
// The "#token=" value printed by "openclaw dashboard --no-open" (8 s limit), unescaped; "".
std::string readOpenClawTokenFromDashboard();
// The first "#token=<non-space>" of a text, unescaped as a query component and trimmed.
std::string openClawTokenFromDashboardOutput(std::string_view output);
// $OPENCLAW_GATEWAY_TOKEN trimmed, else the configuration file's, else the dashboard's; "".
std::string resolveOpenClawGatewayToken();

}  // namespace zanu
