#include "skills/market.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "base/env.h"
#include "base/files.h"
#include "base/guarded.h"
#include "base/strings.h"
#include "core/foreign_dirs.h"
#include "core/foreign_listing.h"
#include "core/request_file.h"
#include "core/state_paths.h"
#include "net/http_client.h"
#include "skills/json_fields.h"
#include "skills/skill_pack.h"
#include "skills/skill_sources.h"
#include "skills/skill_state.h"

namespace zanu::skillcmd {
namespace fs = std::filesystem;

namespace {

constexpr auto kCatalogFresh = std::chrono::seconds(300);

struct CatalogCache {
  std::mutex mu;  // guards the maps only, never held over the network
  // The catalogue of each language with what its sources' failures were at that fetch.
  std::map<std::string, MarketCatalog> byLang;
  std::map<std::string, TimePoint> fetchedAt;
  std::map<std::string, std::shared_ptr<std::mutex>> fetching;  // one fetch per language
};
CatalogCache& cache() {
  static CatalogCache c;
  return c;
}
Guarded<std::function<TimePoint()>>& clockSlot() {
  static Guarded<std::function<TimePoint()>> slot;
  return slot;
}
TimePoint marketNow() {
  auto fn = clockSlot().get();
  return fn ? fn() : nowTime();
}

bool plainElement(const std::string& name) { return isSinglePathElement(name); }

std::string trimmedEnv(const char* name) { return trimSpace(getEnv(name).value_or("")); }

Result<MarketSkill> registryEntry(const Json& e, const std::string& sourceName, bool isDefault) {
  MarketSkill s;
  if (!e.is_object()) return fail("json: cannot unmarshal " + jsonTypeWord(e) + " into registry skill");
  FieldReader r(e, "skill");
  std::string title, titleL, desc, descL;
  r.str("name", s.name);
  r.str("version", s.version);
  r.str("title", title);
  r.str("title_localized", titleL);
  r.str("description", desc);
  r.str("description_localized", descL);
  r.str("category", s.category);
  r.strings("tags", s.tags);
  if (const Json* c = r.object("config")) {
    FieldReader cr(*c, "config");
    cr.str("path", s.config_file);
    if (cr.failed()) r.setError(cr.error());
  }
  if (r.failed()) return fail(r.error());
  s.title = titleL.empty() ? title : titleL;
  s.description = descL.empty() ? desc : descL;
  s.registry_source = isDefault ? "" : sourceName;
  return s;
}

// A registry that answers {"ok": false, ...} answered that it failed: its reason, in its words.
std::string refusalOf(const Json& body) {
  const Json* ok = getMember(body, "ok");
  if (ok == nullptr || !ok->is_boolean() || ok->get<bool>()) return "";
  const Json* e = getMember(body, "error");
  if (e != nullptr && e->is_object()) e = getMember(*e, "message");
  std::string why = e != nullptr && e->is_string() ? trimSpace(e->get<std::string>()) : "";
  return why.empty() ? "the registry answered that it failed" : why;
}

MarketCatalog fetchFromSources(const std::string& lang) {
  std::map<std::string, MarketSkill> merged;
  bool answered = false;
  // Every source's failure is kept: one that answers never hides another that did not.
  std::vector<std::string> errors;
  const std::string def = defaultRegistryURL();
  for (const SourceInfo& src : ClientSources()) {
    std::string base = src.URL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string url = base + "/v1/skills";
    if (!lang.empty()) url += "?lang=" + queryEscape(lang);
    HttpClientRequest req;
    req.url = url;
    req.timeout = std::chrono::seconds(8);
    req.environmentProxy = true;
    if (!src.Token.empty()) req.headers.set("Authorization", "Bearer " + src.Token);
    bool tooLarge = false;
    auto resp = httpDoCapped(req, kMaxRegistryReply, &tooLarge);
    if (!resp) {
      errors.push_back("fetch " + url + ": " + (tooLarge ? resp.error().message : httpFailureCause(resp.error().message)));
      continue;
    }
    if (resp->status != 200) {
      errors.push_back("registry " + quoteQ(src.Name) + " " + std::to_string(resp->status) + ": " + trimSpace(resp->body));
      continue;
    }
    std::vector<MarketSkill> got;
    std::string decodeErr;
    try {
      auto parsed = parseJSONBounded(resp->body);
      if (!parsed) throw std::runtime_error(parsed.error().message);
      const Json& body = *parsed;
      if (!body.is_object()) throw std::runtime_error("json: cannot unmarshal " + jsonTypeWord(body) + " into list reply");
      if (std::string refused = refusalOf(body); !refused.empty()) {
        errors.push_back("registry " + quoteQ(src.Name) + ": " + refused);
        continue;
      }
      FieldReader br(body, "reply");
      if (const Json* data = br.object("data")) {
        FieldReader dr(*data, "data");
        if (const Json* list = dr.array("skills")) {
          for (const Json& e : *list) {
            auto s = registryEntry(e, src.Name, src.URL == def);
            if (!s) throw std::runtime_error(s.error().message);
            got.push_back(std::move(*s));
          }
        }
        if (dr.failed()) throw std::runtime_error(dr.error());
      }
      if (br.failed()) throw std::runtime_error(br.error());
    } catch (const std::exception& e) {
      decodeErr = e.what();
    }
    if (!decodeErr.empty()) {
      errors.push_back("decode " + quoteQ(src.Name) + ": " + decodeErr);
      continue;
    }
    answered = true;
    for (auto& s : got) merged[s.name] = std::move(s);
  }
  MarketCatalog out;
  out.answered = answered;
  for (auto& [_, s] : merged) out.skills.push_back(std::move(s));
  if (!answered && errors.empty()) errors.push_back("no registry sources reachable");
  out.registryError = joinStrings(errors, "\n");
  return out;
}

}  // namespace

Json marketSkillToJSON(const MarketSkill& s) {
  Json o = Json::object();
  o["name"] = s.name;
  o["title"] = s.title;
  o["description"] = s.description;
  o["version"] = s.version;
  o["category"] = s.category;
  o["icon"] = s.icon;
  if (!s.tags.empty()) o["tags"] = s.tags;
  if (!s.config_file.empty()) o["config_file"] = s.config_file;
  if (!s.source.empty()) o["source"] = s.source;
  if (!s.registry_source.empty()) o["registry_source"] = s.registry_source;
  o["status"] = Json{{"installed", s.installed}, {"config_present", s.config_present}};
  if (!s.installed_version.empty()) o["installed_version"] = s.installed_version;
  if (s.has_update) o["has_update"] = true;
  return o;
}

std::string marketExpandHome(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  std::string home = zanu::homeDir();
  if (home.empty()) return path;
  if (path == "~") return home;
  if (path.rfind("~/", 0) == 0) return pathJoin({home, path.substr(2)});
  return pathJoin({home, path});
}

std::string preferredLang(const Request& r) {
  std::string q = trimSpace(r.query("lang"));
  if (!q.empty()) return q;
  std::string h = r.header.get("Accept-Language");
  if (isBlank(h)) return "";
  h = h.substr(0, h.find(','));
  h = h.substr(0, h.find(';'));
  return trimSpace(h);
}

std::string marketRegistryURL() {
  std::string env = trimmedEnv("ZANU_SKILLS_REGISTRY");
  return env.empty() ? defaultRegistryURL() : env;
}

std::string userSkillsRoot() {
  std::string env = trimmedEnv("ZANU_SKILLS_ROOT");
  if (!env.empty()) return env;
  std::string home = zanu::homeDir();
  if (home.empty()) return "";
  return pathJoin({home, "zanu-ai", "skills"});
}

std::pair<std::string, std::string> parseSkillFrontmatter(const std::string& path) {
  auto text = readSkillFile(path, kRequestFileMaxBytes);
  if (!text || text->rfind("---", 0) != 0) return {};
  size_t end = text->find("---", 3);
  if (end == std::string::npos) return {};
  std::string name, desc;
  for (const std::string& raw : splitString(std::string_view(*text).substr(3, end - 3), "\n")) {
    std::string line = trimSpace(raw);
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string::npos) continue;
    std::string key = trimSpace(line.substr(0, colon));
    std::string value = trimChars(trimSpace(line.substr(colon + 1)), "\"'");
    if (key == "name") name = value;
    else if (key == "description") desc = value;
  }
  return {name, desc};
}

std::string titleizeSkillName(const std::string& name) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : name) {
    if (c == '-' || c == '_') {
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(cur);
  for (auto& w : words) {
    if (w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
  }
  return joinStrings(words, " ");
}

std::vector<MarketSkill> scanUserSkills(const std::set<std::string>& registryNames) {
  std::vector<MarketSkill> out;
  std::string root = userSkillsRoot();
  if (root.empty()) return out;
  static const std::set<std::string> reserved = {".cache", "installed.json", "agents.json", "private", "team"};
  // The skill folders are written by agent programs through their links: each is looked at
  // where it stands (a link is no folder) and its SKILL.md read without following one.
  auto entries = listForeignDir(ForeignPath{pathClean(root), ""});
  if (!entries) return out;
  for (const ForeignEntry& e : *entries) {
    if (e.type != ForeignEntry::Type::Dir) continue;
    const std::string& folder = e.name;
    if (reserved.count(folder) || registryNames.count(folder)) continue;
    std::string md = pathJoin({root, folder, "SKILL.md"});
    if (!lstatForeignEntry(ForeignPath{pathClean(root), folder + "/SKILL.md"})) continue;
    auto [fmName, fmDesc] = parseSkillFrontmatter(md);
    MarketSkill s;
    s.name = fmName.empty() ? folder : fmName;
    s.title = titleizeSkillName(s.name);
    s.description = fmDesc;
    s.version = "user";
    s.category = "user";
    s.source = "user";
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const MarketSkill& a, const MarketSkill& b) { return a.name < b.name; });
  return out;
}

void setMarketClock(std::function<TimePoint()> clock) { clockSlot().set(std::move(clock)); }

void invalidateMarketCache() {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  c.byLang.clear();
  c.fetchedAt.clear();
}

MarketCatalog fetchRegistrySkills(const std::string& lang) {
  auto& c = cache();
  std::shared_ptr<std::mutex> one;
  {
    std::lock_guard lock(c.mu);
    auto& slot = c.fetching[lang];
    if (!slot) slot = std::make_shared<std::mutex>();
    one = slot;
  }
  // One fetch per language at a time; the others wait for it and then find it in the cache.
  std::lock_guard fetchLock(*one);
  {
    std::lock_guard lock(c.mu);
    auto it = c.byLang.find(lang);
    auto at = c.fetchedAt.find(lang);
    if (it != c.byLang.end() && at != c.fetchedAt.end() && marketNow() - at->second < kCatalogFresh) {
      if (auto f = c.fetching.find(lang); f != c.fetching.end() && f->second.use_count() <= 2) c.fetching.erase(f);
      return it->second;
    }
  }
  MarketCatalog fresh = fetchFromSources(lang);
  std::lock_guard lock(c.mu);
  // The slot goes once no other request waits on it, so the map never grows with the
  // languages asked for.
  if (auto it = c.fetching.find(lang); it != c.fetching.end() && it->second.use_count() <= 2) c.fetching.erase(it);
  if (fresh.answered) {
    if (!c.byLang.count(lang) && c.byLang.size() >= kMaxCachedLanguages) {
      // The language fetched longest ago makes room.
      auto oldest = c.fetchedAt.begin();
      for (auto it = c.fetchedAt.begin(); it != c.fetchedAt.end(); ++it) {
        if (it->second < oldest->second) oldest = it;
      }
      c.byLang.erase(oldest->first);
      c.fetchedAt.erase(oldest);
    }
    c.byLang[lang] = fresh;
    c.fetchedAt[lang] = marketNow();
    return fresh;
  }
  // No source answered: the catalogue fetched before still shows, and so does why none
  // answered now.
  if (auto it = c.byLang.find(lang); it != c.byLang.end()) fresh.skills = it->second.skills;
  return fresh;
}

MarketCacheSize marketCacheSize() {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  MarketCacheSize out;
  out.languages = c.byLang.size();
  for (const auto& [_, cat] : c.byLang) out.entries += cat.skills.size();
  out.fetchSlots = c.fetching.size();
  return out;
}

MarketCatalog mergedMarketCatalog(const std::string& lang) {
  MarketCatalog out = fetchRegistrySkills(lang);
  std::set<std::string> names;
  for (const auto& s : out.skills) names.insert(s.name);
  for (auto& s : scanUserSkills(names)) out.skills.push_back(std::move(s));
  return out;
}

std::optional<MarketSkill> privateMarketSkill(const std::string& name) {
  if (!plainElement(name)) return std::nullopt;
  auto text = readSkillFile(pathJoin({PrivateSkillsDir(), name, "manifest.json"}), kSkillManifestMaxBytes);
  if (!text) return std::nullopt;
  auto v = parseJSON(*text);
  if (!v || !v->is_object()) return std::nullopt;
  MarketSkill s;
  std::string title;
  FieldReader r(*v, "manifest");
  r.str("name", s.name);
  r.str("title", title);
  r.str("description", s.description);
  r.str("category", s.category);
  r.str("version", s.version);
  r.strings("tags", s.tags);
  if (const Json* c = r.object("config")) {
    FieldReader cr(*c, "config");
    cr.str("path", s.config_file);
    if (cr.failed()) r.setError(cr.error());
  }
  if (r.failed() || s.name.empty()) return std::nullopt;
  s.title = title.empty() ? titleizeSkillName(s.name) : title;
  s.source = "private";
  return s;
}

std::optional<MarketSkill> findMarketSkill(const std::string& name, const std::string& lang) {
  for (const auto& s : mergedMarketCatalog(lang).skills) {
    if (s.name == name) return s;
  }
  return privateMarketSkill(name);
}

bool versionLess(const std::string& a, const std::string& b) {
  if (a == b) return false;
  auto parts = [](std::string v) {
    if (!v.empty() && v[0] == 'v') v = v.substr(1);
    v = v.substr(0, v.find_first_of("-+"));
    std::vector<int64_t> out;
    for (const std::string& p : splitString(v, ".")) {
      size_t i = 0;
      while (i < p.size() && (p[i] == ' ' || p[i] == '\t')) ++i;
      int64_t n = 0;
      bool any = false, overflow = false;
      while (i < p.size() && p[i] >= '0' && p[i] <= '9') {
        any = true;
        int d = p[i++] - '0';
        if (n > (INT64_MAX - d) / 10) overflow = true;
        else n = n * 10 + d;
      }
      out.push_back(any && !overflow ? n : 0);
    }
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

std::set<std::string> uninstalledSkillsSet() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::set<std::string> out;
  // own-place: the state database folder, the server's alone
  auto text = readFile(pathJoin({statePaths().stateDBDir, "skills-state.json"}));
  if (!text || isBlank(*text)) return out;
  auto v = parseJSON(*text);
  if (!v || !v->is_object()) return out;
  FieldReader r(*v, "skillsState");
  int64_t version = 0;
  std::vector<std::string> names;
  r.integer("version", version);
  r.strings("uninstalled", names);
  if (r.failed()) return out;
  out.insert(names.begin(), names.end());
  return out;
}

void computeMarketStatus(MarketSkill& s) {
  std::map<std::string, InstalledSkill> installed;
  if (auto cfg = InstalledSkills()) {
    for (const auto& e : cfg->skills) installed[e.name] = e;
  }
  if (auto it = installed.find(s.name); it != installed.end()) {
    s.installed = true;
    s.installed_version = it->second.version;
    if (s.source.empty() && it->second.source.type == "local") s.source = "local";
    if (s.source.empty() && !s.version.empty() && s.version != s.installed_version) {
      s.has_update = versionLess(s.installed_version, s.version);
    }
  } else if (s.source == "user") {
    std::string root = userSkillsRoot();
    if (!root.empty() && plainElement(s.name) && lstatForeignEntry(ForeignPath{pathClean(root), s.name + "/SKILL.md"})) {
      s.installed = true;
      s.installed_version = "user";
    }
  }
  if (uninstalledSkillsSet().count(s.name)) {
    s.installed = false;
    s.has_update = false;
  }
  s.config_present = s.config_file.empty() || fileExists(marketExpandHome(s.config_file));
}

}  // namespace zanu::skillcmd
