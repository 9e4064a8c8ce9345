#include "terminal/tty_session.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include <re2/re2.h>

#include "base/io_errors.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "net/websocket.h"
#include "platform/local_command.h"
#include "platform/tmux.h"
#include "core/held_connections.h"
#include "terminal/context.h"
#include "terminal/run_webtty.h"
#include "terminal/webtty.h"
#include "terminal/ws_api.h"

namespace zanu {

namespace {

// ---- attachment counters ----

// A target is in the table only while terminals are attached to it: the last one to close
// takes it away, so the table follows the terminals open now, not every pane ever shown.
struct Counters {
  std::mutex mu;
  std::map<std::string, int32_t, std::less<>> byTarget;
};

Counters& counters() {
  static auto* c = new Counters;  // never destroyed: sockets may close during exit
  return *c;
}

// ---- timings ----

std::mutex& timingsMu() {
  static std::mutex m;
  return m;
}
TTYTimings& timingsSlot() {
  static TTYTimings t;
  return t;
}

// Data frames, one whole frame at a time.
class LockedSocketWriter : public SocketWriter {
 public:
  explicit LockedSocketWriter(std::shared_ptr<WebSocket> ws) : ws_(std::move(ws)) {}
  Status writeText(std::string_view frame) override {
    std::lock_guard lock(mu_);
    return ws_->write(frame, false);
  }

 private:
  std::shared_ptr<WebSocket> ws_;
  std::mutex mu_;
};

const re2::RE2& inputMouseReports();
}  // namespace

std::optional<std::string> filterDAQuery(std::string_view frame);

namespace {

// The WebTTY's master side is the socket itself: a keystroke goes from the thread that reads
// the socket straight to the pty, and output from the thread that reads the pty straight to
// the socket, with no queue or thread hand-off between them.
class SocketMaster : public webtty::Master {
 public:
  SocketMaster(std::shared_ptr<WebSocket> ws, std::shared_ptr<LockedSocketWriter> writer, std::string paneID)
      : ws_(std::move(ws)), writer_(std::move(writer)), paneID_(std::move(paneID)) {}

  // The next frame for the WebTTY; the socket's own frames (opening frame, API requests) are
  // served here and skipped.
  Result<size_t> Read(std::span<char> buf) override {
    try {
      for (;;) {
        auto m = ws_->read();
        if (!m) return fail("EOF");
        std::string data = std::move(m->data);
        if (!m->binary) {
          if (data.starts_with("{")) continue;
          if (data.size() >= 2 && data[0] == '6') {
            setBusy(true);
            auto st = handleWSAPIRequest(*writer_, paneID_, std::string_view(data).substr(1));
            setBusy(false);
            if (!st) logf("[termd] ws api error: {}", st.error().message);
            continue;
          }
          auto kept = filterDAQuery(data);
          if (!kept) continue;
          data = std::move(*kept);
        }
        size_t n = std::min(buf.size(), data.size());
        std::copy_n(data.data(), n, buf.data());
        return n;
      }
    } catch (const std::exception& e) {
      logf("[termd] PANIC in socket read {}: {}", paneID_, e.what());
      return fail("EOF");
    }
  }

  Result<size_t> Write(std::string_view bytes) override {
    if (!writer_->writeText(bytes)) return fail(kClosedPipe);
    return bytes.size();
  }

  // Waits while an API request is being served: its reply still goes out on this socket even
  // when the terminal ended meanwhile (a restart ends the session the socket shows).
  void waitIdle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_; });
  }

 private:
  void setBusy(bool b) {
    {
      std::lock_guard lock(mu_);
      busy_ = b;
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
  std::shared_ptr<WebSocket> ws_;
  std::shared_ptr<LockedSocketWriter> writer_;
  std::string paneID_;
};

RunOptions terminalOptions(const std::string& title, bool permitWrite) {
  RunOptions o;
  o.title = title;
  o.permitWrite = permitWrite;
  o.reconnect = true;
  o.reconnectInterval = 30;
  HtermPrefernces p;
  p.CopyOnSelect = true;
  p.UseDefaultWindowCopy = true;
  p.CtrlCCopy = true;
  p.CtrlVPaste = true;
  p.FontSize = 10;
  p.ForegroundColor = "#c0c0c0";
  o.preferences = p;
  return o;
}

// The token a socket presents: the "token" query value, else the one in the opening frame.
std::optional<std::string> socketToken(WebSocket& ws, const Request& r) {
  if (std::string t = r.query("token"); !t.empty()) return t;
  auto first = ws.read();
  if (!first || first->binary || !first->data.starts_with("{")) return std::nullopt;
  Json open = Json::parse(first->data, nullptr, false);
  if (!open.is_object()) return std::nullopt;
  std::string args, auth;
  if (auto it = open.find("Arguments"); it != open.end() && it->is_string()) args = it->get<std::string>();
  if (auto it = open.find("AuthToken"); it != open.end() && it->is_string()) auth = it->get<std::string>();
  std::string_view q = args;
  if (q.starts_with("?")) q.remove_prefix(1);
  for (const auto& [k, v] : parseQuery(q)) {
    if (k == "token") return v;
  }
  if (!auth.empty()) return auth;
  return std::nullopt;
}

// The terminal size at which a tmux client leaves the target's window as it is: the window
// plus the status lines, which tmux takes off a client's height. None when tmux cannot say.
std::optional<localcommand::TerminalSize> windowClientSize(const TmuxTarget& target) {
  auto out = runTmux("display-message", target, {"-p", "#{window_width} #{window_height} #{status}"});
  if (!out) return std::nullopt;
  auto fields = splitString(*out, " ");
  if (fields.size() != 3) return std::nullopt;
  auto width = parseInt64(fields[0]);
  auto height = parseInt64(fields[1]);
  if (!width || !height) return std::nullopt;
  int statusLines = 0;  // "off"
  if (fields[2] == "on") statusLines = 1;
  else if (auto n = parseInt64(fields[2])) statusLines = static_cast<int>(*n);
  if (statusLines < 0 || statusLines > 5) return std::nullopt;
  auto clamp = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 0, 1 << 20)); };
  return localcommand::boundedTerminalSize(clamp(*width), clamp(*height) + statusLines);
}

// The tmux client behind one terminal. A viewer that may not type attaches read-only with
// its size ignored, on a terminal as large as the window: tmux still sizes a window by such a
// client when it is the only one attached, so its terminal must match the window, and its
// resize messages are not applied (the WebTTY drops them).
localcommand::Factory tmuxClientFactory(const TmuxTarget& target, bool permitWrite) {
  const localcommand::Options close{1, -1};
  TmuxAttachCommand cmd = tmuxAttachCommand(target, !permitWrite);
  auto f = localcommand::NewFactory(cmd.program, cmd.args, close);
  if (!permitWrite) {
    if (auto size = windowClientSize(target)) f.size = *size;
  }
  return f;
}


const re2::RE2& inputMouseReports() {
  static const re2::RE2 re(R"((?s)\x1b\[<(?:0|1|2|3|32|33|34|35);\d+;\d+[Mm]|\x1b\[M.{3})", re2::RE2::Latin1);
  return re;
}

}  // namespace

int termdActiveCount(std::string_view target) {
  auto& c = counters();
  std::lock_guard lock(c.mu);
  auto it = c.byTarget.find(target);
  return it == c.byTarget.end() ? 0 : it->second;
}

void termdActiveAdd(const std::string& target) {
  auto& c = counters();
  std::lock_guard lock(c.mu);
  ++c.byTarget[target];
}

void termdActiveRemove(const std::string& target) {
  auto& c = counters();
  std::lock_guard lock(c.mu);
  auto it = c.byTarget.find(target);
  if (it != c.byTarget.end() && --it->second <= 0) c.byTarget.erase(it);
}

bool termdActiveTryAdd(const std::string& target, int limit) {
  auto& c = counters();
  std::lock_guard lock(c.mu);
  auto it = c.byTarget.find(target);
  if ((it == c.byTarget.end() ? 0 : it->second) >= limit) return false;
  ++c.byTarget[target];
  return true;
}

size_t termdCountedTargets() {
  auto& c = counters();
  std::lock_guard lock(c.mu);
  return c.byTarget.size();
}

TTYTimings ttyTimings() {
  std::lock_guard lock(timingsMu());
  return timingsSlot();
}

void setTTYTimings(const TTYTimings& t) {
  std::lock_guard lock(timingsMu());
  timingsSlot() = t;
}

std::optional<std::string> filterDAQuery(std::string_view frame) {
  if (frame.size() < 2 || frame[0] != '0') return std::string(frame);
  std::string payload(frame.substr(1));
  if (payload.find("\x1b[c") != std::string::npos || payload.find("\x1b[0c") != std::string::npos ||
      payload.find("0;276;0c") != std::string::npos) {
    logf("[ws-filter] DA detected in input: {}", quoteQ(payload));
  }
  payload = replaceAll(replaceAll(payload, "\x1b[c", ""), "\x1b[0c", "");
  payload = webtty::removeMatches(payload, inputMouseReports());
  if (payload.empty()) return std::nullopt;
  return "0" + payload;
}

void serveTTY(ResponseWriter& w, Request& r, const std::string& target, const std::string& title,
              const std::string& paneID, const TTYTokenCheck& check, const TTYAttachTarget& attach) {
  WsAcceptOptions accept;
  accept.subprotocols = {"webtty"};
  auto upgraded = acceptWebSocket(w, r, accept);
  if (!upgraded) {
    logf("[termd] upgrade error: {}", upgraded.error().message);
    return;
  }
  std::shared_ptr<WebSocket> ws = std::move(*upgraded);
  const TTYTimings timings = ttyTimings();
  using Clock = WebSocket::SteadyClock;
  ws->setReadDeadline(Clock::now() + timings.readDeadline);
  WebSocket* raw = ws.get();  // the handler runs inside this socket's read()
  ws->setPongHandler([raw, d = timings.readDeadline](std::string_view) { raw->setReadDeadline(Clock::now() + d); });

  auto token = socketToken(*ws, r);
  std::optional<TTYAccess> access;
  if (token) access = check(*token);
  if (!access) {
    ws->drop();
    return;
  }
  // Opened without a token, the socket waited on the place of token-less requests: now it
  // holds one of its token's for its whole life.
  if (!moveHeldPlace(r, *token)) {
    ws->close(kTTYBusyCloseCode, "too many open connections");
    ws->drop();
    return;
  }

  // A place among the target's terminals first: one beyond the limit starts no tmux client.
  if (!termdActiveTryAdd(target, kTTYViewerLimit)) {
    logf("[termd] {} refused a terminal: {} are open", title, kTTYViewerLimit);
    ws->close(kTTYBusyCloseCode, "too many terminals open on this pane (limit " + std::to_string(kTTYViewerLimit) + ")");
    ws->drop();
    return;
  }
  auto tmuxTarget = attach();
  if (!tmuxTarget) {
    termdActiveRemove(target);
    logf("[termd] {} has nothing to attach to: {}", title, tmuxTarget.error().message);
    ws->close(1008, "no terminal for this pane");
    ws->drop();
    return;
  }

  auto writer = std::make_shared<LockedSocketWriter>(ws);
  auto factory = localCommandFactory(tmuxClientFactory(*tmuxTarget, access->permitWrite));
  auto tty = std::make_shared<SocketMaster>(ws, writer, paneID);

  Context root;
  Context ctx1 = root.derive();

  struct Waker {
    std::mutex mu;
    std::condition_variable cv;
  };
  auto waker = std::make_shared<Waker>();
  auto wake = [waker] {
    { std::lock_guard lock(waker->mu); }
    waker->cv.notify_all();
  };

  RunOptions options = terminalOptions(title, access->permitWrite);
  spawnTask("termd-webtty", [ctx1, tty, factory, options, title] {
    Error e = RunWebTTY(ctx1, tty, *factory, options);
    if (e.message != kContextCanceled) logf("[termd] webtty {} ended: {}", title, e.message);
    ctx1.cancel();
  });

  Context ctx2 = ctx1.derive();
  ctx2.onDone(wake);
  spawnTask("termd-ping", [ctx2, ws, waker, timings] {
    while (true) {
      {
        std::unique_lock lock(waker->mu);
        if (waker->cv.wait_for(lock, timings.pingInterval, [&] { return ctx2.done(); })) return;
      }
      ws->setPingDeadline(Clock::now() + timings.pingWriteDeadline);
      if (!ws->ping()) return;
    }
  });

  // A pending read fails at once when the session ends from the terminal's side.
  ctx1.onDone([ws] { ws->setReadDeadline(Clock::now()); });
  ctx1.onDone(wake);

  // The WebTTY's readers carry the traffic; this handler holds the connection until it ends.
  {
    std::unique_lock lock(waker->mu);
    waker->cv.wait(lock, [&] { return ctx1.done(); });
  }

  tty->waitIdle();
  ctx2.cancel();
  termdActiveRemove(target);
  ctx1.cancel();
  ws->drop();
}

}  // namespace zanu
