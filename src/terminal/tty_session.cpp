#include "terminal/tty_session.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <re2/re2.h>

#include "base/io_errors.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "net/websocket.h"
#include "platform/local_command.h"
#include "terminal/context.h"
#include "terminal/run_webtty.h"
#include "terminal/webtty.h"
#include "terminal/ws_api.h"

namespace zanu {

namespace {

// ---- attachment counters ----

struct Counters {
  std::shared_mutex mu;
  std::map<std::string, std::unique_ptr<std::atomic<int32_t>>, std::less<>> byTarget;
};

Counters& counters() {
  static Counters c;
  return c;
}

std::atomic<int32_t>* counterFor(std::string_view target, bool create) {
  auto& c = counters();
  {
    std::shared_lock lock(c.mu);
    auto it = c.byTarget.find(target);
    if (it != c.byTarget.end()) return it->second.get();
  }
  if (!create) return nullptr;
  std::unique_lock lock(c.mu);
  auto& slot = c.byTarget[std::string(target)];
  if (!slot) slot = std::make_unique<std::atomic<int32_t>>(0);
  return slot.get();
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

// ---- the frame bridge between the socket and the WebTTY ----

constexpr size_t kQueueCapacity = 64;

class LocalTTY : public webtty::Master {
 public:
  Result<size_t> Read(std::span<char> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ || !toWebtty_.empty(); });
    if (done_) return fail("EOF");
    std::string frame = std::move(toWebtty_.front());
    toWebtty_.pop_front();
    cv_.notify_all();
    size_t n = std::min(buf.size(), frame.size());
    std::copy_n(frame.data(), n, buf.data());
    return n;
  }

  Result<size_t> Write(std::string_view bytes) override {
    if (!push(fromWebtty_, bytes)) return fail(kClosedPipe);
    return bytes.size();
  }

  Status WriteMessage(std::string_view bytes) {
    if (!push(toWebtty_, bytes)) return fail(kClosedPipe);
    return {};
  }

  Result<std::string> ReadMessage() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ || !fromWebtty_.empty(); });
    if (done_) return fail("EOF");
    std::string m = std::move(fromWebtty_.front());
    fromWebtty_.pop_front();
    cv_.notify_all();
    return m;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

 private:
  bool push(std::deque<std::string>& q, std::string_view bytes) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ || q.size() < kQueueCapacity; });
    if (done_) return false;
    q.emplace_back(bytes);
    cv_.notify_all();
    return true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> toWebtty_;
  std::deque<std::string> fromWebtty_;
  bool done_ = false;
};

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

const re2::RE2& inputMouseReports() {
  static const re2::RE2 re(R"((?s)\x1b\[<(?:0|1|2|3|32|33|34|35);\d+;\d+[Mm]|\x1b\[M.{3})", re2::RE2::Latin1);
  return re;
}

}  // namespace

int termdActiveCount(std::string_view target) {
  auto* c = counterFor(target, false);
  return c ? c->load() : 0;
}

void termdActiveAdd(const std::string& target) { counterFor(target, true)->fetch_add(1); }

void termdActiveRemove(const std::string& target) {
  if (auto* c = counterFor(target, false)) c->fetch_sub(1);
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
              const std::string& paneID, const TTYTokenCheck& check) {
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

  auto writer = std::make_shared<LockedSocketWriter>(ws);
  auto factory = localCommandFactory(
      localcommand::NewFactory("tmux", {"attach", "-t", target}, localcommand::Options{1, -1}));
  auto tty = std::make_shared<LocalTTY>();

  Context root;
  Context ctx1 = root.derive();
  termdActiveAdd(target);

  RunOptions options = terminalOptions(title, access->permitWrite);
  spawnTask("termd-webtty", [ctx1, tty, factory, options, title] {
    Error e = RunWebTTY(ctx1, tty, *factory, options);
    if (e.message != kContextCanceled) logf("[termd] webtty {} ended: {}", title, e.message);
    ctx1.cancel();
  });

  Context ctx2 = ctx1.derive();
  struct Waker {
    std::mutex mu;
    std::condition_variable cv;
  };
  auto waker = std::make_shared<Waker>();
  ctx2.onDone([waker] {
    { std::lock_guard lock(waker->mu); }
    waker->cv.notify_all();
  });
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

  spawnTask("termd-output", [ctx1, tty, writer] {
    while (true) {
      auto m = tty->ReadMessage();
      if (!m || !writer->writeText(*m)) break;
    }
    ctx1.cancel();
  });

  std::optional<std::string> panic;
  try {
    while (!ctx1.done()) {
      auto m = ws->read();
      if (!m) break;
      std::string data = std::move(m->data);
      if (!m->binary) {
        if (data.starts_with("{")) continue;
        if (data.size() >= 2 && data[0] == '6') {
          if (auto st = handleWSAPIRequest(*writer, paneID, std::string_view(data).substr(1)); !st) {
            logf("[termd] ws api error: {}", st.error().message);
          }
          continue;
        }
        auto kept = filterDAQuery(data);
        if (!kept) continue;
        data = std::move(*kept);
      }
      if (!tty->WriteMessage(data)) break;
    }
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }

  ctx2.cancel();
  termdActiveRemove(target);
  ctx1.cancel();
  tty->Close();
  ws->drop();
  if (panic) logf("[termd] PANIC in serveTTY {}: {}", target, *panic);
}

}  // namespace zanu
