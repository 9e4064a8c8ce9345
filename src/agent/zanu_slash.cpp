#include "agent/zanu_slash.h"


#include "agent/zanu_session.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "gateway/history_files.h"
#include "gateway/value_helpers.h"
#include "history/inspector_current.h"

namespace zanu {

namespace {


constexpr std::string_view kPostbox = "\xF0\x9F\x93\xAE";
constexpr std::string_view kInFlightNotice = "A reply is in flight — try /compact again in a moment.";
constexpr std::string_view kEmptyNotice = "Conversation is empty — nothing to compact.";
constexpr std::string_view kCompactingNotice = "Compacting conversation…";
constexpr std::string_view kCompactFailedNotice = "Compaction failed (empty summary) — conversation left unchanged.";
constexpr std::string_view kCompactedNotice = "✅ Compacted (context continues from the summary)";
constexpr std::string_view kClearedNotice = "✅ Conversation cleared.";

void emitSystem(const ZanuEmit& emit, std::string_view text) {
  zanuEmit(emit, Json{{"type", "system"}, {"text", std::string(text)}});
}

std::string slashStringField(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? getMember(obj, key) : nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Ends an owned slash command: texts queued meanwhile run now (their senders were told they
// would), else the exchange is done.
void endOwnedCommand(const ZanuSessionPtr& s, uint64_t owner, std::string_view agent, std::string_view workspace,
                     const ZanuEmit& emit) {
  s->releaseTurnCaches(agent);
  auto [joined, more] = s->drainPending(owner);
  if (!more) {
    zanuEmit(emit, Json{{"type", "done"}});
    return;
  }
  zanuEmit(emit, Json{{"type", "flush"}, {"text", "处理排队的输入…"}});
  runZanuOwnedTurnsCore(s, owner, agent, workspace, std::move(joined), false, emit);
}

}  // namespace

std::string zanuSlashCommandText(std::string_view text) {
  std::string t = trimSpace(text);
  if (t.size() > 3 && t.starts_with(kPostbox)) {
    if (auto at = t.find("] "); at != std::string::npos) t = trimSpace(std::string_view(t).substr(at + 2));
  }
  if (t == "/compact" || t == "/clear") return t;
  return "";
}

bool runZanuSlashCommand(const ZanuContext& ctx, const ZanuSessionPtr& s, std::string_view agent,
                         std::string_view workspace, std::string_view text, const ZanuEmit& emit) {
  std::string cmd = zanuSlashCommandText(text);
  if (cmd == "/compact") {
    compactZanuPane(ctx, s, agent, workspace, emit);
    return true;
  }
  if (cmd == "/clear") {
    clearZanuPane(agent, workspace);
    emitSystem(emit, kClearedNotice);
    zanuEmit(emit, Json{{"type", "done"}});
    return true;
  }
  return false;
}

void compactZanuPane(const ZanuContext& caller, const ZanuSessionPtr& s, std::string_view agent,
                     std::string_view workspace, const ZanuEmit& emit) {
  uint64_t owner = s->tryOwnTurn();
  if (owner == 0) {
    emitSystem(emit, kInFlightNotice);
    zanuEmit(emit, Json{{"type", "done"}});
    return;
  }
  ZanuMessages copy;
  std::string conv;
  {
    std::lock_guard lock(s->mu);
    copy = s->messages;
    conv = s->convID;
  }
  if (copy.empty()) {
    emitSystem(emit, kEmptyNotice);
    endOwnedCommand(s, owner, agent, workspace, emit);
    return;
  }
  archiveZanuSnapshots(agent);
  zanuWriteSlashAckStatus(agent, conv, kCompactingNotice, "working");
  emitSystem(emit, kCompactingNotice);

  ZanuContext ctx(caller, std::chrono::seconds(90));
  auto summary = zanuSummarizeViaGateway(ctx, agent, conv, zanuModel(agent), zanuRenderHistoryForCompaction(copy));
  std::string text = summary ? trimSpace(*summary) : std::string();
  if (text.empty()) {
    zanuWriteSlashAckStatus(agent, conv, kCompactFailedNotice, "completed");
    emitSystem(emit, kCompactFailedNotice);
    endOwnedCommand(s, owner, agent, workspace, emit);
    return;
  }
  bool applied = false;
  {
    std::lock_guard lock(s->mu);
    // "/clear" may have started a new conversation meanwhile: the summary belongs to the old one.
    if (s->convID == conv) {
      s->messages.push_back(Json{{"role", "user"}, {"content", std::string(kZanuSummaryPrefix) + text}});
      s->messages = zanuBalanceToolCalls(s->messages);
      keepConversationBound(s->messages, agent);
      zanuSeedCurrentSnapshot(agent, conv, s->messages);
      applied = true;
    }
  }
  if (applied) {
    zanuWriteSlashAckStatus(agent, conv, kCompactedNotice, "completed");
    emitSystem(emit, kCompactedNotice);
  } else {
    // The caller still hears how its compaction ended; the reply snapshot now holds the
    // "/clear" acknowledgement of the new conversation and stays.
    emitSystem(emit, kCompactFailedNotice);
  }
  endOwnedCommand(s, owner, agent, workspace, emit);
}

void clearZanuPane(std::string_view agent, std::string_view workspace) {
  ZanuSessionPtr s = getZanuSession(agent, workspace);
  s->cancelInFlight();
  // Only an ownership taken here is released here; a cancelled turn or a compaction releases its own.
  uint64_t owner = s->tryOwnTurn();
  std::string conv;
  {
    std::lock_guard lock(s->mu);
    s->messages.clear();
    s->convID = zanuNewConversationID();
    conv = s->convID;
  }
  if (owner != 0) s->forceRelease(owner);
  zanuSeedCurrentSnapshot(agent, conv, {});
  zanuWriteSlashAckStatus(agent, conv, kClearedNotice, "completed");
}

void zanuWriteSlashAckStatus(std::string_view agent, std::string_view conversationID, std::string_view notice,
                             std::string_view status) {
  int64_t historyID = 1;
  aiGatewayCurrentSnapshot current = agentInspectorLoadCurrent(agent);
  if (current.conversation_id == conversationID) historyID = aiGatewayCurrentBodyMaxHistoryID(current.body) + 1;
  std::string ts = formatRFC3339(nowTime(), true);
  aiGatewayReplySnapshot r;
  r.turn_id = "slash-ack";
  r.conversation_id = std::string(conversationID);
  r.history_id = historyID;
  r.status = std::string(status);
  r.started_at = r.updated_at = ts;
  r.answer = std::string(notice);
  r.items = {Json{{"id", 1}, {"type", "text"}, {"text", std::string(notice)}}};
  (void)aiGatewayWriteReplySnapshot(agent, r);
}

void archiveZanuSnapshots(std::string_view agent) {
  std::string dir = aiGatewayHistoryDir(agent);
  if (dir.empty()) return;
  std::string stamp = std::to_string(unixSeconds(nowTime()));
  for (const char* name : {"current.json", "reply.json"}) {
    // The history folder is the agent's to write. Only the server's own link shape
    // ("chat/<conversation>/<name>") is taken as the file's place; any other link is not read,
    // so no archive is named after a place outside the folder.
    auto place = aiGatewayHistoryPlace(agent, name);
    if (!place) return;
    auto bytes = readForeignFile(*place, kRequestFileMaxBytes * 8);
    if (!bytes || bytes->empty()) continue;
    ForeignPath archive = *place;
    if (archive.rel.ends_with(".json")) archive.rel.resize(archive.rel.size() - 5);
    archive.rel += "." + stamp + ".json";
    (void)writeForeignFile(archive, *bytes);
  }
}

Result<std::string> zanuSummarizeViaGateway(const ZanuContext& ctx, std::string_view agent,
                                            std::string_view conversationID, std::string_view model,
                                            std::string_view rendered) {
  Json body = Json::object();
  body["model"] = std::string(model);
  body["max_tokens"] = 1024;
  body["system"] = Json::array({Json{{"type", "text"}, {"text", std::string(kZanuSummarizerPrompt)}}});
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", std::string(rendered)}}});
  auto res = zanuCallGateway(ctx, agent, conversationID, "compact", body, nullptr);
  if (!res) return std::unexpected(res.error());
  return zanuResponseText(res->reply);
}

std::string zanuResponseText(const Json& reply) {
  std::string out;
  const Json* content = reply.is_object() ? getMember(reply, "content") : nullptr;
  if (content == nullptr || !content->is_array()) return out;
  for (const Json& b : *content) {
    if (b.is_object() && slashStringField(b, "type") == "text") out += slashStringField(b, "text");
  }
  return out;
}

std::string zanuRenderHistoryForCompaction(const ZanuMessages& messages) {
  std::string out;
  for (const Json& m : messages) {
    if (!zanuMessageOutcomeKind(m).empty()) continue;
    std::string role = slashStringField(m, "role");
    const Json* c = m.is_object() ? getMember(m, "content") : nullptr;
    if (c != nullptr && c->is_string()) {
      if (!isBlank(c->get_ref<const std::string&>())) out += role + ": " + c->get<std::string>() + "\n";
      continue;
    }
    zanuForEachBlock(m, [&](const Json& b, const std::string& type) {
      if (type == "text") {
        std::string text = slashStringField(b, "text");
        if (!isBlank(text)) out += role + ": " + text + "\n";
      } else if (type == "tool_use") {
        const Json* in = getMember(b, "input");
        std::string input = zanuCutBytes(trimSpace(toJSON(in != nullptr ? *in : Json())), 300);
        out += role + " [调用 " + slashStringField(b, "name") + " " + input + "]\n";
      } else if (type == "tool_result") {
        const Json* rc = getMember(b, "content");
        out += "工具结果: " + zanuCutBytes(trimSpace(zanuToolResultText(rc != nullptr ? *rc : Json())), 400) + "\n";
      }
    });
  }
  return out;
}

}  // namespace zanu
