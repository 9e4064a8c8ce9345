#include "agent/zanu_tool_loop.h"

#include "agent/lite_config.h"
#include "agent/zanu_session.h"
#include "agent/zanu_stream.h"
#include "agent/zanu_tools.h"
#include "base/strings.h"

namespace zanu {

namespace {

std::string loopStringField(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? getMember(obj, key) : nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Whether a reply holds text that is not blank or a tool call.
bool answersSomething(const Json& blocks) {
  for (const Json& b : blocks) {
    if (!b.is_object()) continue;
    std::string type = loopStringField(b, "type");
    if (type == "tool_use") return true;
    if (type == "text" && !isBlank(loopStringField(b, "text"))) return true;
  }
  return false;
}

// Ends the window with an outcome message in the conversation and the snapshot.
bool endWithOutcome(zanuSession& s, std::string_view agent, bool cancelled, const std::string& errorText,
                    const ZanuEmit& emit) {
  // A failed turn keeps its reason beside the outcome: a reload still says why no reply came.
  const std::string_view kind = cancelled ? "cancelled" : "error";
  const std::string_view reason = cancelled ? std::string_view() : std::string_view(errorText);
  s.messages.push_back(zanuOutcomeMessage(kind, reason));
  zanuEmit(emit, Json{{"type", "error"}, {"error", cancelled ? std::string("已取消") : errorText}});
  zanuBalanceToolCallsInPlace(s.messages);
  zanuAttachOutcomeToSnapshot(agent, kind, reason);
  return false;
}

}  // namespace

bool zanuRunWindowLocked(const ZanuContext& ctx, zanuSession& s, std::string_view agent,
                         std::string_view workspace, const ZanuEmit& emit) {
  const std::string model = zanuModel(agent);
  zanuBalanceToolCallsInPlace(s.messages);
  const liteResolved lite = resolveLiteConfig(agent, workspace);

  for (int round = 0; round < kZanuMaxRounds; ++round) {
    if (ctx.cancelled()) return endWithOutcome(s, agent, true, "", emit);

    Json body = Json::object();
    body["model"] = model;
    body["max_tokens"] = 2048;
    body["system"] = Json::array({Json{{"type", "text"}, {"text", lite.System}, {"cache_control", Json{{"type", "ephemeral"}}}}});
    body["messages"] = nullptr;  // written from the session's messages, uncopied
    Json tools = zanuCachedToolDefs(lite);
    if (tools.is_array() && !tools.empty()) body["tools"] = std::move(tools);
    body["stream"] = true;
    std::string encoded = zanuEncodeRequestBody(body, s.messages, &s.requestCache);

    // The snapshot holds the request as sent: its system prompt and tools count in the
    // history view's breakdown and show in the inspector like any agent's.
    zanuSeedCurrentSnapshot(agent, s.convID, s.messages, &body);
    s.publishTurnLocked();
    auto res = zanuCallGatewayEncoded(ctx, agent, s.convID, "", std::move(encoded), emit);
    if (!res) return endWithOutcome(s, agent, ctx.cancelled(), res.error().message, emit);

    const Json& reply = res->reply;
    const Json* contentV = getMember(reply, "content");
    Json blocks = contentV != nullptr && contentV->is_array() ? *contentV : Json::array();
    std::string stopReason = loopStringField(reply, "stop_reason");

    auto [rescued, found] = zanuRescueDSML(blocks, round);
    if (found) {
      blocks = std::move(rescued);
      stopReason = "tool_use";
    }
    // A first reply with neither text nor a tool call leaves the whole turn without an
    // answer: it ends failed with the reason, so the user sees why none came and can retry,
    // never a silent success. After tools ran, a closing reply may well say nothing more.
    if (round == 0 && !answersSomething(blocks)) {
      return endWithOutcome(s, agent, false,
                            "the model sent an empty reply (stop reason: " +
                                (stopReason.empty() ? std::string("none") : stopReason) + ")",
                            emit);
    }
    if (!blocks.empty()) s.messages.push_back(Json{{"role", "assistant"}, {"content", blocks}});
    s.publishTurnLocked();

    Json results = Json::array();
    for (const Json& b : blocks) {
      if (!b.is_object()) continue;
      std::string type = loopStringField(b, "type");
      if (type == "text") {
        std::string text = loopStringField(b, "text");
        if (!res->streamed && !isBlank(text)) zanuEmit(emit, Json{{"type", "text"}, {"text", text}});
      } else if (type == "tool_use") {
        std::string name = loopStringField(b, "name");
        std::string id = loopStringField(b, "id");
        const Json* in = getMember(b, "input");
        Json input = in != nullptr && in->is_object() ? *in : Json();
        std::string result = zanuRunTool(agent, name, input, lite);
        zanuEmit(emit, Json{{"type", "tool"},
                            {"name", name},
                            {"arg", toJSON(input)},
                            {"result", zanuCutBytes(trimSpace(result), 600)}});
        results.push_back(Json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", std::move(result)}});
      }
    }

    if (results.empty()) {
      zanuBalanceToolCallsInPlace(s.messages);
      return true;
    }
    // Tools that ran keep their real results, even when the model did not stop for them.
    s.messages.push_back(Json{{"role", "user"}, {"content", std::move(results)}});
    if (stopReason != "tool_use") {
      zanuBalanceToolCallsInPlace(s.messages);
      return true;
    }
  }
  zanuEmit(emit, Json{{"type", "error"}, {"error", "tool loop exceeded " + std::to_string(kZanuMaxRounds) + " rounds, stopping"}});
  zanuBalanceToolCallsInPlace(s.messages);
  return false;
}

}  // namespace zanu
