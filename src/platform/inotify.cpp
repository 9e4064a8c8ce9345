#include "platform/inotify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/tasks.h"

namespace zanu::platform {

namespace {
constexpr const char* kNotifierClosed = "notifier closed";

std::string joinWatchPath(const std::string& dir, const std::string& name) {
  if (name.empty()) return dir;
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}
}  // namespace

struct Inotify::State {
  UniqueFd ifd;
  UniqueFd wake;  // an eventfd that close() signals, so a blocked wait returns
  std::atomic<bool> isClosed{false};
  mutable std::mutex mu;
  std::map<int, std::string> pathByWd;
  std::map<std::string, int> wdByPath;

  void forget(int wd) {
    auto it = pathByWd.find(wd);
    if (it == pathByWd.end()) return;
    auto p = wdByPath.find(it->second);
    if (p != wdByPath.end() && p->second == wd) wdByPath.erase(p);
    pathByWd.erase(it);
  }
};

Result<std::unique_ptr<Inotify>> Inotify::create() {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail(errnoText(errno));
  UniqueFd ifd(fd);
  int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) return fail(errnoText(errno));
  std::unique_ptr<Inotify> n(new Inotify());
  n->s_ = std::make_shared<State>();
  n->s_->ifd = std::move(ifd);
  n->s_->wake = UniqueFd(efd);
  return n;
}

Inotify::~Inotify() {
  if (s_) close();
}

Result<int> Inotify::add(const std::string& path, uint32_t mask) {
  if (s_->isClosed) return fail(kNotifierClosed);
  if (path.find('\0') != std::string::npos) return fail("invalid argument", ErrorKind::BadRequest);
  std::lock_guard lock(s_->mu);
  int wd = inotify_add_watch(s_->ifd.get(), path.c_str(), mask);
  if (wd < 0) {
    int err = errno;
    return fail(errnoText(err), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Internal);
  }
  // Another path may have led to this inode before (a link), or this path to an older inode.
  auto old = s_->wdByPath.find(path);
  if (old != s_->wdByPath.end() && old->second != wd) s_->pathByWd.erase(old->second);
  s_->pathByWd[wd] = path;
  s_->wdByPath[path] = wd;
  return wd;
}

Status Inotify::remove(const std::string& path) {
  std::lock_guard lock(s_->mu);
  auto it = s_->wdByPath.find(path);
  if (it == s_->wdByPath.end()) return fail("can't remove non-existent watch: " + path, ErrorKind::NotFound);
  int wd = it->second;
  s_->forget(wd);
  if (inotify_rm_watch(s_->ifd.get(), wd) < 0) return fail(errnoText(errno));
  return {};
}

size_t Inotify::watchCount() const {
  std::lock_guard lock(s_->mu);
  return s_->pathByWd.size();
}

Result<std::vector<FileEvent>> Inotify::wait(std::chrono::milliseconds timeout) {
  auto s = s_;  // a waiter keeps the descriptors alive even if the owner goes meanwhile
  if (s->isClosed) return fail(kNotifierClosed);
  pollfd fds[2] = {{s->ifd.get(), POLLIN, 0}, {s->wake.get(), POLLIN, 0}};
  int ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<long long>(timeout.count(), 1 << 30));
  int r = ::poll(fds, 2, ms);
  if (s->isClosed) return fail(kNotifierClosed);
  if (r < 0) {
    if (errno == EINTR) return std::vector<FileEvent>{};
    return fail(errnoText(errno));
  }
  if (r == 0 || !(fds[0].revents & POLLIN)) return std::vector<FileEvent>{};

  alignas(inotify_event) char buf[64 * 1024];
  ssize_t n = ::read(s->ifd.get(), buf, sizeof buf);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return std::vector<FileEvent>{};
    return fail(errnoText(errno));
  }
  std::vector<FileEvent> out;
  std::lock_guard lock(s->mu);
  for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
    auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    FileEvent fe;
    fe.wd = ev->wd;
    fe.mask = ev->mask;
    fe.cookie = ev->cookie;
    if (ev->len > 0) fe.name.assign(ev->name, strnlen(ev->name, ev->len));
    if (ev->mask & IN_Q_OVERFLOW) {
      out.push_back(std::move(fe));
      continue;
    }
    auto it = s->pathByWd.find(ev->wd);
    if (it == s->pathByWd.end()) continue;  // a watch removed while its events were queued
    fe.path = joinWatchPath(it->second, fe.name);
    if (ev->mask & IN_IGNORED) s->forget(ev->wd);
    out.push_back(std::move(fe));
  }
  return out;
}

void Inotify::close() {
  if (s_->isClosed.exchange(true)) return;
  {
    std::lock_guard lock(s_->mu);
    for (auto& [wd, path] : s_->pathByWd) inotify_rm_watch(s_->ifd.get(), wd);
    s_->pathByWd.clear();
    s_->wdByPath.clear();
  }
  uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(s_->wake.get(), &one, sizeof one);
}

bool Inotify::closed() const { return s_->isClosed; }

// ---------------------------------------------------------------------------------------------

struct InotifyWatcher::State {
  std::unique_ptr<Inotify> notifier;
  EventFn onEvent;
  ErrorFn onError;
  BatchEndFn onBatchEnd;
  std::mutex callbackMu;  // held while a callback runs, so close() can wait one out
  std::atomic<bool> stopped{false};
  std::atomic<std::thread::id> taskThread{};

  void serve() {
    taskThread = std::this_thread::get_id();
    while (!stopped) {
      auto batch = notifier->wait(std::chrono::milliseconds(-1));
      if (!batch) {
        if (notifier->closed()) break;
        {
          std::lock_guard lock(callbackMu);
          if (stopped) break;
          if (onError) onError(batch.error());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a persistent fault must not spin
        continue;
      }
      for (auto& ev : *batch) {
        std::lock_guard lock(callbackMu);
        if (stopped) break;
        onEvent(ev);
      }
      if (onBatchEnd && !batch->empty()) {
        std::lock_guard lock(callbackMu);
        if (!stopped) onBatchEnd();
      }
    }
  }
};

Result<std::unique_ptr<InotifyWatcher>> InotifyWatcher::start(std::string taskName, EventFn onEvent,
                                                              ErrorFn onError, BatchEndFn onBatchEnd) {
  auto n = Inotify::create();
  if (!n) return std::unexpected(n.error());
  std::unique_ptr<InotifyWatcher> w(new InotifyWatcher());
  w->s_ = std::make_shared<State>();
  w->s_->notifier = std::move(*n);
  w->s_->onEvent = std::move(onEvent);
  w->s_->onError = std::move(onError);
  w->s_->onBatchEnd = std::move(onBatchEnd);
  spawnTask(std::move(taskName), [s = w->s_] { s->serve(); });
  return w;
}

InotifyWatcher::~InotifyWatcher() {
  if (s_) close();
}

Result<int> InotifyWatcher::add(const std::string& path, uint32_t mask) { return s_->notifier->add(path, mask); }

Status InotifyWatcher::remove(const std::string& path) { return s_->notifier->remove(path); }

void InotifyWatcher::close() {
  if (std::this_thread::get_id() == s_->taskThread.load()) {
    s_->stopped = true;
  } else {
    std::lock_guard lock(s_->callbackMu);
    s_->stopped = true;
  }
  s_->notifier->close();
}

// ---------------------------------------------------------------------------------------------

struct OneShotTimer::State {
  std::string taskName;
  std::chrono::milliseconds delay;
  std::function<void()> fn;
  std::mutex callbackMu;  // taken before mu; held while fn runs
  mutable std::mutex mu;
  std::condition_variable cv;
  std::optional<std::chrono::steady_clock::time_point> due;
  bool quit = false;
  bool taskStarted = false;
  std::atomic<std::thread::id> taskThread{};

  void serve() {
    taskThread = std::this_thread::get_id();
    std::unique_lock lock(mu);
    while (!quit) {
      if (!due) {
        cv.wait(lock);
        continue;
      }
      if (cv.wait_until(lock, *due) != std::cv_status::timeout && std::chrono::steady_clock::now() < *due) continue;
      lock.unlock();
      std::lock_guard cb(callbackMu);
      lock.lock();
      // stop() or a new arm() may have come in while the lock was open.
      if (quit || !due || std::chrono::steady_clock::now() < *due) continue;
      due.reset();
      lock.unlock();
      fn();
      lock.lock();
    }
  }
};

OneShotTimer::OneShotTimer(std::string taskName, std::chrono::milliseconds delay, std::function<void()> fn)
    : s_(std::make_shared<State>()) {
  s_->taskName = std::move(taskName);
  s_->delay = delay;
  s_->fn = std::move(fn);
}

OneShotTimer::~OneShotTimer() {
  auto finish = [&] {
    std::lock_guard lock(s_->mu);
    s_->quit = true;
    s_->due.reset();
    s_->cv.notify_all();
  };
  if (std::this_thread::get_id() == s_->taskThread.load()) {
    finish();
  } else {
    std::lock_guard cb(s_->callbackMu);
    finish();
  }
}

void OneShotTimer::arm() {
  std::lock_guard lock(s_->mu);
  if (s_->quit) return;
  s_->due = std::chrono::steady_clock::now() + s_->delay;
  if (!s_->taskStarted) {
    s_->taskStarted = true;
    spawnTask(s_->taskName, [s = s_] { s->serve(); });
  }
  s_->cv.notify_all();
}

bool OneShotTimer::stop() {
  auto cancel = [&] {
    std::lock_guard lock(s_->mu);
    bool was = s_->due.has_value();
    s_->due.reset();
    s_->cv.notify_all();
    return was;
  };
  if (std::this_thread::get_id() == s_->taskThread.load()) return cancel();
  std::lock_guard cb(s_->callbackMu);
  return cancel();
}

bool OneShotTimer::pending() const {
  std::lock_guard lock(s_->mu);
  return s_->due.has_value();
}

void runAfter(std::string taskName, std::chrono::milliseconds delay, std::function<void()> fn) {
  spawnTask(std::move(taskName), [delay, fn = std::move(fn)] {
    std::this_thread::sleep_for(delay);
    fn();
  });
}

}  // namespace zanu::platform
