#include "agent/zanu_session.h"

#include <cstdio>
#include <map>

#include "agent/zanu_slash.h"
#include "agent/zanu_tool_loop.h"
#include "base/files.h"
#include "core/request_file.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "core/agent_types.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "core/pane_row.h"
#include "history/inspector_current.h"
#include "hub/chat_hub.h"

namespace zanu {

namespace {

struct ZanuRegistry {
  std::mutex mu;
  std::map<std::string, ZanuSessionPtr, std::less<>> sessions;
};

ZanuRegistry& zanuRegistry() {
  static ZanuRegistry r;
  return r;
}

// Imports a legacy conversation file once; it is moved aside whether or not it parsed.
void importLegacyConversation(zanuSession& s, std::string_view agent, std::string_view workspace) {
  std::string path = zanuHistoryPath(workspace);
  if (!fileExists(path)) {
    std::string older = pathJoin({workspace, ".zanu", "dispatcher", "conversation.json"});
    if (!fileExists(older)) return;
    path = older;
  }
  auto text = readOwnFile(path);
  if (!text) return;
  auto parsed = parseJSON(*text);
  bool allObjects = parsed && parsed->is_array() && !parsed->empty();
  if (allObjects) {
    for (const Json& m : *parsed) allObjects = allObjects && m.is_object();
  }
  if (allObjects) {
    s.messages.assign(parsed->begin(), parsed->end());
    if (s.convID.empty() || s.convID.starts_with("dispatcher-")) s.convID = zanuNewConversationID();
    zanuSeedCurrentSnapshot(agent, s.convID, s.messages);
    zanuReleaseSeedCaches(agent);
  }
  std::string bak = path + ".bak";
  if (::rename(path.c_str(), bak.c_str()) != 0) {
    logf("[zanu-migrate] {} → {} failed: {}", path, bak, errnoText(errno));
  }
}

// Every browser window's pane list follows the built-in agent's turns: the reply events of the
// gateway reach only the windows that watch this agent, so its start and end are told to all
// ("working", then "idle"), as the poll route tells any token.
void broadcastTurnState(std::string_view agent, std::string_view status) {
  theChatHub().broadcastAll("agent_status", Json{{"agent_id", std::string(agent)}, {"status", std::string(status)}});
}

void broadcastPollSoon(std::string_view agent) {
  std::string id(agent);
  spawnTask("zanu-poll", [id] { theChatHub().broadcastPollData(id); });
}

}  // namespace

void zanuSession::setCancel(ZanuContextPtr ctx) {
  std::lock_guard lock(cancelMu_);
  cancel_ = std::move(ctx);
}

bool zanuSession::cancelInFlight() {
  ZanuContextPtr ctx;
  {
    std::lock_guard lock(cancelMu_);
    ctx = cancel_;
  }
  {
    std::lock_guard lock(qmu_);
    pending_.clear();
  }
  if (!ctx) return false;
  ctx->cancel();
  return true;
}

uint64_t zanuSession::enqueueIfBusy(std::string text) {
  std::lock_guard lock(qmu_);
  if (owner_ != 0) {
    pending_.push_back(std::move(text));
    return 0;
  }
  owner_ = ++nextOwner_;
  return owner_;
}

uint64_t zanuSession::tryOwnTurn() {
  std::lock_guard lock(qmu_);
  if (owner_ != 0) return 0;
  owner_ = ++nextOwner_;
  return owner_;
}

std::pair<std::string, bool> zanuSession::drainPending(uint64_t owner) {
  std::lock_guard lock(qmu_);
  if (owner_ != owner) return {"", false};
  if (pending_.empty()) {
    owner_ = 0;
    return {"", false};
  }
  std::string joined = joinStrings(pending_, "\n");
  pending_.clear();
  return {joined, true};
}

void zanuSession::forceRelease(uint64_t owner) {
  std::lock_guard lock(qmu_);
  if (owner_ == owner) owner_ = 0;
}

bool zanuSession::busyNow() {
  std::lock_guard lock(qmu_);
  return owner_ != 0;
}

ZanuTurnView zanuSession::turnView() {
  std::lock_guard lock(viewMu_);
  return view_;
}

void zanuSession::beginTurnView() {
  std::lock_guard lock(viewMu_);
  view_ = ZanuTurnView{};
  view_.running = true;
}

void zanuSession::publishTurnLocked() {
  auto copy = std::make_shared<const ZanuMessages>(messages);
  std::lock_guard lock(viewMu_);
  if (!view_.running) return;
  view_.messages = std::move(copy);
}

void zanuSession::endTurnView() {
  std::lock_guard lock(viewMu_);
  view_ = ZanuTurnView{};
}

void zanuSession::releaseTurnCaches(std::string_view agent) {
  ZanuRequestEncodeCache gone;
  {
    std::lock_guard lock(mu);
    std::swap(gone, requestCache);
  }
  zanuReleaseSeedCaches(agent);
}

bool zanuSession::dropTrailingOutcomeLocked() {
  if (messages.empty()) return false;
  if (!zanuMessageOutcomeKind(messages.back()).empty()) messages.pop_back();
  if (messages.empty()) return false;
  const Json* role = getMember(messages.back(), "role");
  return role != nullptr && role->is_string() && role->get_ref<const std::string&>() == "user";
}

ZanuSessionPtr getZanuSession(std::string_view agent, std::string_view workspace) {
  auto& reg = zanuRegistry();
  std::lock_guard lock(reg.mu);
  if (auto it = reg.sessions.find(agent); it != reg.sessions.end()) return it->second;
  migrateZanuStateDir(workspace);
  auto s = std::make_shared<zanuSession>();
  s->convID = trimSpace(agentInspectorLoadCurrent(agent).conversation_id);
  if (s->convID.empty()) s->convID = zanuNewConversationID();
  std::remove(pathJoin({workspace, ".zanu", "zanu", "conversation_id"}).c_str());
  importLegacyConversation(*s, agent, workspace);
  if (s->messages.empty()) s->messages = zanuRestoreSessionMessages(agent, s->convID);
  keepConversationBound(s->messages, agent);
  reg.sessions.emplace(std::string(agent), s);
  return s;
}

bool zanuSessionRegistered(std::string_view agent) {
  auto& reg = zanuRegistry();
  std::lock_guard lock(reg.mu);
  return reg.sessions.contains(agent);
}

void resetZanuSessionsForTests() {
  auto& reg = zanuRegistry();
  std::lock_guard lock(reg.mu);
  reg.sessions.clear();
}

bool markZanuTurnInterrupted(const ZanuSessionPtr& s, std::string_view agent) {
  if (!s) return false;
  std::lock_guard lock(s->mu);
  // A turn that ended left an answer or an outcome; a conversation restored ending with the
  // user's side was cut by the stop (a running turn's own tool results count as the user's).
  if (s->messages.empty()) return false;
  const Json* role = getMember(s->messages.back(), "role");
  if (role == nullptr || !role->is_string() || role->get_ref<const std::string&>() != "user") return false;
  s->messages.push_back(zanuOutcomeMessage("interrupted"));
  zanuAttachOutcomeToSnapshot(agent, "interrupted");
  logf("[zanu-warm] {}: the turn the server's stop cut short is marked interrupted", agent);
  return true;
}

void warmZanuSessions() {
  if (db() == nullptr) return;
  auto panes = listBuiltInAgentPaneIDs(/*localOnly=*/true);
  if (!panes) {
    logf("[zanu-warm] query failed: {}", panes.error().message);
    return;
  }
  int count = 0;
  for (const std::string& id : *panes) {
    std::string pane = trimSpace(id);
    if (pane.empty()) continue;
    std::string agent = shortPaneID(normPaneID(pane));
    std::string workspace = paneWorkspace(agent);
    if (workspace.empty()) continue;
    markZanuTurnInterrupted(getZanuSession(agent, workspace), agent);
    ++count;
  }
  if (count > 0) logf("[zanu-warm] registered {} headless zanu session(s)", count);
}

void runZanuOwnedTurnsCore(const ZanuSessionPtr& s, uint64_t owner, std::string_view agent,
                           std::string_view workspace, std::string text, bool retry, const ZanuEmit& emit) {
  auto ctx = std::make_shared<ZanuContext>();
  s->setCancel(ctx);
  s->beginTurnView();
  broadcastTurnState(agent, "working");
  struct Cleanup {
    zanuSession& s;
    ZanuContext& ctx;
    uint64_t owner;
    std::string_view agent;
    ~Cleanup() {
      ctx.cancel();
      s.setCancel(nullptr);
      s.endTurnView();
      s.releaseTurnCaches(agent);
      s.forceRelease(owner);
      broadcastTurnState(agent, "idle");
    }
  } cleanup{*s, *ctx, owner, agent};

  bool first = true;
  for (;;) {
    bool ran = false;
    {
      std::unique_lock lock(s->mu);
      if (first && retry) {
        if (s->dropTrailingOutcomeLocked()) {
          ran = true;
        } else {
          lock.unlock();
          zanuEmit(emit, Json{{"type", "error"}, {"error", "没有可重试的回合"}});
        }
      } else {
        s->messages.push_back(Json{{"role", "user"}, {"content", text}});
        ran = true;
      }
      if (ran) {
        bool ok = zanuRunWindowLocked(*ctx, *s, agent, workspace, emit);
        keepConversationBound(s->messages, agent);
        s->publishTurnLocked();  // readers see how the window ended until the turn has
        // A cancel drops queued texts with the turn; a failure leaves them for the next flush.
        if (!ok && ctx->cancelled()) {
          lock.unlock();
          zanuEmit(emit, Json{{"type", "done"}});
          return;
        }
      }
    }
    first = false;
    auto [joined, more] = s->drainPending(owner);
    if (!more) {
      zanuEmit(emit, Json{{"type", "done"}});
      return;
    }
    zanuEmit(emit, Json{{"type", "flush"}, {"text", "处理排队的输入…"}});
    text = std::move(joined);
  }
}

bool deliverZanuMessage(std::string_view agent, std::string_view workspace, std::string_view text) {
  ZanuSessionPtr s = getZanuSession(agent, workspace);
  // No caller waits on this road: the command runs to its own end.
  ZanuContext background;
  if (runZanuSlashCommand(background, s, agent, workspace, text, nullptr)) {
    broadcastPollSoon(agent);
    return true;
  }
  uint64_t owner = s->enqueueIfBusy(std::string(text));
  if (owner == 0) return false;
  runZanuOwnedTurnsCore(s, owner, agent, workspace, std::string(text), false, nullptr);
  broadcastPollSoon(agent);
  return true;
}

bool cancelZanuPane(std::string_view agent) {
  ZanuSessionPtr s;
  {
    auto& reg = zanuRegistry();
    std::lock_guard lock(reg.mu);
    auto it = reg.sessions.find(agent);
    if (it == reg.sessions.end()) return false;
    s = it->second;
  }
  return s->cancelInFlight();
}

std::pair<bool, std::string> retryZanuPane(std::string_view agent, std::string_view workspace) {
  ZanuSessionPtr s = getZanuSession(agent, workspace);
  bool outcome = false;
  {
    std::lock_guard lock(s->mu);
    outcome = !s->messages.empty() && !zanuMessageOutcomeKind(s->messages.back()).empty();
  }
  if (!outcome) return {false, "没有可重试的回合"};
  uint64_t owner = s->tryOwnTurn();
  if (owner == 0) return {false, "正在生成中,请稍候"};
  std::string a(agent), w(workspace);
  spawnTask("zanu-retry", [s, owner, a, w] {
    runZanuOwnedTurnsCore(s, owner, a, w, "", true, nullptr);
    broadcastPollSoon(a);
  });
  return {true, ""};
}

std::string cliCommandForAgentType(std::string_view agentType) {
  std::string t = normalizeAgentType(agentType);
  if (t == "claude" || t == "zanu-claude") return "claude";
  if (t == "codex" || t == "hermes" || t == "copilot" || t == "kiro-cli" || t == "opencode") return t;
  if (t == "cursor") return "cursor-agent";
  return "";
}

}  // namespace zanu
