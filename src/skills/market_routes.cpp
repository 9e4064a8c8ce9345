#include "skills/market_routes.h"

#include "base/files.h"
#include "base/strings.h"
#include "net/frame.h"
#include "net/http_client.h"
#include "skills/market.h"
#include "skills/skill_installer.h"
#include "skills/skill_pack.h"
#include "skills/skill_sources.h"
#include "skills/json_fields.h"
#include "skills/skill_state.h"

namespace zanu::skillcmd {
namespace {

// A document in a skill folder, which agent programs write through their links: read without
// following a link.
std::string readDocFile(const std::string& path) {
  auto text = readSkillFile(path, kRequestFileMaxBytes);
  return text ? *text : "";
}

std::string readSkillDoc(const MarketSkill& s, const std::string& rel, const std::string& key) {
  if (isSinglePathElement(s.name)) {
    std::string root = userSkillsRoot();
    if (!root.empty()) {
      if (std::string t = readDocFile(pathJoin({root, s.name, rel})); !t.empty()) return t;
    }
    if (std::string t = readDocFile(pathJoin({PrivateSkillsDir(), s.name, rel})); !t.empty()) return t;
  }
  if (s.version.empty() || s.version == "user") return "";
  auto sources = ClientSources();
  for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
    std::string base = it->URL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    HttpClientRequest req;
    req.url = base + "/v1/skills/" + pathEscape(s.name) + "/" + pathEscape(s.version) + "/files/" + pathEscape(key);
    req.timeout = std::chrono::seconds(6);
    req.environmentProxy = true;
    if (!it->Token.empty()) req.headers.set("Authorization", "Bearer " + it->Token);
    auto resp = httpDoCapped(req, kMaxRegistryReply);
    if (resp && resp->status == 200 && !resp->body.empty()) return resp->body;
  }
  return "";
}

Json readPrivateManifest(const std::string& name) {
  if (!isSinglePathElement(name)) return nullptr;
  auto text = readSkillFile(pathJoin({PrivateSkillsDir(), name, "manifest.json"}), kSkillManifestMaxBytes);
  if (!text) return nullptr;
  auto v = parseJSON(*text);
  return v && v->is_object() ? *v : Json(nullptr);
}

Json fetchRegistryManifest(const std::string& name, const std::string& lang) {
  if (name.empty()) return nullptr;
  auto sources = ClientSources();
  for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
    std::string base = it->URL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    HttpClientRequest req;
    req.url = base + "/v1/skills/" + pathEscape(name) + (lang.empty() ? "" : "?lang=" + queryEscape(lang));
    req.timeout = std::chrono::seconds(6);
    req.environmentProxy = true;
    if (!it->Token.empty()) req.headers.set("Authorization", "Bearer " + it->Token);
    auto resp = httpDoCapped(req, kMaxRegistryReply);
    if (!resp || resp->status != 200) continue;
    auto body = parseJSONBounded(resp->body);
    if (!body || !body->is_object()) continue;
    const Json* ok = getMember(*body, "ok");
    const Json* data = getMember(*body, "data");
    if (!ok || !ok->is_boolean() || !ok->get<bool>() || !data || !data->is_object()) continue;
    const Json* m = getMember(*data, "manifest");
    if (m && m->is_object()) return *m;
  }
  return nullptr;
}

// The entry after an action: looked up afresh, else the entry as it was, adjusted.
MarketSkill refreshed(const MarketSkill& before, const std::string& name, const std::string& lang,
                      const std::string& action) {
  invalidateMarketCache();
  auto found = findMarketSkill(name, lang);
  if (found) {
    computeMarketStatus(*found);
    if (action == "install" || action == "update") found->has_update = false;
    return *found;
  }
  MarketSkill s = before;
  if (action == "install" || action == "update") {
    s.installed = true;
    s.installed_version = s.version;
  } else if (action == "uninstall") {
    s.installed = false;
  } else if (action == "eject") {
    s.source = "local";
  }
  s.has_update = false;
  return s;
}

void failed(ResponseWriter& w, const std::string& error, const std::string& log) {
  Json o = Json::object();
  o["ok"] = false;
  o["error"] = error;
  o["log"] = log;
  J(w, o);
}

void runAction(ResponseWriter& w, const MarketSkill& entry, const std::string& name, const std::string& action,
               const std::string& lang) {
  const bool user = entry.source == "user";
  std::string log;
  Writer logWriter = [&](std::string_view s) { log += s; };
  if (action == "advice") {
    Json o = Json::object();
    o["ok"] = true;
    o["action"] = "install";
    o["command"] = "zanu-code skill install " + name;
    o["hint"] = "Run the command above in a terminal (or via an agent pane) to install this skill.";
    return J(w, o);
  }
  if (action == "install") {
    if (user) return J(w, Json{{"ok", true}, {"info", "user skill is already discovered locally; no install needed."}});
    auto r = InstallSkill(name, logWriter);
    if (!r) return failed(w, r.error().message, log);
    MarketSkill s = refreshed(entry, name, lang, action);
    Json o = Json::object();
    o["ok"] = true;
    o["name"] = r->Name;
    o["version"] = r->Version;
    o["path"] = r->Path;
    o["sha256"] = r->SHA256;
    o["agents"] = r->AgentsSynced.empty() ? Json(nullptr) : Json(r->AgentsSynced);
    o["log"] = r->LogText;
    o["skill"] = marketSkillToJSON(s);
    return J(w, o);
  }
  if (action == "update") {
    if (user) return failed(w, "user skill \u2014 edit files directly under ~/zanu-ai/skills/", "");
    auto r = UpdateSkill(name, logWriter);
    if (!r) return failed(w, r.error().message, log);
    MarketSkill s = refreshed(entry, name, lang, action);
    Json o = Json::object();
    o["ok"] = true;
    o["name"] = r->Name;
    o["from"] = r->From;
    o["to"] = r->To;
    o["updated"] = r->Updated;
    o["log"] = log;
    o["skill"] = marketSkillToJSON(s);
    return J(w, o);
  }
  if (action == "uninstall") {
    if (user) return failed(w, "user skill \u2014 delete the directory under ~/zanu-ai/skills/ manually", "");
    auto r = RemoveSkill(name, logWriter);
    if (!r) return failed(w, r.error().message, log);
    MarketSkill s = refreshed(entry, name, lang, action);
    Json o = Json::object();
    o["ok"] = true;
    o["name"] = r->name;
    o["version"] = r->version;
    o["log"] = log;
    o["skill"] = marketSkillToJSON(s);
    return J(w, o);
  }
  // eject
  if (user) return failed(w, "user-authored skill \u2014 already local, nothing to eject", "");
  if (!entry.installed) return J(w, Json{{"ok", false}, {"error", "skill not installed \u2014 install first, then eject"}});
  auto r = PublicEject(name, logWriter);
  if (!r) return failed(w, r.error().message, log);
  MarketSkill s = refreshed(entry, name, lang, action);
  Json o = Json::object();
  o["ok"] = true;
  o["name"] = name;
  o["version"] = r->version;
  o["source"] = "local";
  o["path"] = r->source.path;
  o["log"] = log;
  o["skill"] = marketSkillToJSON(s);
  J(w, o);
}

}  // namespace

void handleSkillMarketList(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return httpErr(w, 405, "method not allowed");
  std::string q = toLowerASCII(trimSpace(r.query("q")));
  std::string category = trimSpace(r.query("category"));
  std::string installedFilter = r.query("installed");
  std::string lang = preferredLang(r);
  MarketCatalog cat = mergedMarketCatalog(lang);
  Json skills = Json::array();
  int64_t installed = 0;
  for (MarketSkill& s : cat.skills) {
    computeMarketStatus(s);
    if (!category.empty() && s.category != category) continue;
    if (installedFilter == "true" && !s.installed) continue;
    if (installedFilter == "false" && s.installed) continue;
    if (!q.empty() && !containsStr(toLowerASCII(s.name), q) && !containsStr(toLowerASCII(s.title), q) &&
        !containsStr(toLowerASCII(s.description), q)) {
      continue;
    }
    if (s.installed) ++installed;
    skills.push_back(marketSkillToJSON(s));
  }
  Json o = Json::object();
  o["skills"] = skills;
  o["total"] = static_cast<int64_t>(skills.size());
  o["installed"] = installed;
  o["registry_status"] = cat.registryError.empty() ? "ok" : "unavailable";
  o["registry_error"] = cat.registryError;
  o["registry_url"] = marketRegistryURL();
  o["lang"] = lang;
  J(w, o);
}

void handleSkillMarketAction(ResponseWriter& w, Request& r) {
  std::string rest = r.path.rfind("/api/skill-market/", 0) == 0 ? r.path.substr(18) : "";
  std::string name = rest, action;
  bool hasAction = false;
  if (size_t slash = rest.find('/'); slash != std::string::npos) {
    name = rest.substr(0, slash);
    action = rest.substr(slash + 1);
    hasAction = true;
  }
  if (name.empty()) return httpErr(w, 400, "skill name required");
  std::string lang = preferredLang(r);
  auto entry = findMarketSkill(name, lang);
  if (!entry) return httpErr(w, 404, "skill not found");
  computeMarketStatus(*entry);
  if (!hasAction) {
    if (r.method != "GET") return httpErr(w, 405, "method not allowed");
    Json o = Json::object();
    o["skill"] = marketSkillToJSON(*entry);
    o["skill_md"] = readSkillDoc(*entry, "SKILL.md", "skill_md");
    o["help_md"] = readSkillDoc(*entry, "references/help.md", "help_md");
    o["tools_md"] = readSkillDoc(*entry, "references/tools.md", "tools_md");
    if (entry->source == "private") o["manifest"] = readPrivateManifest(entry->name);
    else if (entry->source == "user") o["manifest"] = nullptr;
    else o["manifest"] = fetchRegistryManifest(entry->name, lang);
    return J(w, o);
  }
  if (r.method != "POST") return httpErr(w, 405, "method not allowed");
  if (action != "install" && action != "update" && action != "uninstall" && action != "eject" && action != "advice") {
    return httpErr(w, 400, "unknown action: " + action);
  }
  runAction(w, *entry, name, action, lang);
}

void handleSkillRegistries(ResponseWriter& w, Request& r) {
  if (r.method == "GET") {
    Json list = Json::array();
    const std::string def = defaultRegistryURL();
    for (const auto& s : ClientSources()) {
      Json v = Json::object();
      v["name"] = s.Name;
      v["url"] = s.URL;
      v["has_token"] = !s.Token.empty();
      v["public"] = s.URL == def;
      list.push_back(v);
    }
    return J(w, Json{{"sources", list}});
  }
  if (r.method == "POST") {
    auto body = parseJSON(r.body);
    if (!body || !body->is_object()) return httpErr(w, 400, "invalid JSON body");
    FieldReader fr(*body, "source");
    std::string name, url, token;
    fr.str("name", name);
    fr.str("url", url);
    fr.str("token", token);
    if (fr.failed()) return httpErr(w, 400, "invalid JSON body");
    if (isBlank(url)) return httpErr(w, 400, "url required");
    auto added = AddSource(name, url, token);
    if (!added) return httpErr(w, 500, added.error().message);
    invalidateMarketCache();
    return J(w, Json{{"ok", true}});
  }
  if (r.method == "DELETE") {
    std::string name = r.path;
    if (name.rfind("/api/skill-registries/", 0) == 0) name = name.substr(22);
    name = trimChars(name, "/");
    if (name.empty()) return httpErr(w, 400, "source name required");
    auto removed = RemoveSource(name);
    if (!removed) return httpErr(w, 500, removed.error().message);
    if (!*removed) return httpErr(w, 404, "no registry source matching " + name);
    invalidateMarketCache();
    return J(w, Json{{"ok", true}});
  }
  httpErr(w, 405, "method not allowed");
}

}  // namespace zanu::skillcmd
