#include "skills/registry_server.h"

#include <fcntl.h>
#include <unistd.h>
#include <sstream>
#include <sys/stat.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/fd.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "net/serve_file.h"
#include "skills/json_fields.h"

namespace zanu::skillcmd {
namespace {

void writeEnvelope(ResponseWriter& w, int status, const Json& data, const Json& error) {
  Json env = Json::object();
  env["ok"] = error.is_null();
  env["data"] = data;
  env["error"] = error;
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  w.write(toJSON(env) + "\n");
}

void writeOK(ResponseWriter& w, const Json& data) { writeEnvelope(w, 200, data, nullptr); }

void writeErr(ResponseWriter& w, const std::string& code, const std::string& message, int status) {
  writeEnvelope(w, status, nullptr, Json{{"code", code}, {"message", message}});
}

// A store file that stands there but is not read (a link, a pipe, a file past its bound, a
// secret's other name) is told as such, never as a missing version.
void writeRefused(ResponseWriter& w, const FileRefusal& why, const std::string& message) {
  const char* code = "INTERNAL";
  switch (why.kind) {
    case FileRefusal::Kind::Secret: code = "FORBIDDEN"; break;
    case FileRefusal::Kind::NotRegular: code = "NOT_REGULAR_FILE"; break;
    case FileRefusal::Kind::TooLarge: code = "TOO_LARGE"; break;
    case FileRefusal::Kind::Missing: code = "NOT_FOUND"; break;
    case FileRefusal::Kind::Failed: break;
  }
  w.header().del("Content-Type");
  writeErr(w, code, message, why.refusalStatus());
}

// The answer to a version that did not read: refused files by their refusal, else notFound.
void writeUnread(ResponseWriter& w, const StoreReadError& e, const std::string& notFound) {
  if (e.refused) return writeRefused(w, *e.refused, e.message);
  writeErr(w, "NOT_FOUND", notFound, 404);
}

void plainText(ResponseWriter& w, int status, std::string_view body) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(body);
}

void setCORS(ResponseWriter& w) {
  Headers& h = w.header();
  h.set("Access-Control-Allow-Origin", "*");
  h.set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
  h.set("Access-Control-Allow-Headers", "Authorization, Content-Type");
  h.set("Access-Control-Max-Age", "86400");
}

bool requireAdmin(const RegServer& s, ResponseWriter& w, const Request& r) {
  if (s.adminToken.empty()) {
    writeErr(w, "FORBIDDEN", "admin endpoints disabled (no --admin-token)", 403);
    return false;
  }
  std::string tok = bearerToken(r);
  if (tok.empty()) {
    writeErr(w, "UNAUTHORIZED", "Authorization: Bearer <token> required", 401);
    return false;
  }
  if (!tokenEqual(tok, s.adminToken)) {
    writeErr(w, "FORBIDDEN", "invalid admin token", 403);
    return false;
  }
  return true;
}

std::string baseURLFor(const RegServer& s, const Request& r) {
  if (!s.publicURL.empty()) return s.publicURL + s.pathPrefix;
  std::string scheme = r.header.get("X-Forwarded-Proto");
  if (scheme.empty()) scheme = "http";
  return scheme + "://" + r.host + s.pathPrefix;
}

void fillDownloadURL(const RegServer& s, Manifest& m, const Request& r) {
  if (!m.publish) return;
  m.publish->download_url = baseURLFor(s, r) + "/v1/skills/" + m.name + "/" + m.version + "/download";
}

std::string resolveVersion(const RegServer& s, const std::string& name, const std::string& version) {
  if (version == "latest") return s.store.latest(name);
  return version;
}

Json detailJSON(const Manifest& m, const SkillDocs& docs) {
  Json files = Json::object();
  for (const auto& [k, v] : docs) files[k] = v;
  return Json{{"manifest", manifestToJSON(m)}, {"files", files}};
}

using Params = std::vector<std::string>;
using RouteFn = std::function<void(const RegServer&, ResponseWriter&, Request&, const Params&)>;

void hHealth(const RegServer& s, ResponseWriter& w, Request&, const Params&) {
  Json d = Json::object();
  d["status"] = "ok";
  d["schema_version"] = "1";
  d["self_hosted"] = true;
  d["time"] = s.nowFn();
  writeOK(w, sortedKeys(d));
}

void hList(const RegServer& s, ResponseWriter& w, Request& r, const Params&) {
  std::string q = toLowerASCII(trimSpace(r.query("q")));
  std::string category = r.query("category");
  std::string agent = r.query("agent");
  int64_t limit = atoiDefault(r.query("limit"), 100);
  int64_t offset = atoiDefault(r.query("offset"), 0);
  std::vector<Json> matches;
  for (const std::string& name : s.store.catalog()) {
    std::string v = s.store.latest(name);
    if (v.empty()) continue;
    auto m = s.store.readManifestOnly(name, v);
    if (!m) continue;
    if (!matchesFilters(*m, q, category, agent)) continue;
    matches.push_back(skillSummaryJSON(*m));
  }
  const int64_t total = static_cast<int64_t>(matches.size());
  // Bounds stay inside the matches whatever offset and limit say.
  int64_t start = std::clamp<int64_t>(offset, 0, total);
  int64_t end = total;
  if (limit > 0 && limit < total - start) end = start + limit;
  Json skills = nullptr;
  if (!matches.empty()) {
    skills = Json::array();
    for (int64_t i = start; i < end; ++i) skills.push_back(matches[static_cast<size_t>(i)]);
  }
  Json d = Json::object();
  d["skills"] = skills;
  d["total"] = total;
  d["limit"] = limit;
  d["offset"] = offset;
  writeOK(w, d);
}

void hDetail(const RegServer& s, ResponseWriter& w, Request& r, const Params& p) {
  const std::string& name = p[0];
  std::string v = s.store.latest(name);
  if (v.empty()) return writeErr(w, "NOT_FOUND", "skill not found: " + name, 404);
  auto rv = s.store.readManifest(name, v);
  if (!rv) return writeUnread(w, rv.error(), "skill not found: " + name);
  fillDownloadURL(s, rv->manifest, r);
  writeOK(w, detailJSON(rv->manifest, rv->docs));
}

void hVersions(const RegServer& s, ResponseWriter& w, Request&, const Params& p) {
  const std::string& name = p[0];
  auto vs = s.store.versions(name);
  if (vs.empty()) return writeErr(w, "NOT_FOUND", "skill not found: " + name, 404);
  std::string latest;
  Json list = Json::array();
  for (const auto& e : vs) {
    if (latest.empty() && !e.yanked) latest = e.version;
    list.push_back(versionEntryToJSON(e));
  }
  Json d = Json::object();
  d["name"] = name;
  d["latest"] = latest;
  d["versions"] = list;
  writeOK(w, sortedKeys(d));
}

void hManifest(const RegServer& s, ResponseWriter& w, Request& r, const Params& p) {
  const std::string& name = p[0];
  std::string v = resolveVersion(s, name, p[1]);
  if (v.empty()) return writeErr(w, "NOT_FOUND", "skill not found: " + name, 404);
  auto rv = s.store.readManifest(name, v);
  if (!rv) return writeUnread(w, rv.error(), "version not found: " + name + "@" + v);
  if (rv->manifest.yanked) return writeErr(w, "GONE", "version yanked: " + name + "@" + v, 410);
  fillDownloadURL(s, rv->manifest, r);
  writeOK(w, detailJSON(rv->manifest, rv->docs));
}

// The version's package from the store: opened below the data folder without a link, without
// waiting, a regular file within the package bound.
void servePackage(const RegServer& s, ResponseWriter& w, Request& r, const std::string& name, const std::string& v) {
  auto f = s.store.openPackage(name, v);
  if (!f && f.error().kind == FileRefusal::Kind::Missing) {
    w.header().del("Content-Type");
    return plainText(w, 404, "404 page not found\n");
  }
  if (!f) return writeRefused(w, f.error(), "read " + s.store.zipPath(name, v) + ": " + f.error().refusalText());
  serveFile(w, r, f->fd.get(), "skill.zip");
}

void hDownload(const RegServer& s, ResponseWriter& w, Request& r, const Params& p) {
  const std::string& name = p[0];
  std::string v = resolveVersion(s, name, p[1]);
  if (v.empty()) return writeErr(w, "NOT_FOUND", "version not found: " + name + "@" + p[1], 404);
  auto rv = s.store.readManifest(name, v);
  if (!rv) return writeUnread(w, rv.error(), "version not found: " + name + "@" + v);
  if (rv->manifest.yanked) return writeErr(w, "GONE", "version yanked: " + name + "@" + v, 410);
  w.header().set("Content-Type", "application/zip");
  servePackage(s, w, r, name, v);
}

void hFiles(const RegServer& s, ResponseWriter& w, Request&, const Params& p) {
  const std::string& name = p[0];
  const std::string& key = p[2];
  if (key != "skill_md" && key != "help_md" && key != "tools_md" && key != "readme") {
    return writeErr(w, "BAD_REQUEST", "file must be one of skill_md,help_md,tools_md,readme", 400);
  }
  std::string v = resolveVersion(s, name, p[1]);
  if (v.empty()) return writeErr(w, "NOT_FOUND", "skill not found: " + name, 404);
  auto rv = s.store.readManifest(name, v);
  if (!rv) return writeUnread(w, rv.error(), "version not found: " + name + "@" + v);
  auto it = rv->docs.find(key);
  if (it == rv->docs.end()) {
    return writeErr(w, "NOT_FOUND", "file not found: " + name + "@" + v + "/" + key, 404);
  }
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(200);
  w.write(it->second);
}

void hCategories(const RegServer& s, ResponseWriter& w, Request&, const Params&) {
  auto cats = s.store.categories();
  Json list = nullptr;
  if (!cats.empty()) {
    list = Json::array();
    for (const auto& [name, skills] : cats) {
      Json e = Json::object();
      e["name"] = name;
      e["count"] = static_cast<int64_t>(skills.size());
      Json names = Json::array();
      for (const auto& n : skills) names.push_back(n);
      e["skills"] = names;
      list.push_back(e);
    }
  }
  writeOK(w, Json{{"categories", list}});
}

void hPublish(const RegServer& s, ResponseWriter& w, Request& r, const Params&) {
  if (!requireAdmin(s, w, r)) return;
  Json body;
  try {
    std::istringstream in(r.body);
    in >> body;
  } catch (const std::exception& e) {
    return writeErr(w, "BAD_JSON", std::string("invalid JSON body: ") + e.what(), 400);
  }
  std::optional<Manifest> manifest;
  SkillDocs docs;
  std::string zipB64;
  {
    if (!body.is_object() && !body.is_null()) {
      return writeErr(w, "BAD_JSON", "invalid JSON body: json: cannot unmarshal " + jsonTypeWord(body) +
                                         " into regPublishReq", 400);
    }
    FieldReader fr(body, "regPublishReq");
    if (const Json* m = fr.object("manifest")) {
      auto parsed = manifestFromJSON(*m);
      if (!parsed) return writeErr(w, "BAD_JSON", "invalid JSON body: " + parsed.error().message, 400);
      manifest = std::move(*parsed);
    }
    if (const Json* f = fr.object("files")) {
      for (auto it = f->begin(); it != f->end(); ++it) {
        if (it.value().is_null()) {
          docs[it.key()] = "";
          continue;
        }
        if (!it.value().is_string()) {
          fr.typeError("files", "string", it.value());
          break;
        }
        docs[it.key()] = it.value().get<std::string>();
      }
    }
    fr.str("zip_b64", zipB64);
    if (fr.failed()) return writeErr(w, "BAD_JSON", "invalid JSON body: " + fr.error(), 400);
  }
  if (!manifest) return writeErr(w, "BAD_MANIFEST", "manifest required", 422);
  if (std::string why = validateRegManifest(*manifest); !why.empty()) return writeErr(w, "BAD_MANIFEST", why, 422);
  std::optional<std::string> zip;
  if (!zipB64.empty()) {
    auto decoded = base64Decode(zipB64);
    if (!decoded) return writeErr(w, "BAD_ZIP", "zip_b64 not valid base64: " + decoded.error().message, 422);
    zip = std::move(*decoded);
  }
  Manifest& m = *manifest;
  if (!m.publish) m.publish = ManifestPublish{};
  if (zip) {
    m.publish->sha256 = sha256Hex(*zip);
    m.publish->size = static_cast<int64_t>(zip->size());
  }
  if (m.publish->published_at.empty()) m.publish->published_at = s.nowFn();
  m.publish->download_url.clear();
  if (m.publish->source.type.empty()) m.publish->source.type = "local";
  if (auto st = s.store.writeSkill(m, zip, docs); !st) return writeErr(w, "INTERNAL", st.error().message, 500);
  Json d = Json::object();
  d["name"] = m.name;
  d["version"] = m.version;
  writeOK(w, d);
}

void hYank(const RegServer& s, ResponseWriter& w, Request& r, const Params& p) {
  if (!requireAdmin(s, w, r)) return;
  const std::string& name = p[0];
  const std::string& version = p[1];
  auto found = s.store.yank(name, version);
  if (!found) return writeErr(w, "INTERNAL", found.error().message, 500);
  if (!*found) return writeErr(w, "NOT_FOUND", name + "@" + version + " not found", 404);
  Json d = Json::object();
  d["name"] = name;
  d["version"] = version;
  d["yanked"] = true;
  d["latest"] = s.store.latest(name);
  writeOK(w, sortedKeys(d));
}

struct RegRoute {
  std::string method;
  std::vector<std::string> segments;  // "{}" marks a brace segment
  RouteFn fn;
};

const std::vector<RegRoute>& regRoutes() {
  static const std::vector<RegRoute> routes = {
      {"GET", {"v1", "health"}, hHealth},
      {"GET", {"v1", "skills"}, hList},
      {"GET", {"v1", "skills", "{}"}, hDetail},
      {"GET", {"v1", "skills", "{}", "versions"}, hVersions},
      {"GET", {"v1", "skills", "{}", "{}"}, hManifest},
      {"GET", {"v1", "skills", "{}", "{}", "download"}, hDownload},
      {"GET", {"v1", "skills", "{}", "{}", "files", "{}"}, hFiles},
      {"GET", {"v1", "categories"}, hCategories},
      {"POST", {"v1", "admin", "publish"}, hPublish},
      {"DELETE", {"v1", "admin", "skills", "{}", "{}"}, hYank},
  };
  return routes;
}

// Whether route a is more specific than b for the same path: the first segment where they
// differ decides, a literal beating a brace.
bool moreSpecific(const RegRoute& a, const RegRoute& b) {
  for (size_t i = 0; i < a.segments.size(); ++i) {
    bool la = a.segments[i] != "{}", lb = b.segments[i] != "{}";
    if (la != lb) return la;
  }
  return false;
}

void routeRequest(const RegServer& s, ResponseWriter& w, Request& r) {
  std::string raw = r.rawPath.empty() ? r.path : r.rawPath;
  if (raw.empty() || raw[0] != '/') return plainText(w, 404, "404 page not found\n");
  std::vector<std::string> segs = splitString(std::string_view(raw).substr(1), "/");
  const RegRoute* best = nullptr;
  const RegRoute* bestAny = nullptr;
  Params bestParams;
  std::vector<std::string> allow;
  for (const RegRoute& rt : regRoutes()) {
    if (rt.segments.size() != segs.size()) continue;
    Params params;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      if (rt.segments[i] == "{}") {
        auto v = pathUnescape(segs[i]);
        if (!v || segs[i].empty()) ok = false;
        else params.push_back(*v);
      } else {
        ok = segs[i] == rt.segments[i];
      }
    }
    if (!ok) continue;
    if (!bestAny || moreSpecific(rt, *bestAny)) bestAny = &rt;
    bool methodOK = rt.method == r.method || (rt.method == "GET" && r.method == "HEAD");
    if (methodOK && (!best || moreSpecific(rt, *best))) {
      best = &rt;
      bestParams = params;
    }
    if (!methodOK) {
      allow.push_back(rt.method);
      if (rt.method == "GET") allow.push_back("HEAD");
    }
  }
  if (best) return best->fn(s, w, r, bestParams);
  if (!bestAny) return plainText(w, 404, "404 page not found\n");
  std::sort(allow.begin(), allow.end());
  allow.erase(std::unique(allow.begin(), allow.end()), allow.end());
  w.header().set("Allow", joinStrings(allow, ", "));
  plainText(w, 405, "Method Not Allowed\n");
}

}  // namespace

std::string nowRFC3339() { return formatRFC3339(Clock::now()); }

std::shared_ptr<RegServer> newRegServer(RegStore store, std::string readToken, std::string adminToken,
                                        std::string publicURL) {
  auto s = std::make_shared<RegServer>(RegServer{std::move(store), std::move(readToken), std::move(adminToken),
                                                 std::move(publicURL), "", nowRFC3339});
  while (!s->publicURL.empty() && s->publicURL.back() == '/') s->publicURL.pop_back();
  return s;
}

Handler regHandler(std::shared_ptr<const RegServer> s) {
  return [s](ResponseWriter& w, Request& r) {
    setCORS(w);
    if (r.method == "OPTIONS") {
      w.writeHeader(204);
      return;
    }
    if (!s->readToken.empty() && r.path.rfind("/v1/", 0) == 0 && r.path != "/v1/health" &&
        r.path.rfind("/v1/admin/", 0) != 0) {
      std::string tok = bearerToken(r);
      if (tok.empty()) return writeErr(w, "UNAUTHORIZED", "Authorization: Bearer <token> required", 401);
      if (!tokenEqual(tok, s->readToken)) return writeErr(w, "FORBIDDEN", "invalid token", 403);
    }
    routeRequest(*s, w, r);
  };
}

std::string bearerToken(const Request& r) {
  std::string v = r.header.get("Authorization");
  if (v.size() <= 7 || !equalFoldASCII(std::string_view(v).substr(0, 7), "Bearer ")) return "";
  return trimSpace(std::string_view(v).substr(7));
}

bool tokenEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

std::string validateRegManifest(const Manifest& m) {
  if (m.name.empty()) return "name required";
  if (!isValidSemver(m.version)) return "invalid version: " + m.version;
  if (m.title.empty()) return "title required";
  if (m.entry.rfind("bin/", 0) != 0) return "entry must start with \"bin/\"";
  if (!isSinglePathElement(m.name)) return "name must be a single path element: " + quoteQ(m.name);
  if (isReservedSkillName(m.name)) return "name " + quoteQ(m.name) + " is reserved";
  if (!isSinglePathElement(m.version)) return "version must be a single path element: " + quoteQ(m.version);
  return "";
}

int64_t atoiDefault(std::string_view s, int64_t def) {
  if (s.empty()) return def;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return def;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return def;
  }
  auto v = parseInt64(s);
  return v ? *v : def;
}

bool matchesFilters(const Manifest& m, const std::string& query, const std::string& category,
                    const std::string& agent) {
  if (!category.empty() && m.category != category) return false;
  if (!agent.empty() && !m.compatible_agents.empty()) {
    bool hit = false;
    for (const auto& a : m.compatible_agents) hit = hit || a == agent || a == "*";
    if (!hit) return false;
  }
  if (!query.empty()) {
    std::string hay = toLowerASCII(m.name + " " + m.title + " " + m.description + " " + joinStrings(m.tags, " "));
    if (hay.find(query) == std::string::npos) return false;
  }
  return true;
}

Json skillSummaryJSON(const Manifest& m) {
  Json o = Json::object();
  o["name"] = m.name;
  o["version"] = m.version;
  o["title"] = m.title;
  o["description"] = m.description;
  o["category"] = m.category;
  Json tags = Json::array();
  for (const auto& t : m.tags) tags.push_back(t);
  o["tags"] = tags;
  o["author"] = m.author;
  o["license"] = m.license;
  Json agents = Json::array();
  for (const auto& a : m.compatible_agents) agents.push_back(a);
  if (agents.empty()) agents.push_back("*");
  o["compatible_agents"] = agents;
  o["size"] = m.publish ? m.publish->size : 0;
  o["published_at"] = m.publish ? m.publish->published_at : std::string();
  return o;
}

}  // namespace zanu::skillcmd
