#pragma once
// One lifecycle lock per pane: create, restart, delete and fork of the same pane run one at a
// time, so a restart racing a delete cannot leave a session without a row.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zanu {

class PaneLifecycleLock {
 public:
  // Any identifier form of the pane; "w-7" and "w-7:main.0" take the same lock.
  explicit PaneLifecycleLock(std::string_view pane);
  ~PaneLifecycleLock();
  PaneLifecycleLock(const PaneLifecycleLock&) = delete;
  PaneLifecycleLock& operator=(const PaneLifecycleLock&) = delete;

 private:
  // Re-entrant, so an operation that holds the lock may call another that takes it.
  std::string key_;
  std::shared_ptr<std::recursive_mutex> mu_;
};

// Panes whose lock is held or waited for now (the table keeps no other).
size_t paneLifecycleLocksKept();

}  // namespace zanu
