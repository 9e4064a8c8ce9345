#include "panes/send_text.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/env.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/agent_types.h"
#include "core/pane_ids.h"
#include "core/pane_row.h"
#include "net/frame.h"
#include "panes/detectors.h"
#include "panes/send_trace.h"
#include "panes/worker_prompts.h"
#include "platform/tmux.h"
#include "core/pane_targets.h"

namespace zanu {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct TimingsStore {
  std::mutex mu;
  SendTimings value;
};

struct ProbeStore {
  std::mutex mu;
  AgentProgramProbe probe;
};

ProbeStore& probeStore() {
  static auto* s = new ProbeStore;  // read by detached worker tasks until the process ends
  return *s;
}

AgentProgramProbe currentProbe() {
  auto& s = probeStore();
  std::lock_guard lock(s.mu);
  return s.probe;
}

TimingsStore& timingsStore() {
  static auto* s = new TimingsStore;  // read by detached worker tasks until the process ends
  return *s;
}

void pause(milliseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

int64_t msSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start).count();
}

// Lines of a text: its line feeds plus one; 0 for an empty text.
size_t lineCount(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

// One tmux call into the pane, by its exact session name. tmux's own message goes to the log;
// the error names only the failure.
Result<std::string> tmuxInPane(const std::string& pane, std::vector<std::string> args,
                               milliseconds timeout) {
  TmuxRun r = tmuxOnPaneFull(args.front(), pane, {args.begin() + 1, args.end()}, timeout);
  if (r.ok()) return std::move(r.out);
  logf("[tmux-send] pane={} tmux {} failed: {}: {}", quoteQ(shortPaneID(pane)), args.front(),
       r.err->message, r.errOutput);
  return std::unexpected(*r.err);
}

// The screen with 160 lines of history; join: wrapped lines joined (-J).
Result<std::string> capturePaneText(const std::string& pane, bool join, milliseconds timeout) {
  std::vector<std::string> args = {"capture-pane", "-p"};
  if (join) args.emplace_back("-J");
  args.insert(args.end(), {"-S", "-160"});
  return tmuxInPane(pane, std::move(args), timeout);
}

Status typeLiteral(const std::string& pane, std::string_view text, milliseconds timeout) {
  auto r = tmuxInPane(pane, {"send-keys", "-l", "--", std::string(text)}, timeout);
  if (!r) return std::unexpected(r.error());
  return {};
}

Status pressEnter(const std::string& pane, milliseconds timeout) {
  auto r = tmuxInPane(pane, {"send-keys", "Enter"}, timeout);
  if (!r) return std::unexpected(r.error());
  return {};
}

// The stored agent type as written (not canonical); an error without a row.
Result<std::string> readRawAgentType(const std::string& pane) {
  auto row = loadPaneRow(pane);
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("sql: no rows in result set");
  return (*row)->agentType;
}

}  // namespace

SendTimings sendTimings() {
  auto& s = timingsStore();
  std::lock_guard lock(s.mu);
  return s.value;
}

void setSendTimings(const SendTimings& t) {
  auto& s = timingsStore();
  std::lock_guard lock(s.mu);
  s.value = t;
}

void applySendReadyWaitFromEnv() {
  const std::string v = trimSpace(getEnv("ZANU_SEND_READY_WAIT").value_or(""));
  if (v.empty()) return;
  auto d = parseDuration(v);
  if (!d || d->count() <= 0) {
    logf("[tmux-send] ZANU_SEND_READY_WAIT={} is not a positive duration; keeping the defaults", quoteQ(v));
    return;
  }
  SendTimings t = sendTimings();
  t.claudeReadyLimit = t.openClawReadyLimit = std::chrono::duration_cast<milliseconds>(*d);
  setSendTimings(t);
  logf("[tmux-send] readiness wait {}", formatDuration(*d));
}

void setAgentProgramProbe(AgentProgramProbe probe) {
  auto& s = probeStore();
  std::lock_guard lock(s.mu);
  s.probe = std::move(probe);
}

AgentSendProfile agentSendProfile(std::string_view agentType, const SendTimings& t) {
  std::string type = normalizeAgentType(agentType);
  AgentSendProfile p;
  if (type == "claude" || type == "zanu-claude" || type == "openclaw") {
    p.readyWait = true;
    p.readyLimit = type == "openclaw" ? t.openClawReadyLimit : t.claudeReadyLimit;
    p.confirm = true;
    p.echoPoll = t.echoPoll;
    p.echoSecondLook = t.echoSecondLook;
    p.submitWindow = t.submitWindow;
    p.submitPoll = t.submitPoll;
    p.enterPresses = 3;
  } else if (type == "codex") {
    p.confirm = true;
    p.echoPoll = t.echoPollCodex;
    p.submitWindow = t.submitWindowCodex;
    p.submitPoll = t.submitPollCodex;
    p.enterPresses = 1;
    p.softTimeout = true;
  }
  // Every other type (cursor and copilot included, which have no detector) is typed into at
  // once and submitted with a plain Enter.
  return p;
}

bool shouldConfirmPromptBeforeEnter(std::string_view pane, std::string_view agentType) {
  // Another window or pane index of the session is not the agent's own input line.
  if (!normPaneID(pane).ends_with(":main.0")) return false;
  return agentSendProfile(agentType, SendTimings{}).confirm;
}

std::string promptPreview(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  std::string line = trimSpace(first);
  if (codePointCount(line) > kChunkRunes) return firstCodePoints(line, kChunkRunes) + "...";
  return line;
}

void logPromptSend(const std::string& pane, std::string_view mode, std::string_view text) {
  logf("[tmux-send] pane={} mode={} lines={} runes={} preview={}", quoteQ(shortPaneID(pane)), mode,
       lineCount(text), codePointCount(text), quoteQ(promptPreview(text)));
}

std::vector<std::string> splitTextByRunes(std::string_view text, int n) {
  if (n <= 0 || text.empty() || codePointCount(text) <= static_cast<size_t>(n)) {
    return {std::string(text)};
  }
  std::vector<std::string> pieces;
  size_t start = 0, pos = 0;
  int runes = 0;
  while (pos < text.size()) {
    pos += decodeRune(text, pos).size;
    if (++runes == n) {
      pieces.emplace_back(text.substr(start, pos - start));
      start = pos;
      runes = 0;
    }
  }
  if (start < text.size()) pieces.emplace_back(text.substr(start));
  return pieces;
}

std::string promptPasteMode(std::string_view text) {
  if (text.find('\n') != std::string_view::npos) return std::string(kModeBracketedPaste);
  if (codePointCount(text) <= kLiteralMaxRunes) return std::string(kModeLiteral);
  return std::string(kModeChunked);
}

Status sendPromptBracketedPaste(const std::string& pane, std::string_view text) {
  SendTimings t = sendTimings();
  if (auto st = typeLiteral(pane, "\x1b[200~", t.tmuxTimeout); !st) return st;
  auto pieces = splitTextByRunes(text, static_cast<int>(kPastePieceRunes));
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;
    if (auto st = typeLiteral(pane, pieces[i], t.tmuxTimeout); !st) return st;
    if (i + 1 < pieces.size()) pause(t.pastePiecePause);
  }
  return typeLiteral(pane, "\x1b[201~", t.tmuxTimeout);
}

Status sendPromptChunked(const std::string& pane, std::string_view text) {
  SendTimings t = sendTimings();
  auto pieces = splitTextByRunes(text, static_cast<int>(kChunkRunes));
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;
    if (auto st = typeLiteral(pane, pieces[i], t.tmuxTimeout); !st) return st;
    if (i + 1 < pieces.size()) pause(t.chunkPause);
  }
  return {};
}

PasteOutcome sendPromptText(const std::string& pane, std::string_view text,
                            const tmuxSendTrace* trace) {
  PasteOutcome out;
  out.mode = promptPasteMode(text);
  logPromptSend(pane, out.mode, text);
  logStep(trace, "send-text",
          Json{{"mode", out.mode},
               {"line_count", lineCount(text)},
               {"rune_count", codePointCount(text)},
               {"chunks", splitTextByRunes(text, static_cast<int>(kChunkRunes)).size()}},
          text);
  if (out.mode == kModeBracketedPaste) {
    out.err = sendPromptBracketedPaste(pane, text);
  } else if (out.mode == kModeChunked) {
    out.err = sendPromptChunked(pane, text);
  } else {
    out.err = typeLiteral(pane, text, sendTimings().tmuxTimeout);
  }
  return out;
}

Status waitForAgentInputReady(const std::string& pane, std::string_view agentType,
                              const tmuxSendTrace* trace) {
  std::string type = normalizeAgentType(agentType);
  SendTimings t = sendTimings();
  AgentSendProfile profile = agentSendProfile(type, t);
  if (!profile.readyWait) return {};

  logStep(trace, "ready-wait-start");
  auto deadline = SteadyClock::now() + profile.readyLimit;
  std::string lastCapture;
  // Waiting is for an agent that is starting. One that cannot come (its program is missing, or
  // a shell prompt has stood in front of it for a while: it ended or never started) fails now,
  // with the reason, instead of at the end of the wait.
  AgentProgramProbe probe = currentProbe();
  SteadyClock::time_point shellSince{};  // zero while no shell prompt is in front
  bool firstLook = true;
  bool missing = false;  // looked up on disk once, at the first look
  std::string program = type;
  auto cannotCome = [&](const AgentProgramState& st) -> std::string {
    if (firstLook) {
      missing = !st.installed;
      if (!st.label.empty()) program = st.label;
    }
    if (!st.shellInFront) {
      shellSince = {};
      return "";
    }
    if (missing) return program + " is not installed";
    if (shellSince == SteadyClock::time_point{}) shellSince = SteadyClock::now();
    if (SteadyClock::now() - shellSince >= t.absentGrace) return program + " is not running in the pane";
    return "";
  };
  while (SteadyClock::now() < deadline) {
    auto capture = capturePaneText(pane, false, t.tmuxTimeout);
    if (capture && isAgentInputReady(type, *capture)) {
      logStep(trace, "ready-wait-confirmed", nullptr, *capture);
      return {};
    }
    if (capture) lastCapture = std::move(*capture);
    if (probe) {
      std::string reason = cannotCome(probe(pane, type, firstLook));
      firstLook = false;
      if (!reason.empty()) {
        logStep(trace, "ready-wait-absent", Json{{"reason", reason}}, lastCapture);
        logf("[tmux-send] pane={} not waited for: {}", quoteQ(shortPaneID(pane)), reason);
        return fail(fmt::format("pane {} {} not ready for send: {}", shortPaneID(pane), type, reason),
                    ErrorKind::Conflict);
      }
    }
    pause(t.readyPoll);
  }
  logStep(trace, "ready-wait-timeout", nullptr, lastCapture);
  return fail(fmt::format("pane {} {} not ready for send", shortPaneID(pane), type),
              ErrorKind::Conflict);
}

Status ensurePaneReadyForSend(const std::string& pane, tmuxSendTrace& trace) {
  auto raw = readRawAgentType(pane);
  if (!raw) {
    logf("[lazy-agent] {} lookup skipped: {}", quoteQ(pane), raw.error().message);
    logStep(&trace, "lookup-skipped", Json{{"error", raw.error().message}});
    return {};
  }
  if (trace.AgentType.empty()) trace.AgentType = normalizeAgentType(*raw);
  return waitForAgentInputReady(pane, *raw, &trace);
}

Result<std::string> waitForPromptEchoBeforeEnter(const std::string& pane,
                                                 std::string_view agentType,
                                                 std::string_view text, std::string_view mode,
                                                 const tmuxSendTrace* trace,
                                                 std::string_view baseline) {
  std::string type = normalizeAgentType(agentType);
  SendTimings t = sendTimings();
  AgentSendProfile profile = agentSendProfile(type, t);
  // A type without a profile of its own still polls at the common pace.
  milliseconds pollPause = profile.echoPoll.count() > 0 ? profile.echoPoll : t.echoPoll;
  std::optional<milliseconds> secondLook =
      type == "codex" ? std::nullopt : std::optional<milliseconds>(t.echoSecondLook);
  std::string short_ = shortPaneID(pane);
  const std::string logPane = quoteQ(short_);  // an id from outside, in log lines
  std::string preview = quoteQ(promptPreview(text));

  auto deadline = SteadyClock::now() + t.echoWindow;
  int attempt = 0;
  bool captureFailed = false;
  std::string lastError;
  std::optional<std::string> lastCapture;

  while (SteadyClock::now() < deadline) {
    auto capture = capturePaneText(pane, true, t.tmuxTimeout);
    ++attempt;
    if (!capture) {
      captureFailed = true;
      lastError = capture.error().message;
      logStep(trace, "pre-submit-capture-error", Json{{"attempt", attempt}, {"error", lastError}});
      pause(pollPause);
      continue;
    }
    PromptEchoMatch m = promptEchoConfirmed(baseline, *capture, text, mode, type);
    logStep(trace, "pre-submit-capture",
            Json{{"attempt", attempt}, {"matched", m.matched}, {"match_kind", m.kind}}, *capture);
    if (!m.matched) {
      lastCapture = std::move(*capture);
      pause(pollPause);
      continue;
    }
    if (!secondLook) {
      logf("[tmux-send] pane={} confirm={} confirm2=skipped agent={} mode={} preview={}",
           logPane, m.kind, type, mode, preview);
      return m.kind;
    }
    // A second look a moment later: the first match may be a frame the agent redraws away.
    pause(*secondLook);
    auto capture2 = capturePaneText(pane, true, t.tmuxTimeout);
    if (!capture2) {
      captureFailed = true;
      lastError = capture2.error().message;
      logStep(trace, "pre-submit-capture2-error",
              Json{{"attempt", attempt}, {"error", lastError}});
      lastCapture = std::move(*capture);
      continue;
    }
    PromptEchoMatch m2 = promptEchoConfirmed(baseline, *capture2, text, mode, type);
    logStep(trace, "pre-submit-capture2",
            Json{{"attempt", attempt}, {"matched", m2.matched}, {"match_kind", m.kind}},
            *capture2);
    lastCapture = std::move(*capture2);
    if (m2.matched) {
      logf("[tmux-send] pane={} confirm={} confirm2=matched agent={} mode={} preview={}",
           logPane, m.kind, type, mode, preview);
      return m.kind;
    }
    logf("[tmux-send] pane={} confirm={} confirm2=miss agent={} mode={} preview={}", logPane,
         m.kind, type, mode, preview);
    pause(pollPause);
  }

  if (captureFailed) return fail(fmt::format("prompt echo confirm failed for {}: {}", pane, lastError));
  if (type == "codex" && lastCapture && isCodexBusyStateVisible(*lastCapture)) {
    return fail(fmt::format("pane {} codex not ready for send", short_));
  }
  if (lastCapture) {
    logf("[tmux-send] pane={} confirm=timeout agent={} mode={} preview={} tail={}", logPane, type,
         mode, preview, quoteQ(promptPreview(*lastCapture)));
  }
  return fail(fmt::format("prompt echo not confirmed for {}", pane));
}

Status submitPromptWithConfirmation(const std::string& pane, std::string_view agentType,
                                    std::string_view text, const tmuxSendTrace* trace) {
  std::string type = normalizeAgentType(agentType);
  SendTimings t = sendTimings();
  AgentSendProfile profile = agentSendProfile(type, t);
  if (profile.enterPresses == 0) {  // a type without confirmation settings: Claude Code's pace
    profile = agentSendProfile("claude", t);
  }
  std::string short_ = shortPaneID(pane);
  const std::string logPane = quoteQ(short_);  // an id from outside, in log lines
  std::string preview = quoteQ(promptPreview(text));

  bool captureFailed = false;
  std::string lastError;
  std::optional<std::string> lastCapture;

  // One confirmation window after an Enter; true once the screen shows the prompt was taken.
  auto watch = [&](int attempt) {
    auto deadline = SteadyClock::now() + profile.submitWindow;
    int captureAttempt = 0;
    while (SteadyClock::now() < deadline) {
      auto capture = capturePaneText(pane, true, t.tmuxTimeout);
      ++captureAttempt;
      if (!capture) {
        captureFailed = true;
        lastError = capture.error().message;
        logStep(trace, "post-submit-capture-error",
                Json{{"attempt", attempt}, {"capture_attempt", captureAttempt}, {"error", lastError}});
      } else {
        bool confirmed = promptSubmitConfirmed(*capture, text, type);
        logStep(trace, "post-submit-capture",
                Json{{"attempt", attempt}, {"capture_attempt", captureAttempt}, {"confirmed", confirmed}},
                *capture);
        lastCapture = std::move(*capture);
        if (confirmed) {
          logf("[tmux-send] pane={} submit=confirmed agent={} preview={}", logPane, type, preview);
          return true;
        }
      }
      pause(profile.submitPoll);
    }
    return false;
  };

  for (int attempt = 1; attempt <= profile.enterPresses; ++attempt) {
    if (attempt > 1) {
      logf("[tmux-send] pane={} submit=retry attempt={} agent={} preview={}", logPane, attempt,
           type, preview);
    }
    logStep(trace, "submit-enter", Json{{"attempt", attempt}});
    if (auto st = pressEnter(pane, t.tmuxTimeout); !st) {
      logStep(trace, "submit-enter-error", Json{{"attempt", attempt}, {"error", st.error().message}});
      return fail("failed to submit text: " + st.error().message);
    }
    if (watch(attempt)) return {};
  }

  if (captureFailed) return fail(fmt::format("submit confirm failed for {}: {}", pane, lastError));

  std::string tail = quoteQ(promptPreview(lastCapture.value_or("")));
  if (profile.softTimeout) {
    logf("[tmux-send] pane={} submit=soft-timeout agent={} preview={} tail={}", logPane, type,
         preview, tail);
    logStep(trace, "submit-soft-timeout", nullptr, lastCapture.value_or(""));
    return {};
  }
  if (lastCapture) {
    logf("[tmux-send] pane={} submit=timeout agent={} preview={} tail={}", logPane, type, preview,
         tail);
  }
  logf("[tmux-send] pane={} submit=timeout-enter-fallback agent={} preview={}", logPane, type,
       preview);
  logStep(trace, "submit-timeout-enter-fallback");
  if (auto st = pressEnter(pane, t.tmuxTimeout); st) {
    if (watch(profile.enterPresses + 1)) return {};
  } else {
    logStep(trace, "submit-timeout-enter-fallback-error", Json{{"error", st.error().message}});
  }
  return fail(fmt::format("submit not confirmed for {}", pane));
}

SendResult sendTextToPaneDirect(std::string_view paneIn, std::string_view textIn) {
  std::string pane = normPaneID(paneIn);
  std::string text = replaceAll(textIn, "\r\n", "\n");
  if (pane.empty()) return sendFailure(400, "win_id required");
  if (isBlank(text)) return sendFailure(400, "text required");
  if (text.find('\0') != std::string::npos) return sendFailure(400, "text contains NUL");

  const std::string short_ = shortPaneID(pane);
  const std::string logPane = quoteQ(short_);  // an id from outside, in log lines
  tmuxSendTrace trace = newTmuxSendTrace(pane, paneAgentType(pane));
  logStep(&trace, "request",
          Json{{"line_count", lineCount(text)}, {"rune_count", codePointCount(text)}}, text);

  if (auto ready = ensurePaneReadyForSend(pane, trace); !ready) {
    const std::string& msg = ready.error().message;
    logStep(&trace, "request-error", Json{{"error", msg}});
    return sendFailure(httpStatusFor(ready.error()), msg);
  }

  const std::string& agent = trace.AgentType;
  const bool confirm = shouldConfirmPromptBeforeEnter(pane, agent);
  SendTimings t = sendTimings();

  std::string baseline;
  if (confirm) {
    auto capture = capturePaneText(pane, true, t.tmuxTimeout);
    if (!capture) {
      logf("[tmux-send] pane={} confirm=baseline-capture-failed agent={} err={}", logPane, agent,
           capture.error().message);
      logStep(&trace, "baseline-capture-error", Json{{"error", capture.error().message}});
    } else {
      baseline = std::move(*capture);
      logStep(&trace, "baseline-capture", nullptr, baseline);
    }
  }

  auto pasteStart = SteadyClock::now();
  PasteOutcome paste = sendPromptText(pane, text, &trace);
  logf("[tmux-timing] pane={} phase=paste ms={} mode={} runes={}", logPane, msSince(pasteStart),
       paste.mode, codePointCount(text));
  if (!paste.err) {
    logStep(&trace, "send-text-error", Json{{"error", paste.err.error().message}});
    return sendFailure(500, "failed to send text: " + paste.err.error().message);
  }

  const std::string preview = quoteQ(promptPreview(text));
  if (!confirm) {
    pause(paste.mode == kModeChunked ? t.chunkedEnterPause : t.enterPause);
    if (auto st = pressEnter(pane, t.tmuxTimeout); !st) {
      logStep(&trace, "submit-enter-error", Json{{"error", st.error().message}});
      return sendFailure(409, "failed to submit text: " + st.error().message, true, false);
    }
  } else {
    auto echoStart = SteadyClock::now();
    auto echo = waitForPromptEchoBeforeEnter(pane, agent, text, paste.mode, &trace, baseline);
    logf("[tmux-timing] pane={} phase=pre-submit-echo ms={} ok={}", logPane, msSince(echoStart),
         boolText(echo.has_value()));
    if (echo) {
      auto submitStart = SteadyClock::now();
      Status submitted = submitPromptWithConfirmation(pane, agent, text, &trace);
      logf("[tmux-timing] pane={} phase=submit-confirm ms={} ok={} total_ms={}", logPane,
           msSince(submitStart), boolText(submitted.has_value()), msSince(pasteStart));
      if (!submitted) {
        logStep(&trace, "submit-warn",
                Json{{"error", submitted.error().message}, {"treated_as", "success"}});
        logf("[tmux-send] pane={} WARN submit not visually confirmed (Enter was sent); treating "
             "as success agent={} preview={} err={}",
             short_, agent, preview, submitted.error().message);
      }
    } else {
      const std::string& preErr = echo.error().message;
      logStep(&trace, "pre-submit-failed", Json{{"error", preErr}});
      logf("[tmux-send] pane={} pre-submit failed; forcing enter fallback agent={} mode={} "
           "preview={} err={}",
           short_, agent, paste.mode, preview, preErr);
      logStep(&trace, "pre-submit-enter-fallback", Json{{"reason", preErr}});
      auto submitStart = SteadyClock::now();
      Status submitted = submitPromptWithConfirmation(pane, agent, text, &trace);
      logf("[tmux-timing] pane={} phase=submit-confirm(fallback) ms={} ok={} total_ms={}", logPane,
           msSince(submitStart), boolText(submitted.has_value()), msSince(pasteStart));
      if (!submitted) {
        logStep(&trace, "submit-warn",
                Json{{"error", submitted.error().message},
                     {"fallback", "pre-submit-enter"},
                     {"treated_as", "success"}});
        logf("[tmux-send] pane={} WARN submit not visually confirmed (Enter was sent); treating "
             "as success agent={} preview={} pre_err={} submit_err={}",
             short_, agent, preview, preErr, submitted.error().message);
      }
    }
  }

  logStep(&trace, "request-complete",
          Json{{"mode", paste.mode}, {"confirm_before_enter", confirm}});
  markWorkerPromptSubmitted(pane, text);
  return {};
}

void sendPaneText(std::string_view paneIn, std::string_view text) {
  std::string pane = normPaneID(paneIn);
  SendTimings t = sendTimings();
  auto lines = splitString(text, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    (void)typeLiteral(pane, lines[i], t.tmuxTimeout);
    if (i + 1 < lines.size()) {
      pause(milliseconds(100));
    } else {
      pause(t.enterPause);
    }
    (void)pressEnter(pane, t.tmuxTimeout);
  }
}

}  // namespace zanu
