#include "panes/pane_lock.h"

#include <map>
#include <string>

#include "base/strings.h"
#include "core/pane_ids.h"
#include "net/frame.h"

namespace zanu {

namespace {

struct PaneLocks {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<std::recursive_mutex>, std::less<>> byPane;
};

PaneLocks& paneLocks() {
  static PaneLocks locks;
  return locks;
}

std::shared_ptr<std::recursive_mutex> lockFor(std::string_view pane) {
  std::string key = normPaneID(trimSpace(pane));
  PaneLocks& locks = paneLocks();
  std::lock_guard<std::mutex> g(locks.mu);
  auto& slot = locks.byPane[key];
  if (!slot) slot = std::make_shared<std::recursive_mutex>();
  return slot;
}

}  // namespace

PaneLifecycleLock::PaneLifecycleLock(std::string_view pane) : mu_(lockFor(pane)) { mu_->lock(); }

PaneLifecycleLock::~PaneLifecycleLock() { mu_->unlock(); }

}  // namespace zanu
