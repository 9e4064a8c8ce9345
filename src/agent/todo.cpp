#include "agent/todo.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <yaml-cpp/yaml.h>

#include "base/files.h"
#include "core/foreign_files.h"
#include "core/request_file.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/pane_ids.h"
#include "core/pane_row.h"
#include "core/tokens.h"
#include "net/frame.h"

namespace zanu {

namespace {

const std::vector<std::string> kValidTodoStatuses = {"todo", "test", "done", "dropped"};

int todoStatusRank(const std::string& s) {
  for (size_t i = 0; i < kValidTodoStatuses.size(); ++i) {
    if (kValidTodoStatuses[i] == s) return static_cast<int>(i);
  }
  return 4;
}

std::string todoShortID(std::string_view id) {
  std::string t = trimSpace(id);
  if (t.empty()) return "";
  return shortPaneID(normPaneID(t));
}

TimePoint todoTime(const std::string& text) {
  if (text.empty()) return TimePoint{};
  auto t = parseRFC3339(text);
  return t ? *t : TimePoint{};
}

// "YYYY-MM-DD HH:MM:SS" gets a "T" in place of the space, so such stamps read as RFC 3339.
std::string todoFixDateTime(std::string s) {
  auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  for (size_t i = 0; i + 19 <= s.size(); ++i) {
    bool match = digit(i) && digit(i + 1) && digit(i + 2) && digit(i + 3) && s[i + 4] == '-' && digit(i + 5) &&
                 digit(i + 6) && s[i + 7] == '-' && digit(i + 8) && digit(i + 9) && s[i + 10] == ' ' && digit(i + 11) &&
                 digit(i + 12) && s[i + 13] == ':' && digit(i + 14) && digit(i + 15) && s[i + 16] == ':' &&
                 digit(i + 17) && digit(i + 18);
    if (match) s[i + 10] = 'T';
  }
  return s;
}

// A valid identifier: a decimal integer above 0 within 64 bits (sign and leading zeros allowed).
std::optional<int64_t> todoIDValue(const std::string& id) {
  auto v = parseInt64(id);
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

std::string yamlScalar(const YAML::Node& n, const char* key) {
  YAML::Node v = n[key];
  if (!v || !v.IsScalar()) return "";
  return v.as<std::string>();
}

// The caller, checked against a token bound to a pane; false after answering.
bool todoCaller(ResponseWriter& w, const Request& r, std::string& caller) {
  caller = requesterPaneID(r);
  if (caller.empty()) {
    httpErr(w, 400, "X-Agent-Show-Id header required");
    return false;
  }
  // A pane's own token acts as that pane only: a header cannot borrow the master's rights.
  TokenPerms tp = getTokenPerms(requestToken(r));
  if (tp.paneID && !isBlank(*tp.paneID) && todoShortID(*tp.paneID) != caller) {
    httpErr(w, 403, "X-Agent-Show-Id does not match token");
    return false;
  }
  return true;
}

bool requireMasterWorkspaceForTodo(ResponseWriter& w, std::string& workspace) {
  workspace = paneWorkspace(kPrimaryPane);
  if (workspace.empty()) {
    httpErr(w, 500, "master workspace (w-1001) not configured");
    return false;
  }
  return true;
}

bool todoVisible(const Todo& t, const std::string& caller, const std::string& paneFilter, bool all) {
  if (!isMasterPaneID(caller)) return t.PaneID == caller;
  if (!paneFilter.empty() && !all) return t.PaneID == paneFilter;
  return true;
}

}  // namespace

Json Todo::toJson() const {
  Json j = Json::object();
  j["id"] = ID;
  j["title"] = Title;
  j["status"] = Status;
  if (!PaneID.empty()) j["pane_id"] = PaneID;
  if (!CreatorID.empty()) j["creator_id"] = CreatorID;
  j["created_at"] = CreatedAt.empty() ? "0001-01-01T00:00:00Z" : CreatedAt;
  j["updated_at"] = UpdatedAt.empty() ? "0001-01-01T00:00:00Z" : UpdatedAt;
  return j;
}

std::mutex& todoFileMu() {
  static std::mutex mu;
  return mu;
}

bool isMasterPaneID(std::string_view pane) { return todoShortID(pane) == kPrimaryPane; }

std::string requesterPaneID(const Request& r) {
  for (const char* name : {"X-Agent-Show-Id", "X_AGENT_SHOW_ID"}) {
    for (const auto& [k, values] : r.header.all()) {
      if (!equalFoldASCII(k, name)) continue;
      for (const auto& v : values) {
        if (!isBlank(v)) return todoShortID(v);
      }
    }
  }
  return "";
}

std::string todoFilePath(std::string_view workspace) { return pathJoin({workspace, ".zanu", "todos.yaml"}); }

// The list in the workspace's ".zanu": the agent writes there, so nothing on the way is followed.
static ForeignPath todoPlace(std::string_view workspace) { return ForeignPath{pathClean(workspace), ".zanu/todos.yaml"}; }

std::string todoNow() { return formatRFC3339(fromUnixNanos(unixSeconds(nowTime()) * 1000000000)); }

bool migrateTodoIDs(std::vector<Todo>& todos) {
  int64_t max = 0;
  std::vector<size_t> invalid;
  for (size_t i = 0; i < todos.size(); ++i) {
    if (auto v = todoIDValue(todos[i].ID)) {
      max = std::max(max, *v);
    } else {
      invalid.push_back(i);
    }
  }
  if (invalid.empty()) return false;
  std::stable_sort(invalid.begin(), invalid.end(),
                   [&](size_t a, size_t b) { return todoTime(todos[a].CreatedAt) < todoTime(todos[b].CreatedAt); });
  for (size_t i : invalid) todos[i].ID = std::to_string(++max);
  return true;
}

std::string nextTodoID(const std::vector<Todo>& todos) {
  int64_t max = 0;
  for (const auto& t : todos) {
    if (auto v = parseInt64(t.ID)) max = std::max(max, *v);
  }
  return std::to_string(max + 1);
}

Result<size_t> resolveTodoID(const std::vector<Todo>& todos, std::string_view ref) {
  std::string r = trimSpace(ref);
  if (r.empty()) return fail("id required", ErrorKind::NotFound);
  std::optional<size_t> exact;
  for (size_t i = 0; i < todos.size(); ++i) {
    if (todos[i].ID == r) exact = i;
  }
  if (exact) return *exact;
  std::vector<size_t> prefixed;
  for (size_t i = 0; i < todos.size(); ++i) {
    if (todos[i].ID.starts_with(r)) prefixed.push_back(i);
  }
  if (prefixed.size() == 1) return prefixed[0];
  if (prefixed.size() > 1) {
    return fail("ambiguous id " + quoteQ(r) + " matches " + std::to_string(prefixed.size()) + " todos", ErrorKind::NotFound);
  }
  return fail("todo not found: " + r, ErrorKind::NotFound);
}

void sortTodos(std::vector<Todo>& todos) {
  std::stable_sort(todos.begin(), todos.end(), [](const Todo& a, const Todo& b) {
    int ra = todoStatusRank(a.Status), rb = todoStatusRank(b.Status);
    if (ra != rb) return ra < rb;
    return todoTime(a.UpdatedAt) > todoTime(b.UpdatedAt);
  });
}

Result<std::vector<Todo>> loadTodos(std::string_view workspace) {
  const std::string path = todoFilePath(workspace);
  auto read = readForeignFile(todoPlace(workspace), kRequestFileMaxBytes);
  if (!read) {
    if (read.error().kind == FileRefusal::Kind::Missing) return std::vector<Todo>{};
    return fail("open " + path + ": " + read.error().refusalText());
  }
  auto text = std::optional<std::string>(std::move(*read));
  if (isBlank(*text)) return std::vector<Todo>{};
  std::vector<Todo> todos;
  try {
    YAML::Node root = YAML::Load(*text);
    YAML::Node list = root.IsMap() ? root["todos"] : YAML::Node();
    if (list && list.IsSequence()) {
      for (const auto& item : list) {
        if (!item.IsMap()) continue;
        Todo t;
        t.ID = yamlScalar(item, "id");
        t.Title = yamlScalar(item, "title");
        t.Status = yamlScalar(item, "status");
        t.PaneID = yamlScalar(item, "pane_id");
        t.CreatorID = yamlScalar(item, "creator_id");
        // Only the time stamps: a title that mentions a date-time stays as written.
        t.CreatedAt = todoFixDateTime(yamlScalar(item, "created_at"));
        t.UpdatedAt = todoFixDateTime(yamlScalar(item, "updated_at"));
        todos.push_back(std::move(t));
      }
    }
  } catch (const std::exception& e) {
    return fail("parse " + path + ": " + e.what());
  }
  if (todos.empty()) return todos;
  bool changed = migrateTodoIDs(todos);
  for (auto& t : todos) {
    if (t.Status == "doing") {
      t.Status = "todo";
      changed = true;
    }
  }
  if (changed) (void)saveTodos(workspace, todos);
  return todos;
}

Status saveTodos(std::string_view workspace, const std::vector<Todo>& todos) {
  YAML::Emitter out;
  out.SetIndent(2);
  out << YAML::BeginMap << YAML::Key << "todos" << YAML::Value;
  if (todos.empty()) {
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
  } else {
    out << YAML::BeginSeq;
    for (const auto& t : todos) {
      out << YAML::BeginMap;
      out << YAML::Key << "id" << YAML::Value << YAML::DoubleQuoted << t.ID;
      out << YAML::Key << "title" << YAML::Value << t.Title;
      out << YAML::Key << "status" << YAML::Value << t.Status;
      if (!t.PaneID.empty()) out << YAML::Key << "pane_id" << YAML::Value << t.PaneID;
      if (!t.CreatorID.empty()) out << YAML::Key << "creator_id" << YAML::Value << t.CreatorID;
      out << YAML::Key << "created_at" << YAML::Value << (t.CreatedAt.empty() ? "0001-01-01T00:00:00Z" : t.CreatedAt);
      out << YAML::Key << "updated_at" << YAML::Value << (t.UpdatedAt.empty() ? "0001-01-01T00:00:00Z" : t.UpdatedAt);
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  out << YAML::EndMap;
  if (!out.good()) return fail(std::string("yaml: ") + out.GetLastError());
  return writeForeignFile(todoPlace(workspace), std::string(out.c_str()) + "\n");
}

void handleTodoList(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return httpErr(w, 405, "method not allowed");
  std::string caller;
  if (!todoCaller(w, r, caller)) return;
  std::string status = toLowerASCII(trimSpace(r.query("status")));
  std::string q = toLowerASCII(trimSpace(r.query("q")));
  std::string paneFilter = todoShortID(r.query("pane_id"));
  bool all = toLowerASCII(trimSpace(r.query("all_agents"))) == "true";
  std::lock_guard lock(todoFileMu());
  std::string ws;
  if (!requireMasterWorkspaceForTodo(w, ws)) return;
  auto todos = loadTodos(ws);
  if (!todos) return httpErr(w, 500, todos.error().message);
  std::vector<Todo> kept;
  for (const auto& t : *todos) {
    if (!todoVisible(t, caller, paneFilter, all)) continue;
    if (!status.empty() && status != "all" && t.Status != status) continue;
    if (!q.empty() && toLowerASCII(t.Title).find(q) == std::string::npos) continue;
    kept.push_back(t);
  }
  sortTodos(kept);
  Json list = Json::array();
  for (const auto& t : kept) list.push_back(t.toJson());
  J(w, Json{{"todos", std::move(list)}});
}

void handleTodoCounts(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return httpErr(w, 405, "method not allowed");
  std::string caller;
  if (!todoCaller(w, r, caller)) return;
  std::string paneFilter = todoShortID(r.query("pane_id"));
  std::lock_guard lock(todoFileMu());
  std::string ws;
  if (!requireMasterWorkspaceForTodo(w, ws)) return;
  auto todos = loadTodos(ws);
  if (!todos) return httpErr(w, 500, todos.error().message);
  Json counts = {{"all", 0}, {"todo", 0}, {"test", 0}, {"done", 0}, {"dropped", 0}};
  for (const auto& t : *todos) {
    if (!todoVisible(t, caller, paneFilter, false)) continue;
    counts["all"] = counts["all"].get<int64_t>() + 1;
    if (todoStatusRank(t.Status) < 4) counts[t.Status] = counts[t.Status].get<int64_t>() + 1;
  }
  J(w, counts);
}

void handleTodoAdd(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return httpErr(w, 405, "method not allowed");
  auto body = parseJSON(r.body);
  if (!body || !body->is_object()) return httpErr(w, 400, "invalid json");
  for (const char* k : {"pane_id", "title", "creator_id"}) {
    const Json* v = getMember(*body, k);
    if (v != nullptr && !v->is_string() && !v->is_null()) return httpErr(w, 400, "invalid json");
  }
  std::string title = trimSpace(getString(*body, "title"));
  if (title.empty()) return httpErr(w, 400, "title required");
  std::string caller;
  if (!todoCaller(w, r, caller)) return;
  std::string assignee = todoShortID(getString(*body, "pane_id"));
  if (!assignee.empty() && assignee != caller) {
    if (!isMasterPaneID(caller)) return httpErr(w, 403, "only master pane can create todos for other workers");
  } else {
    assignee = caller;
  }
  std::lock_guard lock(todoFileMu());
  std::string ws;
  if (!requireMasterWorkspaceForTodo(w, ws)) return;
  auto todos = loadTodos(ws);
  if (!todos) return httpErr(w, 500, todos.error().message);
  Todo t;
  t.ID = nextTodoID(*todos);
  t.Title = title;
  t.Status = "todo";
  t.PaneID = assignee;
  t.CreatorID = trimSpace(getString(*body, "creator_id"));
  t.CreatedAt = t.UpdatedAt = todoNow();
  todos->push_back(t);
  if (auto st = saveTodos(ws, *todos); !st) return httpErr(w, 500, st.error().message);
  J(w, Json{{"todo", t.toJson()}});
}

namespace {

void handleTodoPatch(ResponseWriter& w, Request& r, const std::string& ref) {
  auto body = parseJSON(r.body);
  if (!body || !body->is_object()) return httpErr(w, 400, "invalid json");
  std::optional<std::string> status, title, assignee;
  for (const char* k : {"status", "title", "assignee"}) {
    const Json* v = getMember(*body, k);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return httpErr(w, 400, "invalid json");
    std::string s = v->get<std::string>();
    if (std::string_view(k) == "status") status = s;
    if (std::string_view(k) == "title") title = s;
    if (std::string_view(k) == "assignee") assignee = s;
  }
  if (!status && !title && !assignee) return httpErr(w, 400, "no fields to update");
  if (assignee) {
    assignee = todoShortID(*assignee);
    if (assignee->empty()) return httpErr(w, 400, "assignee cannot be empty");
  }
  if (status) {
    status = toLowerASCII(trimSpace(*status));
    if (todoStatusRank(*status) == 4) return httpErr(w, 400, "invalid status: " + *status);
  }
  if (title) {
    title = trimSpace(*title);
    if (title->empty()) return httpErr(w, 400, "title cannot be empty");
  }
  std::string caller;
  if (!todoCaller(w, r, caller)) return;
  std::lock_guard lock(todoFileMu());
  std::string ws;
  if (!requireMasterWorkspaceForTodo(w, ws)) return;
  auto todos = loadTodos(ws);
  if (!todos) return httpErr(w, 500, todos.error().message);
  auto idx = resolveTodoID(*todos, ref);
  if (!idx) return httpErr(w, 404, idx.error().message);
  Todo& t = (*todos)[*idx];
  bool master = isMasterPaneID(caller);
  if (!master && t.PaneID != caller) return httpErr(w, 403, "todo belongs to another worker");
  if (assignee) {
    if (!master) return httpErr(w, 403, "only master pane can reassign todos");
    t.PaneID = *assignee;
  }
  if (status) t.Status = *status;
  if (title) t.Title = *title;
  t.UpdatedAt = todoNow();
  if (auto st = saveTodos(ws, *todos); !st) return httpErr(w, 500, st.error().message);
  J(w, Json{{"todo", t.toJson()}});
}

void handleTodoDelete(ResponseWriter& w, Request& r, const std::string& ref) {
  std::string caller;
  if (!todoCaller(w, r, caller)) return;
  std::lock_guard lock(todoFileMu());
  std::string ws;
  if (!requireMasterWorkspaceForTodo(w, ws)) return;
  auto todos = loadTodos(ws);
  if (!todos) return httpErr(w, 500, todos.error().message);
  auto idx = resolveTodoID(*todos, ref);
  if (!idx) return httpErr(w, 404, idx.error().message);
  if (!isMasterPaneID(caller) && (*todos)[*idx].PaneID != caller) return httpErr(w, 403, "todo belongs to another worker");
  std::string id = (*todos)[*idx].ID;
  todos->erase(todos->begin() + static_cast<std::ptrdiff_t>(*idx));
  if (auto st = saveTodos(ws, *todos); !st) return httpErr(w, 500, st.error().message);
  J(w, Json{{"id", id}, {"ok", true}});
}

}  // namespace

void handleTodoByID(ResponseWriter& w, Request& r) {
  std::string ref = r.path;
  constexpr std::string_view prefix = "/api/todo/";
  if (ref.starts_with(prefix)) ref = ref.substr(prefix.size());
  if (ref.empty() || ref.find('/') != std::string::npos) return httpErr(w, 400, "invalid todo id");
  if (r.method == "PATCH") return handleTodoPatch(w, r, ref);
  if (r.method == "DELETE") return handleTodoDelete(w, r, ref);
  httpErr(w, 405, "method not allowed");
}

}  // namespace zanu
