#include "base/tasks.h"

#include <atomic>
#include <exception>
#include <pthread.h>
#include <thread>

#include "base/log.h"

namespace zanu {
namespace {

std::atomic<int>& liveCounter() {
  static std::atomic<int> live{1};  // the main thread
  return live;
}

}  // namespace

TaskScope::TaskScope() { liveCounter().fetch_add(1, std::memory_order_relaxed); }
// A task's end is released and the count read with acquire: whoever sees the count drop (a
// shutdown, a test) also sees everything the task did.
TaskScope::~TaskScope() { liveCounter().fetch_sub(1, std::memory_order_release); }

int liveTaskCount() { return liveCounter().load(std::memory_order_acquire); }

void spawnTask(const std::string& name, std::function<void()> fn) {
  // Counted before the thread starts, so the count never misses a task just spawned.
  liveCounter().fetch_add(1, std::memory_order_relaxed);
  try {
    std::thread([name, fn = std::move(fn)] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      try {
        fn();
      } catch (const std::exception& e) {
        logf("[task] {} failed: {}", name, e.what());
      } catch (...) {
        logf("[task] {} failed: unknown exception", name);
      }
      liveCounter().fetch_sub(1, std::memory_order_release);
    }).detach();
  } catch (...) {
    liveCounter().fetch_sub(1, std::memory_order_relaxed);
    throw;
  }
}

}  // namespace zanu
