#include "app/settings.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "app/entry.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/foreign_files.h"
#include "core/bind_route.h"
#include "core/db.h"
#include "core/global_config.h"
#include "core/global_settings.h"
#include "core/state_paths.h"
#include "gateway/providers_config.h"
#include "launch/allowed_agent_types.h"
#include "launch/cjk_fonts.h"
#include "net/frame.h"
#include "net/http_client.h"
#include "net/origin.h"
#include "net/router.h"

namespace zanu {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTranslateInstruction =
    "Translate the following technical content into concise Simplified Chinese. Preserve code "
    "identifiers, JSON keys, CLI flags, filenames, URLs, and markdown structure. Return "
    "translation only.";

std::string stringMember(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return trimSpace(it->get<std::string>());
}

void settingsGet(ResponseWriter& w) {
  Json obj = Json::object();
  bool haveRow = false;
  if (DB* d = db()) {
    auto row = d->queryRow("SELECT `value` FROM global_vars WHERE `key_name`='global_settings'");
    if (row && *row && !(*row)->isNull(0)) {
      haveRow = true;
      auto parsed = parseJSON((*row)->text(0));
      if (parsed && parsed->is_object()) obj = *parsed;
    }
  }
  if (!haveRow) obj = Json{{"favor", Json{{"dir", Json::array()}, {"cmd", Json::array()}}}};
  const StartupSwitches& sw = startupSwitches();
  obj["home"] = homeDir();
  obj["lab_mode"] = sw.labMode;
  obj["dev"] = sw.devMode;
  obj["preview"] = sw.previewMode;
  obj["hot"] = sw.hotMode;
  obj["cdn"] = sw.cdnMode;
  obj["helper_mode"] = sw.helperMode;
  obj["agents"] = effectiveAgentOptions();
  obj["public_url"] = configuredPublicURL();
  if (!obj.contains("helper_model")) obj["helper_model"] = "";
  J(w, obj);
}

// Why a public address cannot be kept, or "" when it can: the origin rule and the links in
// notices need an absolute http(s) address with a host (the empty text clears it).
std::string publicURLRefusal(const std::string& url) {
  if (url.empty()) return "";
  bool blank = std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
  if (!blank && !originOf(url).empty()) return "";
  return "public_url must be an http:// or https:// address with a host, such as "
         "https://zanu.example.com (got " + quoteQ(url) + ")";
}

void settingsPost(ResponseWriter& w, Request& r) {
  // A body that is not an object would otherwise erase every setting.
  auto parsed = parseJSON(r.body);
  if (!parsed || !parsed->is_object()) return httpErr(w, 400, "invalid JSON body");
  Json obj = *parsed;
  for (const char* k : {"home", "lab_mode", "helper_mode", "agents"}) obj.erase(k);
  if (obj.contains("public_url")) {
    const Json& v = obj["public_url"];
    std::string url = v.is_string() ? trimSpace(v.get<std::string>()) : "";
    // Refused before anything is written: the other settings of this body stay unsaved too.
    if (std::string why = publicURLRefusal(url); !why.empty()) return httpErr(w, 400, why);
    {
      std::lock_guard lock(globalJSONMu());
      auto cfg = readGlobalJSONConfig();
      if (!cfg) return httpErr(w, 500, "write global.json: " + cfg.error().message);
      if (!cfg->is_object()) *cfg = Json::object();
      if (url.empty()) {
        cfg->erase("public_url");
      } else {
        (*cfg)["public_url"] = url;
      }
      if (auto st = writeGlobalJSONConfig(*cfg); !st) {
        return httpErr(w, 500, "write global.json: " + st.error().message);
      }
    }
    obj.erase("public_url");
  }
  std::string encoded = toJSON(obj);
  DB* d = db();
  if (!d) return httpErr(w, 500, "database not available");
  auto res = d->run(Upsert("global_vars", "key_name", {"key_name", "value"}, {"value"}),
                    {std::string("global_settings"), encoded});
  if (!res) return httpErr(w, 500, "store settings: " + res.error().message);
  MaybeEnsureCJKFontsForBytes(encoded);
  J(w, Json{{"success", true}});
}

namespace {
// The cache stands in "~/logs", which others can write: read and written link-free below its
// parent, within a bound (a translation is a short text).
ForeignPath translateCachePlace(const std::string& text, const std::string& target) {
  const std::string path = translateCachePath(text, target);
  const std::string logs = statePaths().logsDir;
  if (auto p = foreignPathUnder(pathDir(logs), path)) return *p;
  return ForeignPath{pathDir(path), pathBase(path)};
}
constexpr uint64_t kTranslationMaxBytes = 1 << 20;
}  // namespace

std::optional<std::string> loadCachedTranslation(const std::string& text, const std::string& target) {
  auto bytes = readForeignFile(translateCachePlace(text, target), kTranslationMaxBytes);
  if (!bytes || trimSpace(*bytes).empty()) return std::nullopt;
  auto parsed = parseJSON(*bytes);
  std::string t = parsed ? stringMember(*parsed, "text") : "";
  if (t.empty()) return std::nullopt;
  return t;
}

void storeCachedTranslation(const std::string& text, const std::string& target,
                            const std::string& translation) {
  if (translation.empty()) return;
  (void)writeForeignFile(translateCachePlace(text, target), toJSON(Json{{"text", translation}}) + "\n");
}

void translateRoute(ResponseWriter& w, Request& r) {
  auto body = parseJSON(r.body);
  if (!body || !body->is_object()) return httpErr(w, 400, "invalid request body");
  auto field = [&](const char* k) -> std::optional<std::string> {
    auto it = body->find(k);
    if (it == body->end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto text = field("text");
  auto target = field("target");
  if (!text || !target) return httpErr(w, 400, "invalid request body");
  auto out = translateTextViaProvider(*text, *target);
  if (!out) return httpErr(w, 500, out.error().message);
  J(w, Json{{"success", true}, {"text", *out}});
}
}  // namespace

std::string configuredPublicURL() { return stringMember(readGlobalJSONConfigOrEmpty(), "public_url"); }

std::string translateCachePath(const std::string& text, const std::string& target) {
  std::string key = sha256Hex(trimSpace(target) + "\n" + trimSpace(text));
  return (fs::path(statePaths().logsDir) / "translate-cache" / (key + ".json")).string();
}

Result<std::string> translateTextViaProvider(const std::string& rawText, const std::string& target) {
  std::string text = trimSpace(rawText);
  if (text.empty()) return std::string();
  if (auto cached = loadCachedTranslation(text, target)) return *cached;

  std::string base, key;
  for (const char* name : {"defaultAnthropic", "defaultOpenAi"}) {
    auto cfg = loadRuntimeAIConfigForProvider(name);
    if (cfg && !trimSpace(cfg->APIURL).empty() && !trimSpace(cfg->APIKey).empty()) {
      base = trimSpace(cfg->APIURL);
      key = trimSpace(cfg->APIKey);
      break;
    }
  }
  if (base.empty() || key.empty()) {
    runtimeAIConfig cfg = loadRuntimeAIConfig();
    base = trimSpace(cfg.APIURL);
    key = trimSpace(cfg.APIKey);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty() || key.empty()) {
    return fail("translation provider not configured");
  }
  std::string model = stringMember(readGlobalJSONConfigOrEmpty(), "translate_model");
  if (model.empty()) model = "deepseek-v4-pro";

  Json req = {{"model", model},
              {"messages", Json::array({Json{{"role", "system"}, {"content", kTranslateInstruction}},
                                        Json{{"role", "user"}, {"content", text}}})},
              {"temperature", 0.2}};
  if (!trimSpace(target).empty()) req["metadata"] = Json{{"target_language", target}};

  HttpClientRequest hr;
  hr.method = "POST";
  hr.url = base + "/chat/completions";
  hr.headers.set("Authorization", "Bearer " + key);
  hr.headers.set("Content-Type", "application/json");
  hr.body = toJSON(req);
  hr.timeout = std::chrono::seconds(45);
  auto resp = httpDo(hr);
  if (!resp) return fail(resp.error().message);
  if (resp->status >= 400) {
    return fail("translation failed: " + trimSpace(resp->body));
  }
  // A reply that does not parse answers with the parser's own text: it tells what came back.
  std::optional<Json> parsed;
  try {
    parsed = Json::parse(resp->body);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  if (!parsed->is_object()) return fail("provider reply is not a JSON object: " + toJSON(*parsed).substr(0, 200));
  auto choices = parsed->find("choices");
  if (choices == parsed->end() || !choices->is_array() || choices->empty()) {
    return fail("translation empty");
  }
  std::string out;
  const Json& first = (*choices)[0];
  if (first.is_object() && first.contains("message")) out = stringMember(first["message"], "content");
  storeCachedTranslation(text, target, out);
  return out;
}

void handleSettings(ResponseWriter& w, Request& r) {
  if (r.method == "GET") return settingsGet(w);
  if (r.method == "POST") return settingsPost(w, r);
  w.writeHeader(200);
}

void handleFileExists(ResponseWriter& w, Request& r) {
  std::string path = r.query("path");
  if (path.starts_with("~/")) path = homeDir() + path.substr(1);
  std::error_code ec;
  bool exists = !path.empty() && fs::exists(path, ec);
  J(w, Json{{"exists", exists}, {"path", path}});
}

void handleTranslateText(ResponseWriter& w, Request& r) { translateRoute(w, r); }
void handleCorrectEnglish(ResponseWriter& w, Request& r) { translateRoute(w, r); }

void registerSettingsRoutes(Router& router) {
  using RC = RouteClass;
  bindRoute(router, "/api/settings", RC::WA, handleSettings);
  bindRoute(router, "/api/settings/global", RC::WA, handleSettings);
  bindRoute(router, "/api/file-exists", RC::WA, handleFileExists);
  bindRoute(router, "/api/utils/file/exists", RC::WA, handleFileExists);
  bindRoute(router, "/api/utils/translateText", RC::WA, handleTranslateText);
  bindRoute(router, "/api/correctEnglish", RC::WA, handleCorrectEnglish);
}

}  // namespace zanu
