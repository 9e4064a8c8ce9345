#include "panes/send_trace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <atomic>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/agent_types.h"
#include "core/foreign_files.h"
#include "core/pane_ids.h"
#include "core/state_paths.h"
#include "net/frame.h"
#include "net/http.h"

namespace zanu {

namespace {

// One lock for both trace files, so records of parallel deliveries never interleave.
std::mutex& traceFileMutex() {
  static std::mutex m;
  return m;
}

// The traces hold prompts and screen captures, which often carry keys: owner-only.
constexpr mode_t kTraceFileMode = 0600;
constexpr mode_t kTraceDirMode = 0700;

// Past this size a trace file starts afresh; the previous one is kept as "<name>.1".
std::atomic<uint64_t> g_traceFileLimit{kTraceFileLimit};

struct AppendError {
  enum Kind { None, Open, Write } kind = None;
  std::string message;
};

// The logs folder (and the temporary folder standing in for it) is writable by others: the
// trace is appended below its parent without following a link, to a regular file of one name.
ForeignPath tracePlace(const std::string& path) { return ForeignPath{pathDir(pathDir(path)), pathBase(pathDir(path)) + "/" + pathBase(path)}; }

AppendError appendWhole(const std::string& path, std::string_view bytes) {
  const ForeignPath place = tracePlace(path);
  std::lock_guard lock(traceFileMutex());
  if (auto st = statForeign(place); st && S_ISREG(st->st_mode) && static_cast<uint64_t>(st->st_size) >= g_traceFileLimit.load()) {
    (void)renameForeign(place, pathBase(path) + ".1");
  }
  if (auto st = appendForeignFile(place, bytes, {.mode = kTraceFileMode, .dirMode = kTraceDirMode}); !st) {
    const bool wrote = st.error().message.starts_with("write ");
    return {wrote ? AppendError::Write : AppendError::Open, st.error().message};
  }
  return {};
}

std::string traceLogPath(std::string_view name, std::string_view fallbackName) {
  const std::string& logs = statePaths().logsDir;
  if (logs.empty()) return pathJoin({tempDir(), fallbackName});
  return pathJoin({logs, name});
}

std::string traceTime() { return formatRFC3339Nano(nowTime(), true); }

}  // namespace

void setTraceFileLimit(uint64_t bytes) { g_traceFileLimit.store(bytes); }

std::string tmuxSendTraceLogPath() { return traceLogPath("tmux-send.log", "zanu-tmux-send.log"); }

std::string tmuxClientTraceLogPath() {
  return traceLogPath("tmux-client-trace.log", "zanu-tmux-client-trace.log");
}

tmuxSendTrace newTmuxSendTrace(std::string_view pane, std::string_view agentType) {
  tmuxSendTrace t;
  t.PaneID = normPaneID(pane);
  t.AgentType = normalizeAgentType(agentType);
  t.ID = std::to_string(unixNanos(nowTime())) + "-" + replaceAll(shortPaneID(t.PaneID), ":", "_");
  return t;
}

std::string encodeTraceRecord(const Json& record, std::string_view text) {
  std::string out = toJSON(sortedKeys(record));
  out += '\n';
  if (!text.empty()) {
    out += "<<<\n";
    out += text;
    if (!text.ends_with('\n')) out += '\n';
    out += ">>>\n";
  }
  return out;
}

void logStep(const tmuxSendTrace* trace, std::string_view step, const Json& fields,
             std::string_view text) {
  if (trace == nullptr) return;
  Json rec = fields.is_object() ? fields : Json::object();
  std::string pane = shortPaneID(trace->PaneID);
  rec["trace_id"] = trace->ID;
  rec["pane_id"] = pane;
  rec["agent_type"] = trace->AgentType;
  rec["step"] = std::string(step);
  rec["ts"] = traceTime();
  std::string bytes = encodeTraceRecord(rec, text);

  AppendError err = appendWhole(tmuxSendTraceLogPath(), bytes);
  switch (err.kind) {
    case AppendError::Open:
      logf("[tmux-send-trace] id={} step={} log-open-error={}", quoteQ(trace->ID), step, err.message);
      break;
    case AppendError::Write:
      logf("[tmux-send-trace] id={} step={} log-write-error={}", quoteQ(trace->ID), step, err.message);
      break;
    case AppendError::None:
      logf("[tmux-send-trace] id={} pane={} step={}", quoteQ(trace->ID), quoteQ(pane), step);
      break;
  }
}

void appendTmuxClientTrace(Json record) {
  if (!record.is_object()) return;
  record["ts_server"] = traceTime();
  std::string bytes = toJSON(sortedKeys(record)) + "\n";
  AppendError err = appendWhole(tmuxClientTraceLogPath(), bytes);
  if (err.kind == AppendError::Open) {
    logf("[tmux-client-trace] log-open-error={}", err.message);
  } else if (err.kind == AppendError::Write) {
    logf("[tmux-client-trace] log-write-error={}", err.message);
  }
}

void handleTmuxClientTrace(ResponseWriter& w, Request& r) {
  if (r.method != "POST") {
    httpErr(w, 405, "method not allowed");
    return;
  }
  if (r.body.size() > kClientTraceRecordLimit) {
    httpErr(w, 413, "trace record too large");
    return;
  }
  auto parsed = parseJSON(r.body);
  if (!parsed || !parsed->is_object()) {
    httpErr(w, 400, "invalid JSON object");
    return;
  }
  Json rec = std::move(*parsed);
  rec["remote_addr"] = r.remoteAddr;
  rec["user_agent"] = r.header.get("User-Agent");
  appendTmuxClientTrace(std::move(rec));
  J(w, Json{{"success", true}});
}

}  // namespace zanu
