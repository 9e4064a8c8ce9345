#pragma once
// The workstation's shared to-do list: one YAML file in the master pane's workspace, changed
// through the "/api/todo/" routes and the built-in agent's to-do tools.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "net/http.h"

namespace zanu {

struct Todo {
  std::string ID, Title, Status, PaneID, CreatorID;
  std::string CreatedAt, UpdatedAt;  // RFC 3339 text as read or set; "" reads as the zero time
  Json toJson() const;
};

// Held from a load to its save by every route and tool that changes the file.
std::mutex& todoFileMu();

bool isMasterPaneID(std::string_view pane);
// The caller named by "X-Agent-Show-Id" (short form); "" when absent.
std::string requesterPaneID(const Request& r);
std::string todoFilePath(std::string_view workspace);
Result<std::vector<Todo>> loadTodos(std::string_view workspace);
Status saveTodos(std::string_view workspace, const std::vector<Todo>& todos);
std::string nextTodoID(const std::vector<Todo>& todos);
Result<size_t> resolveTodoID(const std::vector<Todo>& todos, std::string_view ref);
void sortTodos(std::vector<Todo>& todos);
bool migrateTodoIDs(std::vector<Todo>& todos);
// Now in UTC, whole seconds, with "Z".
std::string todoNow();

void handleTodoList(ResponseWriter& w, Request& r);
void handleTodoCounts(ResponseWriter& w, Request& r);
void handleTodoAdd(ResponseWriter& w, Request& r);
void handleTodoByID(ResponseWriter& w, Request& r);

}  // namespace zanu
