#include "gateway/providers_api.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "base/credential_mask.h"
#include "base/env.h"
#include "base/strings.h"
#include "core/bind_route.h"
#include "core/db.h"
#include "core/global_config.h"
#include "core/pane_ids.h"
#include "core/pane_row.h"
#include "core/state_paths.h"
#include "core/tokens.h"
#include "gateway/provider_test.h"
#include "gateway/providers_config.h"
#include "gateway/runtime_ai.h"
#include "net/frame.h"

namespace zanu {

namespace {

constexpr std::string_view kProvidersPrefix = "/api/providers/";
constexpr std::string_view kPersistFailed = "failed to persist providers: ";

Error providerBadRequest(std::string message) { return Error(std::move(message), ErrorKind::BadRequest); }

bool providerKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// A text member trimmed; "" when absent or not text.
std::string providerItemText(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? getMember(obj, key) : nullptr;
  return v && v->is_string() ? trimSpace(v->get<std::string>()) : std::string();
}

std::string providerURLTrimmed(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// An object of texts rebuilt from a body value: keys trimmed (and lower-cased when asked),
// values trimmed, entries with an empty key or value dropped; a value that is no object gives {}.
Json providerTextMap(const Json& value, bool lowerKeys) {
  Json out = Json::object();
  if (!value.is_object()) return out;
  for (const auto& [k, v] : value.items()) {
    std::string key = trimSpace(k);
    if (lowerKeys) key = toLowerASCII(key);
    std::string val = v.is_string() ? trimSpace(v.get<std::string>()) : std::string();
    if (key.empty() || val.empty()) continue;
    out[key] = val;
  }
  return out;
}

// The request body of a change: an object, or null (kept for the "body required" answer);
// none for anything else.
std::optional<Json> decodeProviderBody(const std::string& text) {
  auto parsed = parseJSON(text);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return std::nullopt;
  return parsed;
}

// global.json for a change: an error when it exists but does not parse (it is left alone).
Result<Json> readProvidersDocument() {
  auto cfg = readGlobalJSONConfig();
  if (!cfg) return std::unexpected(cfg.error());
  return cfg->is_object() ? *cfg : Json::object();
}

// global.json for a read: a damaged file reads as empty.
Json readProvidersDocumentOrEmpty() {
  auto cfg = readGlobalJSONConfig();
  return cfg && cfg->is_object() ? *cfg : Json::object();
}

// The items array of a document, or nullptr when there is none.
Json* providerItemsOf(Json& doc) {
  auto p = doc.find("providers");
  if (p == doc.end() || !p->is_object()) return nullptr;
  auto items = p->find("items");
  if (items == p->end() || !items->is_array()) return nullptr;
  return &*items;
}

// The position of the first object item whose trimmed key equals key in any letter case.
std::optional<size_t> findProviderItem(const Json* items, std::string_view key) {
  if (items == nullptr) return std::nullopt;
  const std::string want = trimSpace(key);
  for (size_t i = 0; i < items->size(); ++i) {
    const Json& item = (*items)[i];
    if (item.is_object() && equalFoldASCII(providerItemText(item, "key"), want)) return i;
  }
  return std::nullopt;
}

// Why a token without the master's rights may not make this change, or "" when it may: a
// stored key goes only to an address the master set. Moving a keyed provider (its url or its
// protocol) therefore needs a key of the request's own; and the two built-in providers get the
// key of the server's environment back at every start, whatever key the request brought.
std::string keyMoveRefusal(const Json& stored, const Json& item) {
  auto url = [](const Json& p) { return providerURLTrimmed(providerItemText(p, "url")); };
  auto protocol = [](const Json& p) { return toLowerASCII(providerItemText(p, "protocol")); };
  const bool moved = url(stored) != url(item) || protocol(stored) != protocol(item);
  if (!moved) return "";
  const std::string key = providerItemText(item, "key");
  if (providerKeyProtected(key) && !trimSpace(getEnv("ZANU_AI_GATEWAY_LLM_API_KEY").value_or("")).empty()) {
    return "provider " + key +
           " is keyed from the server's environment; only the master token changes its url or protocol";
  }
  const std::string storedKey = providerItemText(stored, "apiKey");
  if (!storedKey.empty() && providerItemText(item, "apiKey") == storedKey) {
    return "changing a provider's url or protocol needs the master token or a new apiKey in the same request";
  }
  return "";
}

void providersPersistFailed(ResponseWriter& w, const Error& e) {
  httpErr(w, 500, std::string(kPersistFailed) + e.message);
}

void replyProvider(ResponseWriter& w, const Json& item) {
  Json out = Json::object();
  out["success"] = true;
  out["provider"] = maskProviderItem(item);
  J(w, out);
}

void createProvider(ResponseWriter& w, Request& r) {
  auto body = decodeProviderBody(r.body);
  if (!body) return httpErr(w, 400, "invalid request body");
  std::lock_guard lock(globalJSONMu());
  auto doc = readProvidersDocument();
  if (!doc) return providersPersistFailed(w, doc.error());
  Json& providers = (*doc)["providers"];
  if (!providers.is_object()) providers = Json::object();
  if (!providers.contains("items") || !providers["items"].is_array()) providers["items"] = Json::array();
  Json& items = providers["items"];
  auto item = sanitizeProviderDraft(*body, nullptr);
  if (!item) return httpErr(w, httpStatusFor(item.error()), item.error().message);
  const std::string key = providerItemText(*item, "key");
  if (findProviderItem(&items, key)) return httpErr(w, 409, "provider key already exists: " + key);
  items.push_back(*item);
  if (auto st = writeGlobalJSONConfig(*doc); !st) return providersPersistFailed(w, st.error());
  replyProvider(w, *item);
}

void readProvider(ResponseWriter& w, const std::string& key) {
  std::optional<Json> found;
  {
    std::lock_guard lock(globalJSONMu());
    Json doc = readProvidersDocumentOrEmpty();
    const Json* items = providerItemsOf(doc);
    if (auto at = findProviderItem(items, key)) found = (*items)[*at];
  }
  if (!found) return httpErr(w, 404, "provider not found: " + key);
  Json out = Json::object();
  out["provider"] = maskProviderItem(*found);
  J(w, out);
}

void updateProvider(ResponseWriter& w, Request& r, const std::string& key) {
  auto body = decodeProviderBody(r.body);
  if (!body) return httpErr(w, 400, "invalid request body");
  std::lock_guard lock(globalJSONMu());
  auto doc = readProvidersDocument();
  if (!doc) return providersPersistFailed(w, doc.error());
  Json* items = providerItemsOf(*doc);
  auto at = findProviderItem(items, key);
  if (!at) return httpErr(w, 404, "provider not found: " + key);
  Json& stored = (*items)[*at];
  if (body->is_null()) return httpErr(w, 400, "provider body required");
  if (const Json* k = getMember(*body, "key"); k && k->is_string()) {
    std::string sent = trimSpace(k->get<std::string>());
    if (!sent.empty() && !equalFoldASCII(sent, trimSpace(key))) {
      return httpErr(w, 400, "provider key cannot be changed");
    }
  }
  // The stored spelling stays: the gateway's own lookups (defaults, pane choices) compare keys
  // exactly, so a path written in other letters must not detach the item from them.
  (*body)["key"] = providerItemText(stored, "key");
  auto item = sanitizeProviderDraft(*body, &stored);
  if (!item) return httpErr(w, httpStatusFor(item.error()), item.error().message);
  if (!callerHasFullAccess(r)) {
    if (std::string refused = keyMoveRefusal(stored, *item); !refused.empty()) return httpErr(w, 403, refused);
  }
  stored = *item;
  if (auto st = writeGlobalJSONConfig(*doc); !st) return providersPersistFailed(w, st.error());
  replyProvider(w, *item);
}

void deleteProvider(ResponseWriter& w, const std::string& key) {
  if (providerKeyProtected(key)) return httpErr(w, 403, "provider is protected and cannot be deleted: " + key);
  std::lock_guard lock(globalJSONMu());
  auto doc = readProvidersDocument();
  if (!doc) return providersPersistFailed(w, doc.error());
  Json* items = providerItemsOf(*doc);
  auto at = findProviderItem(items, key);
  if (!at) return httpErr(w, 404, "provider not found: " + key);
  const std::string itemKey = providerItemText((*items)[*at], "key");

  std::vector<std::string> refs;
  const Json& providers = (*doc)["providers"];
  if (const Json* defaults = getMember(providers, "default"); defaults && defaults->is_object()) {
    for (const auto& [agentType, v] : defaults->items()) {
      if (v.is_string() && equalFoldASCII(trimSpace(v.get<std::string>()), itemKey)) {
        refs.push_back("providers.default." + agentType);
      }
    }
  }
  for (const std::string& pane : panesReferencingProvider(itemKey)) refs.push_back("pane " + pane);
  std::sort(refs.begin(), refs.end());
  if (!refs.empty()) {
    Json out = Json::object();
    out["detail"] = "provider is still referenced; remove the references first";
    out["references"] = refs;
    w.header().set("Content-Type", "application/json");
    w.writeHeader(409);
    J(w, out);
    return;
  }
  items->erase(items->begin() + static_cast<std::ptrdiff_t>(*at));
  if (auto st = writeGlobalJSONConfig(*doc); !st) return providersPersistFailed(w, st.error());
  J(w, Json{{"success", true}});
}

}  // namespace

const std::vector<std::string>& providerAgentTypeSlots() {
  static const std::vector<std::string> slots = {"claude", "zanu", "codex", "gemini", "opencode"};
  return slots;
}

bool providerKeyValid(std::string_view key) {
  if (key.empty()) return false;
  const char c0 = key.front();
  if (!((c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z') || (c0 >= '0' && c0 <= '9'))) return false;
  return std::all_of(key.begin(), key.end(), providerKeyChar);
}

bool providerKeyProtected(std::string_view key) {
  const std::string k = trimSpace(key);
  return equalFoldASCII(k, "defaultAnthropic") || equalFoldASCII(k, "defaultOpenAi");
}

Result<Json> sanitizeProviderDraft(const Json& body, const Json* stored) {
  if (body.is_null()) return std::unexpected(providerBadRequest("provider body required"));
  if (!body.is_object()) return std::unexpected(providerBadRequest("invalid request body"));
  Json item = Json::object();
  if (stored != nullptr && stored->is_object()) {
    item = *stored;
  } else {
    // A new item lists its fields in this order; every one is filled below.
    for (const char* k : {"key", "name", "url", "protocol", "apiKey", "defaultModel"}) item[k] = "";
  }
  const std::string storedAPIKey = stored ? providerItemText(*stored, "apiKey") : std::string();
  for (const char* k : {"key", "name", "url", "protocol", "apiKey", "defaultModel"}) {
    const Json* v = getMember(body, k);
    if (v == nullptr) continue;
    std::string val = v->is_string() ? trimSpace(v->get<std::string>()) : std::string();
    if (std::string_view(k) == "url") val = providerURLTrimmed(std::move(val));
    if (std::string_view(k) == "protocol") val = toLowerASCII(val);
    // The masked form the list showed, sent back unchanged, keeps the stored key.
    if (std::string_view(k) == "apiKey" && stored != nullptr && val == maskCredential(storedAPIKey)) continue;
    item[k] = val;
  }
  const std::string key = providerItemText(item, "key");
  if (key.empty()) return std::unexpected(providerBadRequest("provider key is required"));
  if (!providerKeyValid(key)) {
    return std::unexpected(providerBadRequest("provider key must match " + std::string(kProviderKeyPattern)));
  }
  item["key"] = key;
  if (providerItemText(item, "name").empty()) item["name"] = key;
  if (providerItemText(item, "url").empty()) return std::unexpected(providerBadRequest("provider url is required"));
  const std::string protocol = toLowerASCII(providerItemText(item, "protocol"));
  if (protocol != "openai" && protocol != "anthropic") {
    return std::unexpected(providerBadRequest("provider protocol must be openai or anthropic"));
  }
  item["protocol"] = protocol;
  if (!item.contains("apiKey")) item["apiKey"] = "";
  if (!item.contains("defaultModel")) item["defaultModel"] = "";
  if (const Json* v = getMember(body, "defaultModels")) item["defaultModels"] = providerTextMap(*v, true);
  if (const Json* v = getMember(body, "models")) {
    Json models = Json::array();
    if (v->is_array()) {
      for (const Json& m : *v) {
        if (!m.is_string()) continue;
        std::string s = trimSpace(m.get<std::string>());
        if (!s.empty()) models.push_back(s);
      }
    }
    item["models"] = models;
  }
  if (const Json* v = getMember(body, "modelMapping")) item["modelMapping"] = providerTextMap(*v, false);
  return item;
}

Json maskProviderItem(const Json& item) {
  Json out = item;
  if (out.is_object() && out.contains("apiKey")) {
    const Json& k = out["apiKey"];
    out["apiKey"] = maskCredential(k.is_string() ? k.get<std::string>() : std::string());
  }
  // An item is a free-form map, not a record: replies write its members in key order.
  return sortedKeys(std::move(out));
}

Json providersPayload(const Json& cfg) {
  Json defaults = Json::object();
  Json items = Json::array();
  if (const Json* p = cfg.is_object() ? getMember(cfg, "providers") : nullptr; p && p->is_object()) {
    if (const Json* d = getMember(*p, "default"); d && d->is_object()) {
      for (const auto& [k, v] : d->items()) {
        if (v.is_string()) defaults[toLowerASCII(trimSpace(k))] = trimSpace(v.get<std::string>());
      }
    }
    if (const Json* list = getMember(*p, "items"); list && list->is_array()) {
      for (const Json& item : *list) {
        if (item.is_object()) items.push_back(maskProviderItem(item));
      }
    }
  }
  Json out = Json::object();
  out["defaults"] = sortedKeys(std::move(defaults));
  out["items"] = items;
  out["agent_type_slots"] = providerAgentTypeSlots();
  out["source"] = "global_json";
  out["source_path"] = statePaths().globalJSONPath;
  return out;
}

std::vector<std::string> panesReferencingProvider(std::string_view key) {
  std::vector<std::string> out;
  const std::string want = trimSpace(key);
  if (want.empty() || db() == nullptr) return out;
  auto ids = listPaneIDs();
  if (!ids) return out;
  for (const std::string& id : *ids) {
    auto row = loadPaneRow(id);
    if (!row || !*row || trimSpace((*row)->config).empty()) continue;
    auto override_ = extractRuntimeAIFromConfigJSON((*row)->config);
    if (override_ && equalFoldASCII(trimSpace(override_->provider_name), want)) out.push_back(shortPaneID(id));
  }
  return out;
}

void handleProviders(ResponseWriter& w, Request& r) {
  if (r.method == "GET") {
    // The kept parse, read in place (a damaged file reads as empty).
    auto cfg = readGlobalJSONConfigShared(statePaths().globalJSONPath);
    const Json empty = Json::object();
    return J(w, providersPayload(cfg->has_value() ? **cfg : empty));
  }
  if (r.method == "POST") return createProvider(w, r);
  httpErr(w, 405, "method not allowed");
}

void handleProviderByKey(ResponseWriter& w, Request& r, const std::string& key) {
  if (r.method == "GET") return readProvider(w, key);
  if (r.method == "PUT" || r.method == "PATCH") return updateProvider(w, r, key);
  if (r.method == "DELETE") return deleteProvider(w, key);
  httpErr(w, 405, "method not allowed");
}

void handleProviderDefaults(ResponseWriter& w, Request& r) {
  auto body = decodeProviderBody(r.body);
  if (!body) return httpErr(w, 400, "invalid request body");
  Json changes = Json::object();
  if (body->is_object()) {
    const Json* nested = getMember(*body, "default");
    changes = nested && nested->is_object() ? *nested : *body;
  }
  std::lock_guard lock(globalJSONMu());
  auto doc = readProvidersDocument();
  if (!doc) return providersPersistFailed(w, doc.error());
  Json& providers = (*doc)["providers"];
  if (!providers.is_object()) providers = Json::object();
  if (!providers.contains("default") || !providers["default"].is_object()) providers["default"] = Json::object();

  struct Known {
    std::string key, protocol;
  };
  std::map<std::string, Known> table;
  if (const Json* items = getMember(providers, "items"); items && items->is_array()) {
    for (const Json& item : *items) {
      if (!item.is_object()) continue;
      std::string k = providerItemText(item, "key");
      if (k.empty()) continue;
      table.emplace(toLowerASCII(k), Known{k, normalizeAIGatewayProvider(providerItemText(item, "protocol"))});
    }
  }
  Json defaults = providers["default"];
  for (const auto& [rawType, v] : changes.items()) {
    const std::string agentType = toLowerASCII(trimSpace(rawType));
    if (agentType.empty()) continue;
    const std::string value = v.is_string() ? trimSpace(v.get<std::string>()) : std::string();
    if (value.empty()) {
      defaults.erase(agentType);
      continue;
    }
    auto found = table.find(toLowerASCII(value));
    if (found == table.end()) {
      return httpErr(w, 400, "unknown provider key " + quoteQ(value) + " for agent type " + quoteQ(agentType));
    }
    const std::string need = runtimeAIExpectedProtocolForAgentType(agentType);
    const std::string& have = found->second.protocol;
    if (!need.empty() && !have.empty() && need != have) {
      return httpErr(w, 400, "agent type " + quoteQ(agentType) + " requires a " + need + " provider, but " +
                                 quoteQ(value) + " uses " + have);
    }
    // The item's own spelling: the gateway compares the default with item keys exactly.
    defaults[agentType] = found->second.key;
  }
  providers["default"] = defaults;
  if (auto st = writeGlobalJSONConfig(*doc); !st) return providersPersistFailed(w, st.error());
  Json out = Json::object();
  out["success"] = true;
  out["defaults"] = sortedKeys(std::move(defaults));
  J(w, out);
}

void handleProvidersSub(ResponseWriter& w, Request& r) {
  std::string_view rest = r.path;
  if (rest.starts_with(kProvidersPrefix)) rest.remove_prefix(kProvidersPrefix.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return handleProviders(w, r);
  if (rest == "test") {
    if (r.method != "POST") return httpErr(w, 405, "method not allowed");
    return handleProviderTest(w, r);
  }
  if (rest == "defaults") {
    if (r.method != "PUT" && r.method != "POST") return httpErr(w, 405, "method not allowed");
    return handleProviderDefaults(w, r);
  }
  if (rest.find('/') != std::string_view::npos) return httpErr(w, 404, "not found");
  handleProviderByKey(w, r, trimSpace(rest));
}

void registerGatewayRoutes(Router& router) {
  bindRoute(router, "/api/providers", RouteClass::WA, handleProviders);
  bindRoute(router, "/api/providers/", RouteClass::WA, handleProvidersSub);
}

}  // namespace zanu
