#include "workspace/fs_watch.h"

#include <sys/inotify.h>

#include <condition_variable>
#include <deque>
#include <limits.h>
#include <mutex>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "net/frame.h"
#include "net/websocket.h"
#include "core/secret_paths.h"
#include "core/tokens.h"
#include "platform/inotify.h"
#include "workspace/fs_paths.h"

namespace zanu {

namespace {

std::mutex g_timingsMu;
FsWatchTimings g_timings;

FsWatchTimings watchTimings() {
  std::lock_guard lock(g_timingsMu);
  return g_timings;
}

constexpr uint32_t kWatchMask =
    IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVE_SELF | IN_MODIFY | IN_CLOSE_WRITE;

const char* changeType(uint32_t mask) {
  if (mask & (IN_CREATE | IN_MOVED_TO)) return "created";
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return "deleted";
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) return "renamed";
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) return "modified";
  return nullptr;
}

// The channel's shared state. Changes go out on the notifier's own task: each kernel read is
// sorted into the queue (repeats of one change coalesce, past the bound changes drop) and the
// queue is then written to the socket before the next read, with no task in between. While a
// slow client holds a write, further changes wait in the kernel's queue, which is bounded.
struct WatchChannel {
  std::unique_ptr<WebSocket> ws;
  std::string workspace, workspaceReal;
  // Set for a token without the master's rights: changes of secrets are not reported.
  std::optional<SecretPaths> secrets;
  FsWatchTimings timings;
  std::mutex writeMu;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, std::string>> queue;  // path, type
  std::set<std::pair<std::string, std::string>> queued;   // the same, for coalescing
  bool done = false;
  bool writeFailed = false;  // the connection is gone: later changes are not sent
  int tasks = 0;  // ping loop still running
  std::chrono::steady_clock::time_point lastDropLog{};

  void taskEnded() {
    {
      std::lock_guard lock(mu);
      tasks--;
    }
    cv.notify_all();
  }
  // The handler returns only once its tasks are gone: nothing touches the socket after.
  void waitTasks() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return tasks == 0; });
  }

  Status writeJSON(const Json& v) {
    std::lock_guard lock(writeMu);
    ws->setWriteDeadline(std::chrono::steady_clock::now() + timings.writeWait);
    return ws->write(toJSON(v));
  }

  // Called with mu held.
  void noteDrop() {
    auto now = std::chrono::steady_clock::now();
    if (now - lastDropLog >= std::chrono::minutes(1)) {
      lastDropLog = now;
      logf("[fs/watch] client too slow: change events dropped");
    }
  }

  void push(std::string path, std::string type) {
    std::lock_guard lock(mu);
    if (done) return;
    auto key = std::make_pair(path, type);
    if (queued.contains(key)) return;  // the same change is already waiting
    if (queue.size() >= kFsWatchQueueBound) return noteDrop();
    queued.insert(key);
    queue.push_back(std::move(key));
  }

  void finish() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }

  std::string relOf(const std::string& p) const {
    for (const std::string* base : {&workspace, &workspaceReal}) {
      if (base->empty()) continue;
      std::string rel = workspaceRel(*base, p);
      if (!rel.empty() && rel != ".." && !rel.starts_with("../")) return rel;
    }
    return "";
  }

  void dispatch(const platform::FileEvent& ev) {
    if (ev.has(IN_Q_OVERFLOW)) {  // the kernel's queue ran full while a write waited
      std::lock_guard lock(mu);
      return noteDrop();
    }
    std::string rel = relOf(ev.path);
    if (rel.empty()) return;
    if (secrets && (secrets->covers(ev.path) || secrets->covers(resolveExisting(ev.path)))) return;
    std::string last = pathBase(rel);
    if (last.find(".zanu-tmp-") != std::string::npos || last.ends_with(".zanu-tmp")) return;
    const char* type = changeType(ev.mask);
    if (!type) return;
    push(rel, type);
  }

  // On the notifier's task, after each kernel read: sends what the read queued, in order.
  void flush() {
    for (;;) {
      std::pair<std::string, std::string> item;
      {
        std::lock_guard lock(mu);
        if (done || queue.empty()) return;
        item = std::move(queue.front());
        queue.pop_front();
        queued.erase(item);
        if (writeFailed) continue;
      }
      if (auto st = writeJSON(Json{{"path", item.first}, {"type", item.second}}); !st) {
        logf("[fs/watch] write err: {}", st.error().message);
        std::lock_guard lock(mu);
        writeFailed = true;
      }
    }
  }

  void pingLoop() {
    for (;;) {
      {
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, timings.pingEvery, [this] { return done; })) return;
      }
      std::lock_guard lock(writeMu);
      ws->setPingDeadline(std::chrono::steady_clock::now() + timings.writeWait);
      if (!ws->ping()) return;
    }
  }
};

}  // namespace

void setFsWatchTimingsForTesting(const FsWatchTimings& t) {
  std::lock_guard lock(g_timingsMu);
  g_timings = t;
}

void handleFsWatch(ResponseWriter& w, Request& r) {
  auto workspace = fsWorkspace(r);
  if (!workspace) return fsErr(w, workspace.error());
  // The server's one upgrade and origin rule, as on the event hub's channel: a page of another
  // site is refused even when it holds a token.
  auto ws = upgradeWebSocket(w, r);
  if (!ws) return;
  auto ch = std::make_shared<WatchChannel>();
  ch->ws = std::move(*ws);
  ch->workspace = *workspace;
  char real[PATH_MAX];
  if (::realpath(workspace->c_str(), real)) ch->workspaceReal = real;
  ch->timings = watchTimings();
  if (!callerHasFullAccess(r)) ch->secrets = SecretPaths::current();

  std::weak_ptr<WatchChannel> weak = ch;
  auto watcher = platform::InotifyWatcher::start(
      "fs-watch",
      [weak](const platform::FileEvent& ev) {
        if (auto c = weak.lock()) c->dispatch(ev);
      },
      [weak](const Error& e) {
        if (auto c = weak.lock()) c->writeJSON(Json{{"type", "error"}, {"error", "watcher_error:" + e.message}});
      },
      [weak] {
        if (auto c = weak.lock()) c->flush();
      });
  if (!watcher) {
    ch->writeJSON(Json{{"type", "error"}, {"error", watcher.error().message}});
    ch->ws->close();
    return;
  }
  ch->ws->setReadLimit(8192);
  ch->ws->setReadDeadline(std::chrono::steady_clock::now() + ch->timings.readWait);
  WebSocket* sock = ch->ws.get();
  auto readWait = ch->timings.readWait;
  sock->setPongHandler([sock, readWait](std::string_view) {
    sock->setReadDeadline(std::chrono::steady_clock::now() + readWait);
  });
  ch->tasks = 1;
  spawnTask("fs-watch-ping", [ch] {
    ch->pingLoop();
    ch->taskEnded();
  });

  std::set<std::string> subscribed;
  for (;;) {
    auto msg = sock->read();
    if (!msg) break;
    auto v = parseJSON(msg->data);
    if (!v || !v->is_object()) break;
    const Json& t = (*v)["type"];
    const Json& p = v->contains("path") ? (*v)["path"] : Json(nullptr);
    if ((!t.is_null() && !t.is_string()) || (!p.is_null() && !p.is_string())) break;
    std::string type = t.is_string() ? t.get<std::string>() : "";
    std::string path = p.is_string() ? p.get<std::string>() : "";
    if (type == "ping") {
      ch->writeJSON(Json{{"type", "pong"}});
    } else if (type == "subscribe" || type == "unsubscribe") {
      auto resolved = fsResolveFor(r, *workspace, path);
      std::string key = replaceAll(path, "\\", "/");
      if (type == "subscribe") {
        if (!resolved) {
          ch->writeJSON(Json{{"type", "error"}, {"error", "subscribe_invalid_path:" + fsDetail(resolved.error())}});
          continue;
        }
        if (ch->secrets && (ch->secrets->covers(*resolved) || ch->secrets->covers(resolveExisting(*resolved)))) {
          ch->writeJSON(Json{{"type", "error"}, {"error", "subscribe_invalid_path:permission_denied"}});
          continue;
        }
        if (subscribed.contains(key)) continue;
        if (auto added = (*watcher)->add(*resolved, kWatchMask); !added) {
          ch->writeJSON(Json{{"type", "error"}, {"error", "watch_add_failed:" + added.error().message}});
          continue;
        }
        subscribed.insert(key);
      } else if (resolved && subscribed.contains(key)) {
        (void)(*watcher)->remove(*resolved);
        subscribed.erase(key);
      }
    }
  }
  ch->finish();
  // Cut first: a write the notifier has pending for a slow client fails at once, so closing
  // the notifier (which waits for its callback) does not wait out the write deadline.
  sock->drop();
  (*watcher)->close();
  sock->setPongHandler({});
  ch->waitTasks();
}

}  // namespace zanu
