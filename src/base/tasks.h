#pragma once
#include <functional>
#include <string>

namespace zanu {

// Starts a detached, named background thread and counts it as live while it runs.
// An exception escaping fn is logged with the task's name.
void spawnTask(const std::string& name, std::function<void()> fn);
// Live tasks, including the main thread and request threads that register themselves.
int liveTaskCount();

// Marks the current scope as a live task (used by the HTTP server for each connection).
class TaskScope {
 public:
  TaskScope();
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
};

}  // namespace zanu
