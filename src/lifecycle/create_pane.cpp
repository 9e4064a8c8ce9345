#include "lifecycle/create_pane.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <SQLiteCpp/SQLiteCpp.h>

#include "agent/memory_templates.h"
#include "agent/pane_bindings.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/foreign_files.h"
#include "core/agent_types.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "core/state_paths.h"
#include "launch/allowed_agent_types.h"
#include "launch/pane_env.h"
#include "net/frame.h"
#include "panes/pane_lock.h"
#include "panes/typed_line.h"
#include "platform/msys.h"
#include "platform/tmux.h"

namespace zanu {

namespace {

constexpr std::string_view kUnsupportedAgentType = "unsupported agent_type";
constexpr std::string_view kAgentTypeNotAllowed = "agent_type not allowed in current mode";

// Allocations of one process run one at a time; the IMMEDIATE transaction keeps other
// processes on the same database out as well.
std::mutex& workerIndexMu() {
  static std::mutex mu;
  return mu;
}

void refuse(ResponseWriter& w, std::string_view error) {
  J(w, sortedKeys(Json{{"success", false}, {"error", error}}));
}

bool entryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Status insertPaneRow(const paneCreateSpec& spec, const std::string& target,
                     const std::string& workspace, const std::string& config) {
  DB* d = db();
  if (d == nullptr) return fail("database not open");
  auto flag = [](bool b) { return SqlValue(int64_t{b ? 1 : 0}); };
  auto inserted = d->run(
      "INSERT INTO agent_config (pane_id, title, termd_port, workspace, init_script, config, role, "
      "default_model, agent_type, allow_all_actions, reply_in_chinese, use_custom_gateway, "
      "proxy_enable, project_template, role_template, created_at, updated_at) VALUES (?, ?, ?, ?, "
      "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'), datetime('now'))",
      {target, spec.title, spec.workerNumber, workspace, spec.initScript, config, spec.role,
       spec.defaultModel, spec.agentType, flag(spec.allowAllActions), flag(spec.replyInChinese),
       flag(spec.useCustomGateway), flag(spec.useProxy), trimSpace(spec.projectTemplate),
       trimSpace(spec.roleTemplate)});
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

}  // namespace

void writeAgentGuidanceFile(std::string_view workspace, std::string_view agentType,
                            std::string_view target, std::string_view projectTemplate,
                            std::string_view roleTemplate) {
  std::string ws = trimSpace(workspace);
  if (ws.empty()) return;
  std::string file = guidanceFilenameForAgentType(agentType);
  if (file.empty()) return;
  std::string path = pathJoin({ws, file});
  if (entryExists(path)) return;
  std::string shortID = paneSessionOf(target);
  std::string content =
      composeGuidanceContent(ws, agentType, target, projectTemplate, roleTemplate);
  // Made new below the workspace without following a link (the agent may have put one there).
  if (auto st = createForeignFile({pathClean(ws), file}, content); !st) {
    if (entryExists(path)) return;  // another creation wrote it first
    logf("[init] failed to write {} for {}: {}", file, shortID, st.error().message);
  }
}

Result<int64_t> allocateWorkerNumber() {
  DB* d = db();
  if (d == nullptr) return fail("database not open");
  std::lock_guard<std::mutex> g(workerIndexMu());
  int64_t n = 0;
  Status st = d->withTransaction(TxMode::Immediate, [&](SQLite::Database& conn) -> Status {
    {
      SQLite::Statement q(conn, "SELECT value FROM global_vars WHERE key_name='worker_index'");
      if (q.executeStep() && !q.getColumn(0).isNull()) {
        std::string text = trimSpace(q.getColumn(0).getString());
        auto parsed = parseInt64(text);
        if (!parsed) return fail("worker_index is not a number: " + quoteQ(text));
        n = *parsed;
      }
    }
    if (n <= 0) n = kFirstWorkerIndex;
    SQLite::Statement taken(conn, "SELECT COUNT(1) FROM agent_config WHERE pane_id=?");
    for (;;) {
      ++n;
      taken.reset();
      taken.bind(1, paneTargetFor(n));
      taken.executeStep();
      if (taken.getColumn(0).getInt64() == 0) break;
    }
    SQLite::Statement up(conn, Upsert("global_vars", "key_name", {"key_name", "value"}, {"value"}));
    up.bind(1, "worker_index");
    up.bind(2, std::to_string(n));
    up.exec();
    return {};
  });
  if (!st) return fail("allocate worker number: " + st.error().message);
  return n;
}

Result<Json> doCreatePane(const std::string& title, const std::string& role,
                          const std::string& defaultModel, const std::string& agentType,
                          bool allowAllActions, const paneCreateOptions& opts) {
  std::string type = normalizeAgentType(agentType);
  if (type.empty()) return fail(std::string(kUnsupportedAgentType));
  if (!isAllowedAgentType(type)) return fail(std::string(kAgentTypeNotAllowed));

  auto n = allocateWorkerNumber();
  if (!n) return std::unexpected(n.error());

  paneCreateSpec spec;
  spec.session = paneSessionName(*n);
  spec.workspace = pathJoin({statePaths().workersDir, spec.session});
  spec.title = title;
  if (spec.title.empty()) {
    spec.title = opts.windowName && !opts.windowName->empty() ? *opts.windowName : spec.session;
  }
  spec.role = role;
  spec.defaultModel = defaultModel;
  spec.agentType = type;
  spec.initScript = opts.initScript;
  spec.workerNumber = *n;
  spec.allowAllActions = allowAllActions;
  spec.replyInChinese = opts.replyInChinese;
  spec.useCustomGateway = opts.useCustomGateway;
  spec.useProxy = opts.useProxy;
  if (opts.proxy) {
    spec.proxyPassword = trimSpace(opts.proxy->password);
    spec.proxyRule = trimSpace(opts.proxy->rule);
  }
  spec.masterPane = opts.masterPane;
  spec.masterAgentType = opts.masterAgentType;
  spec.inheritGuidance = opts.inheritGuidance;
  spec.projectTemplate = opts.projectTemplate;
  spec.roleTemplate = opts.roleTemplate;
  spec.runtimeAI = opts.runtimeAI;
  return createManagedPane(spec);
}

Result<Json> createManagedPane(const paneCreateSpec& spec) {
  PaneLifecycleLock lifecycle(spec.session);
  const std::string ws = trimSpace(spec.workspace);
  if (!ws.empty()) {
    // own-place: the workspace folder itself, the trusted root the server chose
    if (auto st = mkdirAll(ws, 0755); !st) return std::unexpected(st.error());
  }
  const std::string target = spec.session + ":main.0";
  writeAgentGuidanceFile(ws, spec.agentType, target, spec.projectTemplate, spec.roleTemplate);

  // The config is settled before the session exists, so its failure leaves nothing running.
  auto config = mergeProxySettingsIntoConfigJSON("{}", proxySettings{spec.proxyPassword, spec.proxyRule});
  if (!config) return std::unexpected(config.error());
  std::string configText = *config;
  if (spec.runtimeAI && !isBlank(spec.runtimeAI->provider_name)) {
    auto merged = mergeRuntimeAIIntoConfigJSON(configText, spec.runtimeAI);
    if (merged) {
      configText = *merged;
    } else {
      logf("[create] seed runtime_ai into {} failed: {}", target, merged.error().message);
    }
  }

  std::optional<TmuxTarget> made;
  if (!spec.skipStart) {
    ensureTmuxServer();
    auto session = tmuxNewSession(spec.session, "main", ws.empty() ? "" : toPosixPath(ws));
    if (!session) return fail("tmux new-session " + spec.session + ": " + session.error().message);
    made = *session;
  }

  if (auto st = insertPaneRow(spec, target, ws, configText); !st) {
    // A session without a row is an orphan no route can reach: take it down again.
    if (made) (void)runTmux("kill-session", *made);
    return fail("insert agent_config " + target + ": " + st.error().message);
  }

  std::string master = trimSpace(spec.masterPane);
  if (!master.empty()) {
    auto b = bindAgentCore(master, spec.session, spec.inheritGuidance, spec.masterAgentType);
    if (!b) {
      logf("[create] auto-bind sub={} under master={} failed: {}", spec.session, master,
           b.error().message);
    }
  } else if (!spec.skipBind) {
    ensureWorkerBoundToPrimary(spec.session);
  }

  if (!spec.skipStart) {
    paneStartRecord rec;
    rec.target = target;
    rec.config = configText;
    rec.workspace = ws;
    rec.initScript = spec.initScript;
    rec.agentType = spec.agentType;
    rec.defaultModel = spec.defaultModel;
    rec.allowAllActions = spec.allowAllActions;
    rec.replyInChinese = spec.replyInChinese;
    rec.useCustomGateway = spec.useCustomGateway;
    rec.useMitm = false;
    rec.useProxy = spec.useProxy;
    rec.proxyPassword = spec.proxyPassword;
    rec.proxyRule = spec.proxyRule;
    initPaneEnv(rec);
  }

  return sortedKeys(Json{
      {"success", true},
      {"session", spec.session},
      {"window", "main"},
      {"pane_id", spec.session},
      {"title", spec.title},
      {"workspace", ws},
      {"init_script", spec.initScript},
      {"termd_port", spec.workerNumber},
      {"reply_in_chinese", spec.replyInChinese},
      {"use_proxy", spec.useProxy},
  });
}

void handleCreatePane(ResponseWriter& w, Request& r) {
  Json body = parseJSONObject(r.body);
  const std::string initScript = getString(body, "init_script");
  // The start-up script runs in the new pane's shell as the server's user: typing into a pane,
  // so it takes the right to type.
  if (!isBlank(initScript)) {
    if (auto right = requireRightToType(Typist::of(r), "init_script"); !right) {
      return refuse(w, right.error().message);
    }
  }
  if (auto fields = checkTypedFields({{"init_script", initScript, true}}); !fields) {
    return refuse(w, fields.error().message);
  }

  std::string agentType = normalizeAgentType(getString(body, "agent_type"));
  if (agentType.empty()) return refuse(w, kUnsupportedAgentType);
  if (!isAllowedAgentType(agentType)) return refuse(w, kAgentTypeNotAllowed);

  auto proxy = proxySettingsFromAny(getMember(body, "proxy"));
  if (!proxy) return refuse(w, proxy.error().message);

  paneCreateOptions opts;
  opts.initScript = initScript;
  opts.replyInChinese = getBool(body, "reply_in_chinese", true);
  opts.useCustomGateway = getBool(body, "use_custom_gateway", true);
  opts.useProxy = getBool(body, "use_proxy", false);
  opts.proxy = *proxy;
  if (const Json* win = getMember(body, "win_name"); win && win->is_string()) {
    opts.windowName = win->get<std::string>();
  }
  opts.masterPane = trimSpace(getString(body, "master_pane_id"));
  opts.masterAgentType = getString(body, "master_agent_type");
  opts.inheritGuidance = getBool(body, "inherit_guidance", true);
  opts.projectTemplate = trimSpace(getString(body, "project_template"));
  opts.roleTemplate = trimSpace(getString(body, "role_template"));

  auto reply = doCreatePane(getString(body, "title"), getString(body, "role"),
                            getString(body, "default_model"), agentType,
                            getBool(body, "allow_all_actions", true), opts);
  if (!reply) return refuse(w, reply.error().message);
  J(w, *reply);
}

}  // namespace zanu
