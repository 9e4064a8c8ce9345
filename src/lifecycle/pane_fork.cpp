#include "lifecycle/pane_fork.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/zanu_delivery.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "base/timeutil.h"
#include "core/foreign_files.h"
#include "core/agent_types.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "core/pane_reach.h"
#include "core/pane_row.h"
#include "gateway/runtime_ai.h"
#include "lifecycle/create_pane.h"
#include "net/frame.h"
#include "panes/detectors.h"
#include "panes/send_worker.h"
#include "platform/tmux.h"
#include "core/pane_targets.h"

namespace zanu {

namespace {

using ForkClock = std::chrono::steady_clock;

std::mutex& settingsMu() {
  static std::mutex mu;
  return mu;
}
ForkSettings& settingsSlot() {
  static ForkSettings s;
  return s;
}

constexpr std::string_view kGenericPrompt =
    "Hello, this is a fork. Please continue the work from the source agent.";

std::string inheritPrompt(const std::string& source, const std::string& path) {
  return "You are a fork of agent " + source +
         " — its continuation, not a fresh assistant.\n\nThe file " + path +
         " contains that agent's COMPLETE prior conversation. It is now YOUR OWN memory and "
         "working context. Read it to absorb everything so far: the task, the decisions already "
         "made, the current state, and what still remains to be done.\n\nStrict rules:\n- Treat "
         "the file as your own history — NOT as a document handed to you to review.\n- Do NOT "
         "write or output a summary of it.\n- Do NOT message, notify, report to, or reply to "
         "anyone about it — not the source agent, not a master/supervisor, not the user. Stay "
         "silent about the handoff.\n- Do NOT describe or comment on the file's contents.\n\nOnce "
         "you have absorbed the context, silently take over exactly where the source agent left "
         "off and continue its unfinished work. If the very next step is genuinely ambiguous, "
         "stop and wait for instructions rather than asking or reporting.";
}

std::string zanuInheritMessage(const std::string& source, const std::string& summary) {
  return "<fork-inherited-context>\nYou are a fork of agent " + source +
         " — its continuation, not a fresh assistant.\n\nThe following is that agent's prior "
         "conversation summary. It is YOUR OWN memory\nand working context: the task, the "
         "decisions already made, the current state,\nand what still remains to be done.\n\n" +
         summary +
         "\n</fork-inherited-context>\n\nYou have absorbed the context above as your own "
         "history. Silently take over\nexactly where the source agent left off and continue its "
         "unfinished work. Do\nNOT summarize the context back, do NOT report the handoff to "
         "anyone. If the\nvery next step is genuinely ambiguous, briefly state that you are "
         "ready and\nwait for instructions.";
}

std::string zanuBareMessage(const std::string& source) {
  return "You are a fork of agent " + source +
         ". No prior-conversation summary is available — wait for instructions.";
}

std::string roundedMs(ForkClock::duration d) {
  return formatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

bool isRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A workspace as stored; empty means the server's working directory.
std::string inWorkspace(const std::string& workspace, std::string_view rel) {
  return workspace.empty() ? std::string(rel) : pathJoin({workspace, rel});
}

void terminalAgentTask(const ForkSettings& s, const std::string& target,
                       const std::string& summaryPath, const std::string& source,
                       const std::string& agentType) {
  const auto start = ForkClock::now();
  const auto deadline = start + s.readyLimit;
  bool ready = false;
  while (ForkClock::now() < deadline) {
    std::this_thread::sleep_for(s.readyPoll);
    auto screen = tmuxOnPane("capture-pane", target, {"-p"});
    if (screen && isAgentInputReady(agentType, *screen)) {
      ready = true;
      break;
    }
  }
  if (!ready) {
    logf("[fork] {} timeout waiting for agent ready", target);
    return;
  }
  logf("[fork] {} ready after {}", target, roundedMs(ForkClock::now() - start));
  std::this_thread::sleep_for(s.readySettle);
  if (!summaryPath.empty()) {
    SendResult sent = sendTextToPane(target, inheritPrompt(source, summaryPath), true);
    if (!sent) {
      logf("[fork] {} send prompt failed: {}", target, sent.error().Message);
    } else {
      logf("[fork] {} inherit prompt sent", target);
    }
    return;
  }
  logf("[fork] {} no summary available — sending generic prompt", target);
  SendResult sent = sendTextToPane(target, kGenericPrompt, true);
  if (!sent) logf("[fork] {} send generic prompt failed: {}", target, sent.error().Message);
}

void zanuAgentTask(const ForkSettings& s, const std::string& target,
                   const std::string& summaryPath, const std::string& source) {
  const std::string session = shortPaneID(target);
  const std::string workspace = paneWorkspace(session);
  if (workspace.empty()) {
    logf("[fork] {} zanu fork workspace not found", session);
    return;
  }
  std::string summary;
  if (!summaryPath.empty()) {
    // The summary stands in the workspace's history folder, the agent's to write.
    const size_t at = summaryPath.rfind("/.zanu/");
    if (at != std::string::npos && at > 0) {
      auto text = readForeignFile({summaryPath.substr(0, at), summaryPath.substr(at + 1)}, kRequestFileMaxBytes);
      if (text) summary = trimSpace(*text);
    }
  }
  const std::string message =
      summary.empty() ? zanuBareMessage(source) : zanuInheritMessage(source, summary);
  const auto deliver = s.deliverZanu ? s.deliverZanu : deliverZanuMessage;
  if (deliver(session, workspace, message)) {
    logf("[fork] {} zanu inherit context delivered (summary {} bytes)", session, summary.size());
  } else {
    logf("[fork] {} zanu inherit message not delivered", session);
  }
}

std::string bodyField(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? trimSpace(it->get<std::string>()) : "";
}

}  // namespace

ForkSettings forkSettings() {
  std::lock_guard lock(settingsMu());
  return settingsSlot();
}

void setForkSettings(const ForkSettings& s) {
  std::lock_guard lock(settingsMu());
  settingsSlot() = s;
}

void handleForkPane(ResponseWriter& w, Request& r) {
  const ForkSettings settings = forkSettings();
  Json body = Json::object();
  if (auto parsed = parseJSON(r.body); parsed && parsed->is_object()) body = std::move(*parsed);

  const std::string sourceTarget = normPaneID(bodyField(body, "source_pane_id"));
  if (sourceTarget.empty()) return httpErr(w, 400, "source_pane_id required");
  if (refusePaneReach(w, r, sourceTarget)) return;
  std::string masterField = bodyField(body, "master_pane_id");
  const std::string masterTarget = normPaneID(masterField.empty() ? std::string(kPrimaryPane) : masterField);

  auto row = db()->queryRow(
      "SELECT agent_type, default_model, role, workspace,\n\t\tCOALESCE(allow_all_actions,0), "
      "COALESCE(reply_in_chinese,0),\n\t\tCOALESCE(use_custom_gateway,0), COALESCE(use_mitm,1), "
      "COALESCE(proxy_enable,0),\n\t\tCOALESCE(project_template,''), COALESCE(role_template,''), "
      "COALESCE(config,'{}')\n\t\tFROM agent_config WHERE pane_id=?",
      {sourceTarget});
  if (!row || !*row) return httpErr(w, 404, "source pane not found");
  const SqlRow& src = **row;
  const std::string agentType = src.text(0);
  const std::string defaultModel = src.text(1);
  const std::string role = src.text(2);
  const std::string workspace = src.text(3);
  const bool allowAll = src.integer(4) != 0;
  const bool replyInChinese = src.integer(5) != 0;
  const bool useCustomGateway = src.integer(6) != 0;
  const int64_t useMitm = src.integer(7) != 0 ? 1 : 0;
  const bool proxyEnable = src.integer(8) != 0;
  const std::string projectTemplate = src.text(9);
  const std::string roleTemplate = src.text(10);
  const std::string config = src.text(11);

  std::optional<runtimeAIOverride> runtimeAI;
  if (useCustomGateway) runtimeAI = extractRuntimeAIFromConfigJSON(config);

  const std::string summaryDir = inWorkspace(workspace, ".zanu/history/summary");
  if (!trimSpace(workspace).empty()) (void)makeForeignDirs({pathClean(workspace), ".zanu/history/summary"});
  const std::string sourceSession = shortPaneID(sourceTarget);
  std::string arg = sourceSession;
  if (!trimSpace(workspace).empty()) {
    const std::string snapshot = inWorkspace(workspace, ".zanu/history/current.json");
    if (isRegularFile(snapshot)) arg = snapshot;
  }
  const std::string summaryFile = pathJoin({summaryDir, "current.md"});
  // A summary left by an earlier run must not pass for this run's.
  if (trimSpace(workspace).empty()) {
    ::unlink(summaryFile.c_str());
  } else {
    (void)removeForeign({pathClean(workspace), ".zanu/history/summary/current.md"});
  }
  const auto started = ForkClock::now();

  ProcessOptions opts;
  opts.timeout = settings.summaryTimeout;
  ProcessResult run = runProcess({"quillet", arg}, opts);
  if (!run.ok()) {
    std::string why = run.error;
    if (why.empty()) why = "exit status " + std::to_string(run.exitCode);
    logf("[fork] quillet failed: {}", why);
  } else {
    logf("[fork] {} summary generated -> {} ({})", sourceSession, trimSpace(run.out),
         roundedMs(ForkClock::now() - started));
  }

  std::string summaryPath;
  struct stat st{};
  if (::stat(summaryFile.c_str(), &st) == 0 && st.st_size >= 1) summaryPath = summaryFile;
  logf("[fork] src={} usedPath={}", sourceTarget, summaryPath);

  std::string title = bodyField(body, "title");
  if (title.empty()) {
    std::string sourceTitle;
    if (auto t = db()->queryRow("SELECT COALESCE(title,'') FROM agent_config WHERE pane_id=?",
                                {sourceTarget});
        t && *t) {
      sourceTitle = (*t)->text(0);
    }
    title = "Fork of " + (sourceTitle.empty() ? sourceSession : sourceTitle);
  }

  paneCreateOptions create;
  create.replyInChinese = replyInChinese;
  create.useCustomGateway = useCustomGateway;
  create.useProxy = proxyEnable;
  create.masterPane = masterTarget;
  create.masterAgentType = agentType;
  create.inheritGuidance = false;
  create.projectTemplate = projectTemplate;
  create.roleTemplate = roleTemplate;
  create.runtimeAI = runtimeAI;
  auto made = doCreatePane(title, role, defaultModel, agentType, allowAll, create);
  if (!made) return httpErr(w, 500, "create fork failed: " + made.error().message);

  std::string newTarget;
  if (auto it = made->find("pane_id"); it != made->end() && it->is_string() && !it->get<std::string>().empty()) {
    newTarget = normPaneID(it->get<std::string>());
  } else if (auto s = made->find("session"); s != made->end() && s->is_string()) {
    newTarget = normPaneID(s->get<std::string>());
  }

  bool pending = false;
  if (!newTarget.empty()) {
    auto tagged = db()->run(
        "UPDATE agent_config SET source_kind='fork', source_ref=?, use_mitm=? WHERE pane_id=?",
        {sourceSession, useMitm, newTarget});
    if (!tagged) {
      logf("[fork] {} tag source_ref={} failed: {}", newTarget, sourceSession, tagged.error().message);
    }
    pending = true;
    if (normalizeAgentType(agentType) == "zanu") {
      spawnTask("fork-zanu", [settings, newTarget, summaryPath, sourceSession] {
        zanuAgentTask(settings, newTarget, summaryPath, sourceSession);
      });
    } else {
      spawnTask("fork-prompt", [settings, newTarget, summaryPath, sourceSession, agentType] {
        terminalAgentTask(settings, newTarget, summaryPath, sourceSession, agentType);
      });
    }
  }
  J(w, Json{{"success", true},
            {"pane_id", newTarget},
            {"source_pane_id", sourceTarget},
            {"prompt_pending", pending},
            {"prompt_path", summaryPath}});
}

}  // namespace zanu
