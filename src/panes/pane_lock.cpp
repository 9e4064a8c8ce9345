#include "panes/pane_lock.h"

#include <map>
#include <string>

#include "base/strings.h"
#include "core/pane_ids.h"
#include "net/frame.h"

namespace zanu {

namespace {

// A pane's lock is in the table only while someone holds or waits for it: the last one out
// takes it away, so the table follows the panes being worked on, not every pane ever made.
struct PaneLocks {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<std::recursive_mutex>, std::less<>> byPane;
};

PaneLocks& paneLocks() {
  static auto* locks = new PaneLocks;  // never destroyed: held from detached tasks
  return *locks;
}

}  // namespace

PaneLifecycleLock::PaneLifecycleLock(std::string_view pane) : key_(normPaneID(trimSpace(pane))) {
  PaneLocks& locks = paneLocks();
  {
    std::lock_guard<std::mutex> g(locks.mu);
    auto& slot = locks.byPane[key_];
    if (!slot) slot = std::make_shared<std::recursive_mutex>();
    mu_ = slot;
  }
  mu_->lock();
}

PaneLifecycleLock::~PaneLifecycleLock() {
  mu_->unlock();
  PaneLocks& locks = paneLocks();
  std::lock_guard<std::mutex> g(locks.mu);
  // Every holder takes and lets go of its share under the table's lock, so the count read here
  // is exact: the table and this holder alone means nobody else holds the lock or waits for it.
  std::shared_ptr<std::recursive_mutex> mine = std::move(mu_);
  auto it = locks.byPane.find(key_);
  if (it != locks.byPane.end() && it->second == mine && mine.use_count() == 2) locks.byPane.erase(it);
}

size_t paneLifecycleLocksKept() {
  PaneLocks& locks = paneLocks();
  std::lock_guard<std::mutex> g(locks.mu);
  return locks.byPane.size();
}

}  // namespace zanu
