#include "history/chat_turns.h"

#include <algorithm>

#include "base/strings.h"
#include "base/timeutil.h"
#include "gateway/history_files.h"
#include "gateway/request_ids.h"
#include "gateway/value_helpers.h"
#include "history/inspector_current.h"
#include "history/tool_display.h"

namespace zanu {

namespace {

struct ChatStep {
  int64_t index;
  Json step;
  bool tool;
};

int64_t chatUnix(const std::string& t) {
  std::string s = trimSpace(t);
  if (s.empty()) return 0;
  auto p = parseRFC3339(s);
  return p ? unixSeconds(*p) : 0;
}

}  // namespace

agentInspectorChatTurnContext agentInspectorChatTurnContextOf(const aiGatewayCurrentSnapshot& current,
                                                              const aiGatewayReplySnapshot& reply) {
  agentInspectorChatTurnContext ctx;
  ctx.liveQuestion = agentInspectorNormalizeQuestion(aiGatewayCurrentQuestion(current));
  ctx.liveStatus = toLowerASCII(aiGatewayFirstNonEmpty({reply.status, current.status, "idle"}));
  agentInspectorUsageMetrics usage = agentInspectorCurrentUsageMetrics(reply);
  if (usage.found) {
    ctx.liveCredit = usage.cost;
  } else if (reply.cost_credit > 0) {
    ctx.liveCredit = reply.cost_credit;
  }
  ctx.liveReply = !isBlank(reply.turn_id);
  ctx.replyModel = aiGatewayReplyPrimaryModel(reply);
  ctx.currentModel = current.model;
  return ctx;
}

std::string agentInspectorChatTurnContextKey(const agentInspectorChatTurnContext& ctx) {
  // Lengths first, so no text can pass for another's boundary; the credit as written.
  std::string key;
  for (const std::string* t : {&ctx.liveQuestion, &ctx.liveStatus, &ctx.replyModel, &ctx.currentModel}) {
    key += std::to_string(t->size());
    key += ':';
    key += *t;
  }
  key += ctx.liveReply ? "|live|" : "|idle|";
  key += toJSON(Json(ctx.liveCredit));
  return key;
}

std::vector<Json> agentInspectorBuildChatTurnsFromRecords(const std::vector<aiGatewayMessageRecord>& records,
                                                          const aiGatewayCurrentSnapshot& current,
                                                          const aiGatewayReplySnapshot& reply) {
  return agentInspectorBuildChatTurns(records, agentInspectorChatTurnContextOf(current, reply));
}

namespace {

// The chat turn of one record, or null when its question is blank.
Json chatTurnOf(const aiGatewayMessageRecord& rec, const agentInspectorChatTurnContext& ctx) {
  std::string q = agentInspectorCanonicalQuestion(rec.Q);
  if (isBlank(q)) return Json();
  std::string thinking = trimSpace(rec.Thinking);
  std::string answer = trimSpace(rec.A);
  std::vector<ChatStep> steps;
  // Keys in byte order throughout, so the view is written without a sorted copy.
  if (!thinking.empty()) steps.push_back({-1, Json{{"text", thinking}, {"type", "thinking"}}, false});
  for (const auto& call : rec.ToolCalls) {
    if (isBlank(call.name)) continue;
    Json display = sortedKeys(agentInspectorBuildToolDisplay(call.name, call.input, call.output, call.index));
    steps.push_back({call.index, Json{{"tools", Json::array({std::move(display)})}, {"type", "tool"}}, true});
  }
  if (!answer.empty()) steps.push_back({1073741824, Json{{"text", answer}, {"type", "text"}}, false});
  auto rank = [](const ChatStep& s) { return s.tool && s.index == 0 ? 0 : (s.index == -1 ? 1 : 2); };
  std::stable_sort(steps.begin(), steps.end(), [&](const ChatStep& a, const ChatStep& b) {
    int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    return ra == 2 && a.index < b.index;
  });
  Json stepList = Json::array();
  for (auto& s : steps) stepList.push_back(std::move(s.step));

  int64_t startTS = chatUnix(rec.QTime);
  int64_t ts = chatUnix(rec.ATime);
  if (ts == 0) ts = startTS;
  bool hasTools = !rec.ToolCalls.empty();
  std::string status = !answer.empty() ? "text" : (!hasTools && thinking.empty() ? "done" : "tool_use");
  double credit = 0;
  bool running = false;
  // The snapshots' model is the model of their own turn: an earlier turn of the conversation
  // that records none is not named after it (it may have been served by another model).
  const bool snapshotsTurn = agentInspectorNormalizeQuestion(q) == ctx.liveQuestion;
  if (ctx.liveReply && snapshotsTurn) {
    const std::string& w = ctx.liveStatus;
    // The turn is still under way: its status says what it holds so far, not how it ended.
    running = w == "working" || w == "thinking" || w == "tool_use" || w == "tool_call" || w == "streaming";
    if (w == "done" || w == "idle" || w == "text" || w == "completed") {
      status = !answer.empty() ? "text" : (hasTools || !thinking.empty() ? "tool_use" : "pending");
    } else if (w == "working" || w == "thinking" || w == "tool_use" || w == "tool_call") {
      status = "tool_use";
    } else if (w == "streaming") {
      status = "streaming";
    } else if (answer.empty() && !hasTools && thinking.empty()) {
      status = "pending";
    }
    credit = ctx.liveCredit;
  }
  Json turn = Json::object();
  turn.get_ref<Json::object_t&>().reserve(8);  // growing an object copies its values
  turn["a"] = answer;
  turn["credit"] = credit;
  turn["model"] = snapshotsTurn ? aiGatewayFirstNonEmpty({rec.Model, ctx.replyModel, ctx.currentModel}) : rec.Model;
  turn["q"] = q;
  if (running) turn["running"] = true;
  turn["start_ts"] = startTS;
  turn["status"] = status;
  turn["steps"] = std::move(stepList);
  turn["ts"] = ts;
  return turn;
}

}  // namespace

std::vector<Json> agentInspectorBuildChatTurns(const std::vector<aiGatewayMessageRecord>& records,
                                               const agentInspectorChatTurnContext& ctx) {
  std::vector<Json> turns;
  for (const auto& rec : records) {
    if (Json turn = chatTurnOf(rec, ctx); !turn.is_null()) turns.push_back(std::move(turn));
  }
  return turns;
}

std::string agentInspectorChatTurnsText(const std::vector<aiGatewayMessageRecord>& records,
                                        const agentInspectorChatTurnContext& ctx) {
  // A long history's view runs to megabytes: grown by doubling it would be copied (and its fresh
  // pages faulted in) several times.
  std::vector<std::string> pieces;
  pieces.reserve(records.size());
  size_t total = 2;
  for (const auto& rec : records) {
    Json turn = chatTurnOf(rec, ctx);
    if (turn.is_null()) continue;
    pieces.push_back(toJSON(turn));
    total += pieces.back().size() + 1;
  }
  std::string out;
  out.reserve(total);
  out += '[';
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ',';
    out += pieces[i];
  }
  out += ']';
  return out;
}

}  // namespace zanu
