#pragma once
// The send trace: one record per step of a prompt delivery in "~/logs/tmux-send.log", and the
// browser's own trace records in "~/logs/tmux-client-trace.log". Diagnostic only.
#include <cstdint>
#include <string>
#include <string_view>
#include "base/json.h"

namespace zanu {

class ResponseWriter;
struct Request;

// One per delivery.
struct tmuxSendTrace {
  std::string ID;         // "<unix ns>-<short pane id with ':' as '_'>"
  std::string PaneID;     // normalised target
  std::string AgentType;  // canonical, may be empty
};

tmuxSendTrace newTmuxSendTrace(std::string_view pane, std::string_view agentType);

// Appends one record: the step's fields (null counts as empty) plus trace_id, pane_id,
// agent_type, step and ts, keys sorted; then the text between "<<<" and ">>>" lines when it is
// not empty. Without a trace nothing is recorded. Failures are only logged.
void logStep(const tmuxSendTrace* trace, std::string_view step, const Json& fields = nullptr,
             std::string_view text = {});

// The record's bytes as logStep writes them (fields already complete).
std::string encodeTraceRecord(const Json& record, std::string_view text);

// A trace file that has reached this size is renamed to "<name>.1" (replacing an older one)
// before the next record, which starts a fresh file.
inline constexpr uint64_t kTraceFileLimit = 50ull << 20;
void setTraceFileLimit(uint64_t bytes);  // tests
// The largest body the client-trace route records (413 above it).
inline constexpr size_t kClientTraceRecordLimit = 64u << 10;

std::string tmuxSendTraceLogPath();
std::string tmuxClientTraceLogPath();

// Appends one browser record with "ts_server" set; null writes nothing.
void appendTmuxClientTrace(Json record);

// POST "/api/tmux/client-trace": a JSON object, stamped with the caller's address and agent.
void handleTmuxClientTrace(ResponseWriter& w, Request& r);

}  // namespace zanu
