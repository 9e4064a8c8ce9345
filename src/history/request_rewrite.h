#pragma once
// The body the gateway forwards: the pane's default model, an Anthropic "system" as text
// blocks, and, for upstreams other than the public Anthropic and OpenAI APIs, the thinking
// switch from the pane's or the system's thinking mode and a "tool_choice" in function form.
#include <string>
#include <string_view>
#include "base/json.h"

namespace zanu {

// The body re-encoded with sorted keys; returned as received when it is not blank and not a
// JSON object (or null), or cannot be encoded.
// decoded (when given) receives the returned body decoded, with its keys in order, when it is
// a JSON object; it is left alone otherwise. The caller decodes the body once.
std::string agentInspectorRewriteRequestBody(std::string_view providerKind, std::string_view agentId,
                                             std::string_view body, std::string_view upstreamHost,
                                             Json* decoded = nullptr);

// True for every host but the public Anthropic and OpenAI API hosts (port and case ignored).
bool shouldDisableThinkingForHost(std::string_view host);

void agentInspectorOverrideModel(Json& body, std::string_view agentId);
void agentInspectorNormalizeAnthropicSystem(Json& body);
// The pane's mode, else the "gateway_thinking" setting, else "disabled".
std::string agentInspectorThinkingMode(std::string_view agentId);
void agentInspectorNormalizeToolChoice(Json& body, std::string_view providerKind);

}  // namespace zanu
