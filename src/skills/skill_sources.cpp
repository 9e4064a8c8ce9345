#include "skills/skill_sources.h"

#include <algorithm>
#include <map>

#include <re2/re2.h>

#include "base/env.h"
#include "base/files.h"
#include "base/outside_addresses.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "skills/cmd_words.h"
#include "skills/json_fields.h"

namespace zanu::skillcmd {
namespace {

using ParsedURL = URLParts;

// scheme "://" authority path "?" query "#" fragment; nullopt when there is no scheme.
std::optional<ParsedURL> parseURL(const std::string& url) {
  size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  ParsedURL u;
  u.scheme = url.substr(0, sep);
  for (char c : u.scheme) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string rest = url.substr(sep + 3);
  if (size_t h = rest.find('#'); h != std::string::npos) {
    u.fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  if (size_t q = rest.find('?'); q != std::string::npos) {
    u.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  u.host = slash == std::string::npos ? rest : rest.substr(0, slash);
  u.path = slash == std::string::npos ? "" : rest.substr(slash);
  if (size_t at = u.host.rfind('@'); at != std::string::npos) u.host = u.host.substr(at + 1);
  for (char c : u.host) {
    if (static_cast<unsigned char>(c) <= ' ') return std::nullopt;
  }
  return u;
}

std::string hostnameOf(const std::string& host) {
  if (!host.empty() && host[0] == '[') {
    size_t end = host.find(']');
    return end == std::string::npos ? host : host.substr(1, end - 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string encodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += "&";
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

Json sourcesToJSON(const std::vector<RegistrySource>& list) {
  if (list.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& s : list) {
    Json o = Json::object();
    o["name"] = s.name;
    o["url"] = s.url;
    if (!s.token.empty()) o["token"] = s.token;
    a.push_back(o);
  }
  return a;
}

Result<SkillSummary> summaryFromJSON(const Json& v) {
  SkillSummary s;
  if (v.is_null()) return s;
  if (!v.is_object()) return fail("json: cannot unmarshal " + jsonTypeWord(v) + " into SkillSummary");
  FieldReader r(v, "SkillSummary");
  r.str("name", s.name);
  r.str("version", s.version);
  r.str("title", s.title);
  r.str("description", s.description);
  r.str("category", s.category);
  r.strings("tags", s.tags);
  r.str("author", s.author);
  r.str("license", s.license);
  r.strings("compatible_agents", s.compatible_agents);
  r.integer("size", s.size);
  r.str("published_at", s.published_at);
  if (r.failed()) return fail(r.error());
  return s;
}

Result<SkillDetail> detailFromJSON(const Json& v) {
  SkillDetail d;
  if (v.is_null()) return d;
  if (!v.is_object()) return fail("json: cannot unmarshal " + jsonTypeWord(v) + " into SkillDetail");
  FieldReader r(v, "SkillDetail");
  if (const Json* m = r.object("manifest")) {
    auto mm = manifestFromJSON(*m);
    if (!mm) return std::unexpected(mm.error());
    d.manifest = std::move(*mm);
  }
  if (const Json* f = r.object("files")) {
    for (auto it = f->begin(); it != f->end(); ++it) {
      if (it.value().is_null()) continue;
      if (!it.value().is_string()) return fail("json: cannot unmarshal " + jsonTypeWord(it.value()) + " into string");
      d.files[it.key()] = it.value().get<std::string>();
    }
  }
  if (r.failed()) return fail(r.error());
  return d;
}

}  // namespace

std::optional<URLParts> splitURL(const std::string& url) { return parseURL(url); }

Result<HttpClientResponse> httpDoCapped(HttpClientRequest req, size_t cap, bool* tooLarge) {
  std::string body;
  bool over = false;
  req.onData = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > cap) {
      over = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto resp = httpDo(req);
  if (tooLarge) *tooLarge = over;
  if (over) return fail("reply larger than " + std::to_string(cap) + " bytes");
  if (!resp) return resp;
  resp->body = std::move(body);
  return resp;
}

std::string httpFailureCause(const std::string& message) {
  size_t space = message.find(' ');
  if (space == std::string::npos) return message;
  size_t colon = message.find(": ", space);
  return colon == std::string::npos ? message : message.substr(colon + 2);
}

Json skillSummaryToJSON(const SkillSummary& s) {
  Json o = Json::object();
  o["name"] = s.name;
  o["version"] = s.version;
  o["title"] = s.title;
  o["description"] = s.description;
  o["category"] = s.category;
  o["tags"] = s.tags.empty() ? Json(nullptr) : Json(s.tags);
  o["author"] = s.author;
  o["license"] = s.license;
  o["compatible_agents"] = s.compatible_agents.empty() ? Json(nullptr) : Json(s.compatible_agents);
  o["size"] = s.size;
  o["published_at"] = s.published_at;
  return o;
}

Json skillDetailToJSON(const SkillDetail& d) {
  Json files = Json::object();
  for (const auto& [k, v] : d.files) files[k] = v;
  return Json{{"manifest", manifestToJSON(d.manifest)}, {"files", files}};
}

std::string defaultRegistryURL() { return outsideAddress(OutsideAddress::SkillsRegistry); }

std::string registriesJSONPath() { return pathJoin({zanu::homeDir(), "zanu-ai", "registries.json"}); }

Result<std::vector<RegistrySource>> loadSources() {
  const std::string path = registriesJSONPath();
  std::vector<RegistrySource> out;
  auto text = readFile(path);  // own-place: the server's state
  if (!text) {
    if (!fileExists(path)) return out;
    return fail("open " + path + ": " + errnoText(errno ? errno : EACCES));
  }
  auto parsed = parseJSONBounded(*text);
  if (!parsed) return fail("parse registries.json: " + parsed.error().message);
  const Json& v = *parsed;
  if (v.is_null()) return out;
  if (!v.is_array()) return fail("parse registries.json: json: cannot unmarshal " + jsonTypeWord(v) + " into []registrySource");
  for (const Json& e : v) {
    RegistrySource s;
    if (!e.is_null()) {
      if (!e.is_object()) return fail("parse registries.json: json: cannot unmarshal " + jsonTypeWord(e) + " into registrySource");
      FieldReader r(e, "registrySource");
      r.str("name", s.name);
      r.str("url", s.url);
      r.str("token", s.token);
      if (r.failed()) return fail("parse registries.json: " + r.error());
    }
    out.push_back(std::move(s));
  }
  return out;
}

Status saveSources(const std::vector<RegistrySource>& list) {
  const std::string path = registriesJSONPath();
  if (auto st = mkdirAll(pathDir(path), 0755); !st) return st;  // own-place: the server's state
  return writeFileAtomic(path, fileJSON(sourcesToJSON(list)), 0600);  // own-place: the server's state
}

std::vector<RegistrySource> effectiveSources() {
  std::string env = trimSpace(getEnv("ZANU_SKILLS_REGISTRY").value_or(""));
  if (!env.empty()) return {{"env", env, trimSpace(getEnv("ZANU_SKILLS_REGISTRY_TOKEN").value_or(""))}};
  auto stored = loadSources();
  if (stored && !stored->empty()) return *stored;
  return {{"public", defaultRegistryURL(), ""}};
}

std::vector<SourceInfo> ClientSources() {
  std::vector<SourceInfo> out;
  for (const auto& s : effectiveSources()) out.push_back({s.name, s.url, s.token});
  return out;
}

Result<bool> AddSource(const std::string& name, const std::string& url, const std::string& token) {
  auto added = addSource(name, url, token);
  if (!added) return std::unexpected(added.error());
  return added->replaced;
}

Result<AddedSource> addSource(const std::string& nameArg, const std::string& urlArg, const std::string& tokenArg) {
  std::string url = trimSpace(urlArg);
  std::string token = tokenArg;
  if (auto u = parseURL(url)) {
    auto params = parseQuery(u->rawQuery);
    std::string fromURL;
    for (const auto& [k, v] : params) {
      if (k == "token") {
        fromURL = v;
        break;
      }
    }
    if (!fromURL.empty()) {
      if (token.empty()) token = fromURL;
      std::vector<std::pair<std::string, std::string>> kept;
      for (const auto& p : params) {
        if (p.first != "token") kept.push_back(p);
      }
      u->rawQuery = encodeQuery(kept);
      url = u->scheme + "://" + u->host + u->path + (u->rawQuery.empty() ? "" : "?" + u->rawQuery) +
            (u->fragment.empty() ? "" : "#" + u->fragment);
    }
  }
  url = trimTrailingSlashes(url);
  if (url.empty()) return fail("url required", ErrorKind::BadRequest);
  std::string name = trimSpace(nameArg);
  if (name.empty()) name = hostLabel(url);
  if (name == "public") return fail("source name " + quoteQ(name) + " is reserved", ErrorKind::BadRequest);
  static const RE2 namePattern("^[a-zA-Z0-9][a-zA-Z0-9_.-]*$");
  if (!RE2::FullMatch(name, namePattern)) {
    return fail("invalid source name " + quoteQ(name) + " (use letters, digits, '.', '-', '_'; no '/')",
                ErrorKind::BadRequest);
  }
  bool replaced = false;
  Status st = withFileLock(registriesJSONPath(), [&]() -> Status {
    auto list = loadSources();
    if (!list) return std::unexpected(list.error());
    if (list->empty()) list->push_back({"public", defaultRegistryURL(), ""});
    for (auto& s : *list) {
      if (s.name == name) {
        s = {name, url, token};
        replaced = true;
        break;
      }
    }
    if (!replaced) list->push_back({name, url, token});
    return saveSources(*list);
  });
  if (!st) return std::unexpected(st.error());
  return AddedSource{replaced, name, url};
}

Result<bool> RemoveSource(const std::string& keyArg) {
  std::string key = trimTrailingSlashes(trimSpace(keyArg));
  bool removed = false;
  Status st = withFileLock(registriesJSONPath(), [&]() -> Status {
    auto list = loadSources();
    if (!list) return std::unexpected(list.error());
    std::vector<RegistrySource> kept;
    for (const auto& s : *list) {
      if (s.name == key || trimTrailingSlashes(s.url) == key) {
        removed = true;
        continue;
      }
      kept.push_back(s);
    }
    if (!removed) return {};
    return saveSources(kept);
  });
  if (!st) return std::unexpected(st.error());
  return removed;
}

std::string hostLabel(const std::string& url) {
  std::string rest = url;
  if (size_t p = rest.find("://"); p != std::string::npos) rest = rest.substr(p + 3);
  size_t cut = rest.find_first_of(":/");
  if (cut != std::string::npos) rest = rest.substr(0, cut);
  return rest.empty() ? "private" : rest;
}

bool isLocalhostURL(const std::string& url) {
  auto u = parseURL(url);
  if (!u) return false;
  std::string h = hostnameOf(u->host);
  return h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0;
}

Status Registry::fetchJSON(const std::string& path, const std::vector<std::pair<std::string, std::string>>& params,
                           Json* data) const {
  std::string url = trimTrailingSlashes(BaseURL) + path;
  if (!params.empty()) url += "?" + encodeQuery(params);
  HttpClientRequest req;
  req.url = url;
  req.timeout = std::chrono::seconds(30);
  req.environmentProxy = true;
  if (!Token.empty()) req.headers.set("Authorization", "Bearer " + Token);
  bool tooLarge = false;
  auto resp = httpDoCapped(req, kMaxRegistryReply, &tooLarge);
  if (tooLarge) {
    return fail("read body: reply larger than " + std::to_string(kMaxRegistryReply) + " bytes", ErrorKind::Unavailable);
  }
  if (!resp) return fail("GET " + url + ": " + httpFailureCause(resp.error().message), ErrorKind::Unavailable);
  auto parsed = parseJSONBounded(resp->body);
  if (!parsed) {
    return fail("parse response: " + parsed.error().message + " (body=" + resp->body.substr(0, 200) + ")",
                ErrorKind::Unavailable);
  }
  Json& env = *parsed;
  if (!env.is_object()) {
    return fail("parse response: json: cannot unmarshal " + jsonTypeWord(env) + " into registry envelope (body=" +
                    resp->body.substr(0, 200) + ")",
                ErrorKind::Unavailable);
  }
  bool ok = env.contains("ok") && env["ok"].is_boolean() && env["ok"].get<bool>();
  const Json* err = env.contains("error") && env["error"].is_object() ? &env["error"] : nullptr;
  if (ok && !err) {
    if (data) *data = env.contains("data") ? std::move(env["data"]) : Json(nullptr);
    return {};
  }
  if (err) {
    std::string code = getString(*err, "code"), message = getString(*err, "message");
    ErrorKind kind = code == "NOT_FOUND" || code == "GONE" ? ErrorKind::NotFound : ErrorKind::Unavailable;
    return fail("registry error: " + code + " \u2014 " + message, kind);
  }
  return fail("registry returned ok=false", ErrorKind::Unavailable);
}

Result<SkillListResp> Registry::ListSkills(const std::string& q, const std::string& category, const std::string& agent,
                                           int64_t limit, int64_t offset) const {
  std::vector<std::pair<std::string, std::string>> params;
  if (!q.empty()) params.push_back({"q", q});
  if (!category.empty()) params.push_back({"category", category});
  if (!agent.empty()) params.push_back({"agent", agent});
  if (limit > 0) params.push_back({"limit", std::to_string(limit)});
  if (offset > 0) params.push_back({"offset", std::to_string(offset)});
  Json data;
  if (auto st = fetchJSON("/v1/skills", params, &data); !st) return std::unexpected(st.error());
  SkillListResp out;
  if (data.is_object()) {
    FieldReader r(data, "SkillListResp");
    if (const Json* list = r.array("skills")) {
      for (const Json& e : *list) {
        auto s = summaryFromJSON(e);
        if (!s) return fail("decode data: " + s.error().message);
        out.skills.push_back(std::move(*s));
      }
    }
    r.integer("total", out.total);
    r.integer("limit", out.limit);
    r.integer("offset", out.offset);
    if (r.failed()) return fail("decode data: " + r.error());
  } else if (!data.is_null()) {
    return fail("decode data: json: cannot unmarshal " + jsonTypeWord(data) + " into SkillListResp");
  }
  return out;
}

Result<SkillDetail> Registry::GetDetail(const std::string& name) const {
  Json data;
  if (auto st = fetchJSON("/v1/skills/" + pathEscape(name), {}, &data); !st) return std::unexpected(st.error());
  auto d = detailFromJSON(data);
  if (!d) return fail("decode data: " + d.error().message);
  return d;
}

Result<SkillDetail> Registry::GetVersion(const std::string& name, const std::string& version) const {
  Json data;
  if (auto st = fetchJSON("/v1/skills/" + pathEscape(name) + "/" + pathEscape(version), {}, &data); !st) {
    return std::unexpected(st.error());
  }
  auto d = detailFromJSON(data);
  if (!d) return fail("decode data: " + d.error().message);
  return d;
}

std::vector<Registry> clientRegistries() {
  std::vector<Registry> out;
  for (const auto& s : effectiveSources()) out.push_back(Registry{s.name, s.url, s.token});
  return out;
}

Result<std::vector<ResolvedSkill>> mergedCatalog(const std::string& q, const std::string& category,
                                                 const std::string& agent) {
  std::map<std::string, ResolvedSkill> byName;
  std::optional<Error> firstErr;
  bool anyOK = false;
  for (const Registry& r : clientRegistries()) {
    auto list = r.ListSkills(q, category, agent, 0, 0);
    if (!list) {
      printErr("warn: registry " + quoteQ(r.Name) + " unreachable: " + list.error().message + "\n");
      if (!firstErr) firstErr = list.error();
      continue;
    }
    anyOK = true;
    for (auto& s : list->skills) byName[s.name] = ResolvedSkill{s, r.Name};
  }
  if (!anyOK && firstErr) return std::unexpected(*firstErr);
  std::vector<ResolvedSkill> out;
  for (auto& [_, v] : byName) out.push_back(std::move(v));
  return out;
}

std::pair<std::string, std::string> splitSourceSkill(const std::string& ref) {
  size_t slash = ref.find('/');
  if (slash == std::string::npos || slash == 0) return {"", ref};
  return {ref.substr(0, slash), ref.substr(slash + 1)};
}

std::pair<std::string, std::string> parseNameVersion(const std::string& s) {
  size_t at = s.find('@');
  if (at == std::string::npos || at == 0) return {s, ""};
  return {s.substr(0, at), s.substr(at + 1)};
}

Result<Registry> registryForSkill(const std::string& name, const std::string& source) {
  auto regs = clientRegistries();
  if (!source.empty()) {
    for (const auto& r : regs) {
      if (r.Name == source) return r;
    }
    return fail("no registry source named " + quoteQ(source) + " (see: skill registry sources)", ErrorKind::NotFound);
  }
  std::optional<Error> lastErr;
  for (auto it = regs.rbegin(); it != regs.rend(); ++it) {
    auto d = it->GetDetail(name);
    if (d) return *it;
    lastErr = d.error();
  }
  return fail("skill " + quoteQ(name) + " not found in any registry: " + (lastErr ? lastErr->message : ""),
              ErrorKind::NotFound);
}

Registry shippedRegistry() {
  std::string env = trimSpace(getEnv("ZANU_SKILLS_REGISTRY").value_or(""));
  if (!env.empty()) return Registry{"env", env, trimSpace(getEnv("ZANU_SKILLS_REGISTRY_TOKEN").value_or(""))};
  return Registry{"public", defaultRegistryURL(), ""};
}

Result<Registry> registryOfInstalled(const InstalledSkill& s) {
  auto regs = clientRegistries();
  if (!s.source.registry_url.empty()) {
    const std::string url = trimTrailingSlashes(s.source.registry_url);
    std::optional<Registry> byURL;
    for (auto it = regs.rbegin(); it != regs.rend(); ++it) {
      if (trimTrailingSlashes(it->BaseURL) != url) continue;
      if (it->Name == s.source.registry) return *it;
      if (!byURL) byURL = *it;
    }
    if (byURL) return *byURL;
    return fail("skill " + s.name + " came from registry " + quoteQ(s.source.registry) + " (" + url +
                    "), which is no longer a registry source",
                ErrorKind::NotFound);
  }
  // Installed before the record kept its source: the source whose install folder holds the
  // skill, the one its download came from first.
  const std::string parent = pathDir(pathClean(installedSkillDir(s)));
  std::optional<Registry> byFolder;
  for (auto it = regs.rbegin(); it != regs.rend(); ++it) {
    if (pathClean(installParentDir(&*it)) != parent) continue;
    auto dl = splitURL(s.source.download_url), base = splitURL(it->BaseURL);
    if (dl && base && equalFoldASCII(dl->host, base->host)) return *it;
    if (!byFolder) byFolder = *it;
  }
  if (byFolder) return *byFolder;
  return fail("skill " + s.name + ": no registry source installs into " + parent + "; reinstall it from its source",
              ErrorKind::NotFound);
}

std::string installParentDir(const Registry* r) {
  if (!r || r->Name == "public" || trimTrailingSlashes(r->BaseURL) == defaultRegistryURL()) return skillsRoot();
  if (isLocalhostURL(r->BaseURL)) return privateSkillsParent();
  return teamSkillsParent(r->Name);
}

Status cmdRegistryAdd(const std::vector<std::string>& args) {
  Words w = positional(args);
  if (w.positional.empty()) return fail("usage: zanu-code skill registry add <url> [--name <name>] [--token <token>]");
  std::string url = trimTrailingSlashes(w.positional[0]);
  std::string name = flagValue(args, "--name");
  std::string token = flagValue(args, "--token");
  auto added = addSource(name, url, token);
  if (!added) return std::unexpected(added.error());
  printOut(std::string("\u2713 ") + (added->replaced ? "updated" : "added") + " registry source " + quoteQ(added->name) +
           " \u2192 " + added->url + "\n");
  return {};
}

Status cmdRegistryRemove(const std::vector<std::string>& args) {
  Words w = positional(args);
  if (w.positional.empty()) return fail("usage: zanu-code skill registry remove <name-or-url>");
  std::string key = trimTrailingSlashes(w.positional[0]);
  auto removed = RemoveSource(key);
  if (!removed) return std::unexpected(removed.error());
  if (!*removed) return fail("no registry source matching " + quoteQ(key));
  printOut("\u2713 removed registry source " + quoteQ(key) + "\n");
  return {};
}

Status cmdRegistrySources(const std::vector<std::string>& args) {
  auto sources = effectiveSources();
  if (jsonMode(args)) {
    Json list = Json::array();
    for (const auto& s : sources) {
      Json o = Json::object();
      o["name"] = s.name;
      o["url"] = s.url;
      o["has_token"] = !s.token.empty();
      list.push_back(o);
    }
    emitJSON(Json{{"data", list}});
    return {};
  }
  std::string text = padRight("NAME", 16) + " " + padRight("URL", 40) + " TOKEN\n" + std::string(70, '-') + "\n";
  for (const auto& s : sources) {
    text += padRight(s.name, 16) + " " + padRight(s.url, 40) + " " + (s.token.empty() ? "-" : "set") + "\n";
  }
  printOut(text);
  return {};
}

}  // namespace zanu::skillcmd
