#include "agent/zanu_tools.h"

#include <algorithm>
#include <cmath>

#include "agent/a2a_liaison.h"
#include "agent/lite_custom_tools.h"
#include "agent/pane_bindings.h"
#include "agent/todo.h"
#include "agent/zanu_session.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/agent_types.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "core/pane_row.h"
#include "launch/agent_start.h"
#include "panes/send_worker.h"
#include "platform/tmux.h"
#include "core/pane_targets.h"

namespace zanu {

namespace {

const std::vector<std::string> kToolTodoStatuses = {"todo", "test", "done", "dropped"};
constexpr size_t kShellOutputCap = 12000;

Json toolParam(const char* type, const char* desc = nullptr) {
  Json p = {{"type", type}};
  if (desc != nullptr) p["description"] = desc;
  return p;
}

Json toolDef(const char* name, const char* desc, Json props, std::vector<std::string> required) {
  Json schema = {{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) schema["required"] = required;
  return Json{{"name", name}, {"description", desc}, {"input_schema", std::move(schema)}};
}

// A text argument: absent or not a string counts as empty; trimmed.
std::string toolText(const Json& input, std::string_view key) {
  const Json* v = getMember(input, key);
  if (v == nullptr || !v->is_string()) return "";
  return trimSpace(v->get<std::string>());
}

// A number argument by its whole part; none unless it is a JSON number.
std::optional<int64_t> toolWhole(const Json& input, std::string_view key) {
  const Json* v = getMember(input, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return static_cast<int64_t>(std::trunc(std::clamp(d, -1e15, 1e15)));
}

std::string toolShortID(std::string_view id) {
  std::string t = trimSpace(id);
  if (t.empty()) return "";
  return shortPaneID(normPaneID(t));
}

std::string ownerOrDash(const std::string& owner) { return isBlank(owner) ? "-" : owner; }

std::string masterWorkspace() { return trimSpace(paneWorkspace(kPrimaryPane)); }

std::string runTodoAdd(std::string_view agent, const Json& in) {
  std::string title = toolText(in, "title");
  if (title.empty()) return "error: title required";
  std::string ws = masterWorkspace();
  if (ws.empty()) return "error: master workspace unavailable";
  std::lock_guard lock(todoFileMu());
  auto todos = loadTodos(ws);
  if (!todos) return "error: " + todos.error().message;
  std::string owner = toolShortID(toolText(in, "pane_id"));
  if (owner.empty()) owner = std::string(agent);
  Todo t;
  t.ID = nextTodoID(*todos);
  t.Title = title;
  t.Status = "todo";
  t.PaneID = owner;
  t.CreatorID = std::string(agent);
  t.CreatedAt = t.UpdatedAt = todoNow();
  todos->push_back(t);
  if (auto st = saveTodos(ws, *todos); !st) return "error: " + st.error().message;
  return "created todo #" + t.ID + ": " + t.Title + " (owner=" + ownerOrDash(owner) + ")";
}

std::string runTodoList(const Json& in) {
  std::string ws = masterWorkspace();
  if (ws.empty()) return "error: master workspace unavailable";
  Result<std::vector<Todo>> todos;
  {
    std::lock_guard lock(todoFileMu());
    todos = loadTodos(ws);
  }
  if (!todos) return "error: " + todos.error().message;
  sortTodos(*todos);
  std::string status = toolText(in, "status");
  std::vector<std::string> lines;
  for (const Todo& t : *todos) {
    if (!status.empty() && t.Status != status) continue;
    lines.push_back("#" + t.ID + " [" + t.Status + "] " + t.Title + " (owner=" + ownerOrDash(t.PaneID) + ")");
  }
  if (lines.empty()) return status.empty() ? "no todos" : "no todos with status " + status;
  return joinStrings(lines, "\n");
}

std::string runTodoUpdate(const Json& in) {
  std::string ws = masterWorkspace();
  if (ws.empty()) return "error: master workspace unavailable";
  std::lock_guard lock(todoFileMu());
  auto todos = loadTodos(ws);
  if (!todos) return "error: " + todos.error().message;
  auto idx = resolveTodoID(*todos, toolText(in, "id"));
  if (!idx) return "error: " + idx.error().message;
  Todo& t = (*todos)[*idx];
  std::string status = toolText(in, "status");
  std::string pane = toolText(in, "pane_id");
  if (!status.empty()) {
    if (std::find(kToolTodoStatuses.begin(), kToolTodoStatuses.end(), status) == kToolTodoStatuses.end()) {
      return "error: invalid status " + status;
    }
  }
  if (status.empty() && pane.empty()) return "error: nothing to update (pass status and/or pane_id)";
  if (!status.empty()) t.Status = status;
  if (!pane.empty()) t.PaneID = toolShortID(pane);
  t.UpdatedAt = formatRFC3339Nano(nowTime(), true);
  Todo done = t;
  if (auto st = saveTodos(ws, *todos); !st) return "error: " + st.error().message;
  return "updated todo #" + done.ID + ": [" + done.Status + "] " + done.Title + " (owner=" + ownerOrDash(done.PaneID) + ")";
}

std::string runAgentList() {
  auto rows = listPaneRoster();
  if (!rows) return "error: " + rows.error().message;
  std::set<std::string> live = liveSessionSet();
  std::vector<std::string> lines = {"id | 名称 | type | 类型 | 就绪 | 安装 | 网关 | 模型"};
  for (const PaneRow& row : *rows) {
    std::string id = shortPaneID(row.paneID);
    const std::string& type = row.agentType;
    bool lite = normalizeAgentType(type) == "zanu";
    bool ready = lite ? zanuSessionRegistered(id) : live.contains(id);
    std::string install = "—";
    if (!lite) {
      std::string prog = cliCommandForAgentType(type);
      if (!prog.empty()) install = lookPath(prog).empty() ? "需装" : "已装";
    }
    std::string model = trimSpace(row.defaultModel);
    lines.push_back(id + " | " + row.title + " | " + type + " | " + (lite ? "lite" : "CLI") + " | " +
                    (ready ? "就绪" : "否") + " | " + install + " | " + (row.useCustomGateway ? "是" : "否") + " | " +
                    (model.empty() ? "默认" : row.defaultModel));
  }
  if (lines.size() == 1) return "no agents";
  return joinStrings(lines, "\n");
}

// Model input names the target: tmux's pattern characters never reach it.
bool toolTargetUsable(const std::string& target) { return validPaneIDInput(target); }

std::string runAgentMsg(std::string_view agent, const Json& in) {
  std::string target = toolShortID(toolText(in, "pane_id"));
  std::string text = toolText(in, "text");
  if (target.empty() || text.empty()) return "error: pane_id and text required";
  if (target == toolShortID(agent)) return "error: refusing to message myself";
  if (!toolTargetUsable(target)) return "error: invalid pane_id " + target;
  if (auto sent = sendTextToPane(target + ":main.0", text, true); !sent) return "error: " + sent.error().what();
  return "dispatched to " + target;
}

std::string runAgentCapture(const Json& in) {
  std::string target = toolShortID(toolText(in, "pane_id"));
  if (target.empty()) return "error: pane_id required";
  if (!toolTargetUsable(target)) return "error: invalid pane_id " + target;
  int64_t lines = 40;
  if (auto n = toolWhole(in, "lines"); n && *n > 0) lines = std::min<int64_t>(*n, 200);
  auto out = tmuxOnPane("capture-pane", target + ":main.0", {"-p", "-S", "-" + std::to_string(lines)});
  if (!out) return "error: " + out.error().message;
  std::string s = *out;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  if (s.empty()) return "(terminal empty)";
  // "-S -N" starts N lines above the visible screen: keep only the last N lines asked for.
  size_t start = s.size();
  for (int64_t seen = 0; start > 0; --start) {
    if (s[start - 1] == '\n' && ++seen == lines) break;
  }
  return s.substr(start);
}

std::string runAgentOnline(std::string_view agent, const Json& in) {
  std::string target = toolShortID(toolText(in, "pane_id"));
  if (target.empty()) return "error: pane_id required";
  if (target == toolShortID(agent)) return "error: 这是我自己,无需拉";
  std::string pane = target + ":main.0";
  auto row = loadPaneRow(pane);
  if (!row) return "error: " + row.error().message;
  if (!*row) return "error: 找不到 agent " + target + "(先用 agent_list 确认 id)";
  std::string type = (*row)->agentType;
  std::string ws = trimSpace((*row)->workspace);
  bool lite = normalizeAgentType(type) == "zanu";
  if (!lite) {
    std::string prog = cliCommandForAgentType(type);
    if (!prog.empty() && lookPath(prog).empty()) {
      return target + " 是 " + type + " 型 CLI,运行时 " + prog + " 还没装,无法上线。先用 agent_msg 让运维安装 " + prog + ",装好我再拉。";
    }
  }
  (void)db()->run("UPDATE agent_config SET active=1, updated_at=datetime('now') WHERE pane_id=? AND COALESCE(active,0)=0", {pane});
  ensureWorkerBoundToPrimary(pane);
  if (lite) {
    if (ws.empty()) ws = trimSpace(paneWorkspace(target));
    if (ws.empty()) return "error: " + target + " 无 workspace,已绑定主控但无法热身,请联系运维排查";
    getZanuSession(target, ws);
    if (zanuSessionRegistered(target)) return target + " 已拉进团队并上线(zanu 已热身,现在可直接对话)";
    return target + " 已绑定主控,但热身未注册,请稍后重试或联系运维";
  }
  if (auto st = ensureAgentRunningByPaneID(pane); !st) return "error: 已绑定主控,但拉起终端失败:" + st.error().message;
  return target + " 已拉进团队并上线(已绑定主控 + 拉起终端,现在能打开了)";
}

std::string runShellTool(std::string_view agent, const Json& in) {
  std::string command = toolText(in, "command");
  if (command.empty()) return "error: command required";
  int64_t limit = 120;
  if (const Json* t = getMember(in, "timeout"); t != nullptr && t->is_number() && t->get<double>() > 0) {
    limit = std::min<int64_t>(toolWhole(in, "timeout").value_or(0), 1800);
  }
  ProcessResult res;
  if (limit <= 0) {
    // A limit below one second leaves no time at all: the command is not started.
    res.timedOut = true;
    res.error = "timed out";
  } else {
    ProcessOptions opts;
    opts.timeout = std::chrono::seconds(limit);
    opts.mergeStderr = true;
    if (std::string cwd = toolText(in, "cwd"); !cwd.empty()) opts.cwd = cwd;
    // Its own process group: the whole group is killed at the limit.
    res = runProcess({"bash", "-c", command}, opts);
  }
  std::string runErr;
  if (!res.error.empty()) {
    runErr = res.error;
  } else if (res.exitCode != 0) {
    runErr = "exit status " + std::to_string(res.exitCode);
  }
  logf("[zanu-shell] agent={} bytes={} err={} cmd={}", agent, res.out.size(), runErr.empty() ? "none" : runErr,
       quoteQ(zanuLogPreview(command)));
  std::string out = res.out;
  if (out.size() > kShellOutputCap) out = zanuCutUTF8(out, kShellOutputCap) + "\n…(输出已截断)";
  if (res.timedOut) return "error: 命令超时\n" + out;
  if (!runErr.empty()) return "exit error: " + runErr + "\n" + out;
  if (!isBlank(out)) return out;
  return "(执行成功,无输出)";
}

}  // namespace

std::string zanuCutUTF8(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  size_t pos = n;
  while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return std::string(text.substr(0, pos));
}

std::string zanuLogPreview(std::string_view command) {
  if (command.size() <= 120) return std::string(command);
  return zanuCutUTF8(command, 120) + "…";
}

Json zanuAllToolDefs() {
  Json defs = a2aLiaisonToolDefs();
  defs.push_back(toolDef("todo_add",
                         "Record a new task in the shared todo list. Optionally assign it to an agent by short pane id (e.g. w-10003).",
                         {{"title", toolParam("string", "Short imperative task title")},
                          {"pane_id", toolParam("string", "Optional owner agent short id")}},
                         {"title"}));
  defs.push_back(toolDef("todo_list", "List todos. Optional status filter: todo|test|done|dropped.", {{"status", toolParam("string")}}, {}));
  defs.push_back(toolDef("todo_update", "Update a todo's status (todo|test|done|dropped) and/or reassign its owner.",
                         {{"id", toolParam("string", "Todo id or unique prefix")},
                          {"status", toolParam("string")},
                          {"pane_id", toolParam("string", "New owner agent short id")}},
                         {"id"}));
  defs.push_back(toolDef("agent_list", "List all agents in the workspace: short id, title, agent type, active flag.", Json::object(), {}));
  defs.push_back(toolDef("agent_msg", "Send a task or question to another agent's terminal. The agent will act on it asynchronously.",
                         {{"pane_id", toolParam("string", "Target agent short id, e.g. w-10003")},
                          {"text", toolParam("string", "The message / task brief to send")}},
                         {"pane_id", "text"}));
  defs.push_back(toolDef("agent_capture", "Capture the last lines of another agent's terminal to check its progress.",
                         {{"pane_id", toolParam("string", "Target agent short id")},
                          {"lines", toolParam("integer", "How many trailing lines (default 40, max 200)")}},
                         {"pane_id"}));
  defs.push_back(toolDef(
      "agent_online",
      "把一个离线/未上线的 agent 拉进团队并上线(组队官能力)。绑定到主控 w-1001;zanu 角色直接热身上线可对话,CLI 角色(claude/codex "
      "等)需运行时已安装才能拉起终端——未安装会返回提示,让你先找运维安装。用 agent_list 看「就绪=否」的 agent 后用本工具拉上线。",
      {{"pane_id", toolParam("string", "要拉上线的 agent 短 id,如 w-992")}}, {"pane_id"}));
  defs.push_back(toolDef(
      "shell",
      "在本机执行一条 shell 命令(Windows 走 PowerShell,macOS/Linux 走 bash),拿到 stdout/stderr 和退出码。用于真正动手:下载并安装 "
      "Docker Desktop、启动 Docker、安装并启动 zanu-code 等。每次只跑一条、跑完看结果再决定下一步;高破坏命令先跟用户确认。",
      {{"command", toolParam("string", "要执行的命令(Windows=PowerShell 语法,Unix=bash 语法)")},
       {"cwd", toolParam("string", "可选工作目录")},
       {"timeout", toolParam("integer", "可选超时秒数(默认 120,最大 1800)")}},
      {"command"}));
  return defs;
}

Json zanuToolDefs(const liteResolved& lite) {
  Json defs = Json::array();
  if (lite.Enabled.empty()) return defs;
  for (Json& d : zanuAllToolDefs()) {
    if (lite.Enabled.contains(getString(d, "name"))) defs.push_back(std::move(d));
  }
  for (Json& d : liteCustomToolDefs(lite)) defs.push_back(std::move(d));
  return defs;
}

std::string zanuRunTool(std::string_view agent, std::string_view name, const Json& input, const liteResolved& lite) {
  std::string n(name);
  if (!lite.Enabled.contains(n)) return "error: tool " + n + " is not enabled for this agent";
  if (lite.CustomTools.contains(n)) return runLiteCustomTool(lite, agent, n, input);
  Json in = input.is_object() ? input : Json::object();
  if (n == "todo_add") return runTodoAdd(agent, in);
  if (n == "todo_list") return runTodoList(in);
  if (n == "todo_update") return runTodoUpdate(in);
  if (n == "agent_list") return runAgentList();
  if (n == "agent_msg") return runAgentMsg(agent, in);
  if (n == "agent_capture") return runAgentCapture(in);
  if (n == "agent_online") return runAgentOnline(agent, in);
  if (n == "shell") return runShellTool(agent, in);
  if (n.starts_with("a2a_")) return a2aLiaisonRunTool(agent, n, in);
  return "error: unknown tool " + n;
}

}  // namespace zanu
