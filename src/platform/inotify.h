#pragma once
// A thin layer over Linux inotify: a notifier that watches paths with the kernel's IN_* masks,
// a watcher that serves one on a task of its own, and one-shot timers for debouncing.
#include <sys/inotify.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace zanu::platform {

struct FileEvent {
  // The watched path joined with the entry's name; the watched path itself for events on it
  // (IN_DELETE_SELF, IN_MOVE_SELF, IN_IGNORED); empty for IN_Q_OVERFLOW.
  std::string path;
  std::string name;   // the entry's name as the kernel gave it; empty for events on the watch itself
  uint32_t mask = 0;  // IN_* bits as reported
  uint32_t cookie = 0;  // pairs IN_MOVED_FROM with IN_MOVED_TO of one rename
  int wd = -1;
  bool has(uint32_t bits) const { return (mask & bits) != 0; }
};

// One inotify instance. add, remove and close may be called from any thread while another
// waits in wait().
class Inotify {
 public:
  // The error carries the kernel's text ("too many open files").
  static Result<std::unique_ptr<Inotify>> create();
  ~Inotify();
  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;

  // Watches path with mask; watching a path again replaces its mask. The error carries the
  // kernel's text ("no such file or directory").
  Result<int> add(const std::string& path, uint32_t mask);
  // Stops watching path; not found when it is not watched.
  Status remove(const std::string& path);
  size_t watchCount() const;

  // The next batch of events: waits up to timeout (negative: without limit). An empty batch
  // on time-out; the error "notifier closed" once close() was called, also for a waiter
  // blocked at that moment.
  Result<std::vector<FileEvent>> wait(std::chrono::milliseconds timeout);
  // Drops every watch and wakes waiters. Idempotent.
  void close();
  bool closed() const;

 private:
  struct State;
  Inotify() = default;
  std::shared_ptr<State> s_;
};

// A notifier served on a task of its own: each event goes to onEvent, each notifier error
// (after which it goes on) to onError, and after the events of one kernel read, onBatchEnd
// (so a caller can gather a read's events and act on them at once). Once close() returns on
// another thread, no callback runs any more; a callback may itself call close().
class InotifyWatcher {
 public:
  using EventFn = std::function<void(const FileEvent&)>;
  using ErrorFn = std::function<void(const Error&)>;
  using BatchEndFn = std::function<void()>;
  static Result<std::unique_ptr<InotifyWatcher>> start(std::string taskName, EventFn onEvent,
                                                       ErrorFn onError = {}, BatchEndFn onBatchEnd = {});
  ~InotifyWatcher();  // closes
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  Result<int> add(const std::string& path, uint32_t mask);
  Status remove(const std::string& path);
  void close();

 private:
  struct State;
  InotifyWatcher() = default;
  std::shared_ptr<State> s_;
};

// Runs fn once after delay unless stopped first; arm() on a pending timer starts the delay
// over, so a burst of arms gives one run, delay after the last. Once stop() or the destructor
// returns on another thread, fn is not running and will not run.
class OneShotTimer {
 public:
  OneShotTimer(std::string taskName, std::chrono::milliseconds delay, std::function<void()> fn);
  ~OneShotTimer();
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  void arm();
  // True when a pending run was cancelled.
  bool stop();
  bool pending() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Runs fn once, delay from now, on a task of its own; nothing cancels it.
void runAfter(std::string taskName, std::chrono::milliseconds delay, std::function<void()> fn);

}  // namespace zanu::platform
