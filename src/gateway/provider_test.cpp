#include "gateway/provider_test.h"

#include <optional>

#include "base/strings.h"
#include "core/global_config.h"
#include "core/state_paths.h"
#include "net/frame.h"
#include "net/http_client.h"

namespace zanu {

namespace {

std::string providerTestText(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? getMember(obj, key) : nullptr;
  return v && v->is_string() ? trimSpace(v->get<std::string>()) : std::string();
}

// Why an endpoint cannot be requested; none when it can. Only plain web addresses are tried:
// the server must not be turned into a client of other schemes by a draft's url.
std::optional<std::string> providerTestURLProblem(const std::string& endpoint) {
  for (unsigned char c : endpoint) {
    if (c <= 0x20 || c == 0x7f) return "invalid provider url: white space or control character";
  }
  auto sep = endpoint.find("://");
  if (sep == std::string::npos) return "invalid provider url: missing scheme";
  const std::string scheme = toLowerASCII(endpoint.substr(0, sep));
  if (scheme != "http" && scheme != "https") return "unsupported protocol scheme " + quoteQ(scheme);
  std::string rest = endpoint.substr(sep + 3);
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (host.empty() || host.front() == ':') return "invalid provider url: missing host";
  return std::nullopt;
}

}  // namespace

Json providerTestResult::toJson() const {
  Json out = Json::object();
  out["ok"] = OK;
  if (Status != 0) out["status"] = Status;
  out["duration_ms"] = DurationMS;
  if (!Endpoint.empty()) out["endpoint"] = Endpoint;
  if (!Detail.empty()) out["detail"] = Detail;
  if (!Model.empty()) out["model"] = Model;
  return out;
}

providerTestResult runProviderTest(const Json& provider, const std::string& modelOverride,
                                   std::chrono::milliseconds timeout) {
  providerTestResult res;
  std::string url = providerTestText(provider, "url");
  while (!url.empty() && url.back() == '/') url.pop_back();
  const std::string protocol = toLowerASCII(providerTestText(provider, "protocol"));
  const std::string apiKey = providerTestText(provider, "apiKey");
  std::string model = trimSpace(modelOverride);
  if (model.empty()) model = providerTestText(provider, "defaultModel");
  if (url.empty()) {
    res.Detail = "provider url is empty";
    return res;
  }
  if (protocol != "openai" && protocol != "anthropic") {
    res.Detail = "provider protocol must be openai or anthropic";
    return res;
  }

  const auto start = std::chrono::steady_clock::now();
  HttpClientRequest req;
  req.timeout = timeout;
  req.connectTimeout = timeout;
  if (protocol == "openai") {
    res.Endpoint = (url.ends_with("/v1") ? url : url + "/v1") + "/models";
    req.method = "GET";
    if (!apiKey.empty()) req.headers.set("Authorization", "Bearer " + apiKey);
  } else {
    // A url that already names the version is where the gateway relays Messages calls.
    res.Endpoint = url.ends_with("/v1") ? url + "/messages" : url + "/v1/messages";
    if (model.empty()) model = std::string(kProviderTestFallbackModel);
    req.method = "POST";
    req.headers.set("Content-Type", "application/json");
    req.headers.set("anthropic-version", "2023-06-01");
    if (!apiKey.empty()) {
      req.headers.set("x-api-key", apiKey);
      req.headers.set("Authorization", "Bearer " + apiKey);
    }
    Json body = Json::object();
    body["max_tokens"] = 1;
    body["messages"] = Json::array({Json{{"content", "ping"}, {"role", "user"}}});
    body["model"] = model;
    req.body = toJSON(body);
  }
  if (auto problem = providerTestURLProblem(res.Endpoint)) {
    res.Detail = *problem;
    return res;
  }
  req.url = res.Endpoint;

  std::optional<std::chrono::steady_clock::time_point> headersAt;
  std::string head;
  req.onHeaders = [&](int, const Headers&) { headersAt = std::chrono::steady_clock::now(); };
  // Only the start of an answer is wanted: the transfer stops once it is read.
  req.onData = [&](std::string_view chunk) {
    head.append(chunk.substr(0, kProviderTestBodyBytes - head.size()));
    return head.size() < kProviderTestBodyBytes;
  };
  auto reply = httpDo(req);
  const auto end = headersAt.value_or(std::chrono::steady_clock::now());
  res.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  if (protocol == "anthropic") res.Model = model;
  if (!reply) {
    res.Detail = reply.error().message;
    return res;
  }
  res.Status = reply->status;
  if (reply->status >= 200 && reply->status <= 299) {
    res.OK = true;
    res.Detail = "ok";
    return res;
  }
  std::string detail = trimSpace(head);
  // Cut by bytes; a character split here is written as U+FFFD by the JSON writer.
  if (detail.size() > kProviderTestDetailBytes) detail = detail.substr(0, kProviderTestDetailBytes) + "…";
  res.Detail = detail;
  return res;
}

void handleProviderTest(ResponseWriter& w, Request& r) {
  auto parsed = parseJSON(r.body);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return httpErr(w, 400, "invalid request body");
  if (!parsed->is_object()) *parsed = Json::object();
  const Json& body = *parsed;
  // A draft is tested as sent; a key names a stored provider instead.
  std::optional<Json> found;
  if (const std::string key = providerTestText(body, "key"); !key.empty()) {
    {
      // Under the writers' lock: a test asked while a provider change is being written waits
      // for it and sees the provider as changed. The kept parse is looked at in place: only the
      // one item is copied.
      std::lock_guard lock(globalJSONMu());
      auto cfg = readGlobalJSONConfigShared(statePaths().globalJSONPath);
      const Json empty = Json::object();
      const Json& doc = cfg->has_value() && (*cfg)->is_object() ? **cfg : empty;
      const Json* p = getMember(doc, "providers");
      const Json* items = p && p->is_object() ? getMember(*p, "items") : nullptr;
      if (items && items->is_array()) {
        for (const Json& item : *items) {
          if (item.is_object() && equalFoldASCII(providerTestText(item, "key"), key)) {
            found = item;
            break;
          }
        }
      }
    }
    if (!found) return httpErr(w, 404, "provider not found: " + key);
  }
  J(w, runProviderTest(found ? *found : body, providerTestText(body, "model")).toJson());
}

}  // namespace zanu
