#include "history/request_rewrite.h"

#include "base/outside_addresses.h"
#include "base/strings.h"
#include "core/global_settings.h"
#include "gateway/runtime_ai.h"

namespace zanu {

namespace {

std::string hostOnly(std::string_view host) {
  std::string h = toLowerASCII(trimSpace(host));
  if (auto colon = h.find(':'); colon != std::string::npos) h.resize(colon);
  return h;
}

}  // namespace

bool shouldDisableThinkingForHost(std::string_view host) {
  std::string h = hostOnly(host);
  if (h.empty()) return true;
  return h != hostOnly(outsideAddress(OutsideAddress::AnthropicAPIHost)) &&
         h != hostOnly(outsideAddress(OutsideAddress::OpenAIAPIHost));
}

void agentInspectorOverrideModel(Json& body, std::string_view agentId) {
  if (!body.is_object()) return;
  if (std::string model = loadPaneDefaultModel(agentId); !model.empty()) body["model"] = model;
}

void agentInspectorNormalizeAnthropicSystem(Json& body) {
  if (!body.is_object()) return;
  auto it = body.find("system");
  if (it == body.end() || it->is_null()) return;
  if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    if (isBlank(text)) {
      body.erase(it);
    } else {
      *it = Json::array({Json{{"type", "text"}, {"text", text}}});
    }
    return;
  }
  if (!it->is_array()) return;
  Json blocks = Json::array();
  for (const auto& e : *it) {
    if (e.is_object()) {
      Json block = e;
      if (!block.contains("type")) block["type"] = "text";
      blocks.push_back(std::move(block));
    } else if (e.is_string()) {
      if (!isBlank(e.get_ref<const std::string&>())) blocks.push_back(Json{{"type", "text"}, {"text", e}});
    } else {
      blocks.push_back(e);
    }
  }
  *it = std::move(blocks);
}

std::string agentInspectorThinkingMode(std::string_view agentId) {
  if (std::string mode = paneThinkingMode(agentId); !mode.empty()) return mode;
  auto settings = globalSettingsShared();
  if (const Json* g = getMember(*settings, "gateway_thinking"); g && g->is_string()) {
    if (std::string mode = normalizeThinkingMode(g->get<std::string>()); !mode.empty()) return mode;
  }
  return "disabled";
}

void agentInspectorNormalizeToolChoice(Json& body, std::string_view /*providerKind*/) {
  if (!body.is_object()) return;
  auto it = body.find("tool_choice");
  if (it == body.end() || it->is_null()) return;
  if (!it->is_object()) {
    body.erase(it);
    return;
  }
  const Json* t = getMember(*it, "type");
  std::string type = t && t->is_string() ? toLowerASCII(trimSpace(t->get<std::string>())) : "";
  if (type == "none") {
    body.erase("tool_choice");
    body.erase("tools");
  } else if (type == "tool") {
    const Json* name = getMember(*it, "name");
    if (name && name->is_string() && !isBlank(name->get_ref<const std::string&>())) {
      *it = Json{{"type", "function"}, {"function", Json{{"name", *name}}}};
    } else {
      body.erase(it);
    }
  } else if (type != "function") {
    body.erase(it);
  }
}

std::string agentInspectorRewriteRequestBody(std::string_view providerKind, std::string_view agentId,
                                             std::string_view body, std::string_view upstreamHost, Json* decoded) {
  bool disableThinking = shouldDisableThinkingForHost(upstreamHost);
  Json obj = Json::object();
  if (!isBlank(body)) {
    auto parsed = parseJSON(body);
    if (!parsed) return std::string(body);
    // A JSON null stays absent through every step.
    if (parsed->is_null()) return "null";
    if (!parsed->is_object()) return std::string(body);
    obj = std::move(*parsed);
  }
  agentInspectorOverrideModel(obj, agentId);
  if (providerKind == "anthropic") agentInspectorNormalizeAnthropicSystem(obj);
  if (disableThinking) {
    std::string mode = agentInspectorThinkingMode(agentId);
    obj.erase("enable_thinking");
    if (auto extra = obj.find("extra_body"); extra != obj.end() && extra->is_object()) {
      extra->erase("enable_thinking");
    }
    if (mode == "enabled") {
      obj["thinking"] = Json{{"type", "enabled"}};
    } else if (mode == "disabled") {
      obj["thinking"] = Json{{"type", "disabled"}};
    }
    agentInspectorNormalizeToolChoice(obj, providerKind);
  }
  if (decoded) {
    // The sorted copy is what decoding the sorted text gives; it is written as that text.
    Json sorted = sortedKeys(std::move(obj));
    std::string out = toJSON(sorted);
    *decoded = std::move(sorted);
    return out;
  }
  return toJSONSorted(obj);
}

}  // namespace zanu
