#include "skills/local_registry.h"

#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/global_config.h"
#include "core/state_paths.h"
#include "net/frame.h"
#include "skills/json_fields.h"
#include "skills/market.h"
#include "skills/skill_pack.h"
#include "skills/skill_state.h"

namespace zanu::skillcmd {
namespace {

struct LocalRegConfig {
  std::string dir, token, adminToken;
};

std::mutex& localRegistryMu() {
  static std::mutex mu;
  return mu;
}
Handler& armedHandler() {  // guarded by localRegistryMu
  static Handler h;
  return h;
}

std::string servedPort() {
  std::string p = getEnv("PORT").value_or("");
  return p.empty() ? "8008" : p;
}

// Symlinks resolved; empty when the path does not resolve.
std::string realPathOf(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

LocalRegConfig loadLocalRegConfig() {
  LocalRegConfig c{defaultRegistryDir(), "", ""};
  if (auto text = readFile(localRegistryConfigPath())) {  // own-place: the server's state root
    if (auto v = parseJSON(*text); v && v->is_object()) {
      LocalRegConfig d = c;
      FieldReader r(*v, "localRegistryConfig");
      r.str("dir", d.dir);
      r.str("token", d.token);
      r.str("admin_token", d.adminToken);
      if (!r.failed()) c = d;
    }
  }
  if (c.dir.empty()) c.dir = defaultRegistryDir();
  return c;
}

Status saveLocalRegConfig(const LocalRegConfig& c) {
  if (auto st = mkdirAll(statePaths().stateRoot, 0755); !st) return st;  // own-place: the server's state root
  Json o = Json::object();
  o["dir"] = c.dir;
  o["token"] = c.token;
  o["admin_token"] = c.adminToken;
  return writeFileAtomic(localRegistryConfigPath(), fileJSON(o), 0600);  // own-place: the server's state root
}

std::string genToken() { return randomHex(16); }

Status regSetToken(const std::string& token) {
  std::lock_guard lock(globalJSONMu());
  auto cfg = readGlobalJSONConfig();
  if (!cfg) return std::unexpected(cfg.error());  // never overwrite a file that does not parse
  (*cfg)["skill_registry_token"] = token;
  return writeGlobalJSONConfig(*cfg);
}

// Caller holds localRegistryMu.
Status armLocked(const LocalRegConfig& c, const std::string& readToken) {
  auto h = NewRegistryHandlerWithPrefix(c.dir, readToken, c.adminToken, "http://localhost:" + servedPort(), "/registry");
  if (!h) return std::unexpected(h.error());
  Handler inner = *h;
  armedHandler() = [inner](ResponseWriter& w, Request& r) {
    if (r.path.rfind("/registry", 0) != 0) {
      w.header().set("Content-Type", "text/plain; charset=utf-8");
      w.writeHeader(404);
      w.write("404 page not found\n");
      return;
    }
    r.path = r.path.substr(9);
    if (r.rawPath.rfind("/registry", 0) == 0) r.rawPath = r.rawPath.substr(9);
    inner(w, r);
  };
  return {};
}

// The stored token, or one chosen (and stored) now. Caller holds localRegistryMu.
std::string chooseToken(const LocalRegConfig& c) {
  std::string tok = regReadToken();
  if (!tok.empty()) return tok;
  tok = trimSpace(c.token);
  if (tok.empty()) tok = genToken();
  (void)regSetToken(tok);
  return tok;
}

void writeLocalRegStatus(ResponseWriter& w) {
  LocalRegConfig c = loadLocalRegConfig();
  std::string tok = regReadToken();
  std::set<std::string> published;
  for (const auto& nv : LocalRegistrySkills(c.dir)) published.insert(nv.name);
  Json mine = Json::array();
  for (const auto& nv : ListPrivateSkills()) {
    Json v = Json::object();
    std::string title, desc, cat, version = nv.version;
    if (auto ms = privateMarketSkill(nv.name)) {
      title = ms->title;
      desc = ms->description;
      cat = ms->category;
      if (version.empty()) version = ms->version;
    }
    v["name"] = nv.name;
    v["title"] = title;
    v["description"] = desc;
    v["category"] = cat;
    v["version"] = version;
    v["published"] = published.count(nv.name) > 0;
    mine.push_back(v);
  }
  Json o = Json::object();
  o["always_on"] = true;
  o["address"] = shareAddress();
  o["share_url"] = shareURL(tok);
  o["mount_path"] = "/registry";
  o["port"] = servedPort();
  o["dir"] = c.dir;
  o["token"] = tok;
  o["has_admin"] = !c.adminToken.empty();
  o["my_skills"] = mine;
  J(w, o);
}

}  // namespace

std::string localRegistryConfigPath() { return pathJoin({statePaths().stateRoot, "local-registry.json"}); }

std::string regReadToken() {
  auto cfg = readGlobalJSONConfigAt(statePaths().globalJSONPath);
  if (!cfg) return "";
  const Json* v = getMember(*cfg, "skill_registry_token");
  return v && v->is_string() ? trimSpace(v->get<std::string>()) : "";
}

std::string shareAddress() { return "http://localhost:" + servedPort() + "/registry"; }

std::string shareURL(const std::string& token) {
  return token.empty() ? shareAddress() : shareAddress() + "?token=" + queryEscape(token);
}

void ensureLocalRegistry() {
  std::lock_guard lock(localRegistryMu());
  ::chmod(statePaths().globalJSONPath.c_str(), 0600);
  LocalRegConfig c = loadLocalRegConfig();
  std::string tok = chooseToken(c);
  if (!trimSpace(c.token).empty()) {
    LocalRegConfig moved = c;
    moved.token.clear();
    (void)saveLocalRegConfig(moved);
  }
  (void)armLocked(c, tok);
}

void serveLocalRegistry(ResponseWriter& w, Request& r) {
  Handler h;
  {
    std::lock_guard lock(localRegistryMu());
    h = armedHandler();
    if (!h) {
      LocalRegConfig c = loadLocalRegConfig();
      std::string tok = chooseToken(c);
      (void)armLocked(c, tok);
      h = armedHandler();
    }
  }
  if (!h) return httpErr(w, 500, "local registry unavailable");
  h(w, r);
}

void handleLocalRegistry(ResponseWriter& w, Request& r) {
  std::string action = r.path;
  if (action.rfind("/api/local-registry", 0) == 0) action = action.substr(19);
  action = trimChars(action, "/");
  if (r.method == "POST" && action == "publish") {
    Json body = parseJSONObject(r.body);
    std::string name = trimSpace(getString(body, "name"));
    std::string path = trimSpace(getString(body, "path"));
    if (name.empty() && path.empty()) return httpErr(w, 400, "name or path required");
    std::string dir;
    if (!path.empty()) {
      // Only folders inside the home folder are published (the reply would carry anything packed),
      // judged by where the links lead; the resolved folder is the one packed.
      std::string home = pathClean(zanu::homeDir());
      dir = pathClean(path);
      if (home.empty() || !pathIsAbs(dir) || dir.rfind(home + "/", 0) != 0) {
        return httpErr(w, 400, "path outside home folder");
      }
      std::string realHome = realPathOf(home), realDir = realPathOf(dir);
      if (realDir.empty()) {
        return httpErr(w, 400, "read manifest.json: open " + pathJoin({dir, "manifest.json"}) + ": " + errnoText(errno));
      }
      if (realHome.empty() || realDir.rfind(realHome + "/", 0) != 0) {
        return httpErr(w, 400, "path outside home folder");
      }
      dir = realDir;
    } else {
      if (!isSinglePathElement(name)) return httpErr(w, 400, "path outside home folder");
      dir = pathJoin({PrivateSkillsDir(), name});
    }
    // The folder is read without the registry's lock, so the mount and the status keep answering
    // however long the walk takes; the store serialises its own writes.
    auto res = PublishToDir(loadLocalRegConfig().dir, dir);
    if (!res) return httpErr(w, 400, res.error().message);
    return writeLocalRegStatus(w);
  }
  std::lock_guard lock(localRegistryMu());
  if (r.method == "GET" && action.empty()) return writeLocalRegStatus(w);
  if (r.method != "POST") return httpErr(w, 405, "method not allowed");
  Json body = parseJSONObject(r.body);
  if (action == "rotate") {
    std::string tok = genToken();
    if (auto st = regSetToken(tok); !st) return httpErr(w, 500, st.error().message);
    if (auto st = armLocked(loadLocalRegConfig(), tok); !st) return httpErr(w, 500, st.error().message);
    return writeLocalRegStatus(w);
  }
  if (action == "unpublish") {
    std::string name = trimSpace(getString(body, "name"));
    if (name.empty()) return httpErr(w, 400, "name required");
    if (auto st = UnpublishFromDir(loadLocalRegConfig().dir, name); !st) return httpErr(w, 400, st.error().message);
    return writeLocalRegStatus(w);
  }
  if (action == "start" || action == "stop") return writeLocalRegStatus(w);
  httpErr(w, 405, "method not allowed");
}

}  // namespace zanu::skillcmd
