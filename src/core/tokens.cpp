#include "core/tokens.h"

#include <algorithm>
#include <cstdlib>
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "base/env.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/guarded.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/bind_route.h"
#include "core/db.h"
#include "core/pane_reach.h"
#include "core/global_config.h"
#include "core/read_cache.h"
#include "core/state_paths.h"
#include "net/frame.h"
#include "net/router.h"

namespace zanu {

namespace {

constexpr std::string_view kPaneAgentTokenNote = "pane-agent";
constexpr const char* kPermsContextKey = "token_perms";
constexpr const char* kCheckedContextKey = "token_checked";

std::string newMasterToken() { return "zanu_" + randomHex(16); }

// The master token of this run when global.json cannot hold one (it does not parse, or cannot
// be written): kept in memory only, so the banner's token works until the process ends.
Guarded<std::string>& unsavedMasterToken() {
  static auto* t = new Guarded<std::string>();
  return *t;
}

// A stored expiry: SQLite's "YYYY-MM-DD HH:MM:SS" (UTC) or RFC 3339.
std::optional<TimePoint> parseExpiry(const std::string& s) {
  if (auto t = parseSQLiteTime(s)) return t;
  return parseRFC3339(s);
}

struct TokenRow {
  bool found = false;
  std::string perms;
  std::optional<int64_t> groupID;
  std::optional<std::string> expiresAt;
  std::optional<std::string> paneID;
  std::string note;
};

// The token check runs on nearly every request: rows, and the absence of one, are kept until
// the next write. An expiry is judged at each use, never kept.
ReadCache<TokenRow>& tokenRowCache() {
  static auto* cache = new ReadCache<TokenRow>(1024);  // never destroyed: requests may end after main
  return *cache;
}

std::optional<TokenRow> lookupTokenRow(const std::string& token) {
  DB* d = db();
  if (!d) return std::nullopt;
  auto load = [&]() -> std::optional<TokenRow> {
    auto found = d->queryRow("SELECT perms, group_id, expires_at, pane_id, note FROM tokens WHERE token=?", {token});
    if (!found) return std::nullopt;
    TokenRow row;
    if (!*found) return row;
    const SqlRow& q = **found;
    row.found = true;
    row.perms = q.text(0);
    if (!q.isNull(1)) row.groupID = q.integer(1);
    if (!q.isNull(2)) row.expiresAt = q.text(2);
    if (!q.isNull(3) && !q.text(3).empty()) row.paneID = q.text(3);
    if (!q.isNull(4)) row.note = q.text(4);
    return row;
  };
  // Real tokens are short; a long made-up one is looked up but not kept.
  constexpr size_t kMaxKeptTokenBytes = 256;
  auto row = token.size() > kMaxKeptTokenBytes ? load() : tokenRowCache().get(*d, token, load);
  if (!row || !row->found) return std::nullopt;
  return row;
}

// Null expiry: valid forever; an unreadable one or one in the past: refused.
bool expiryValid(const std::optional<std::string>& expiresAt) {
  if (!expiresAt) return true;
  auto t = parseExpiry(*expiresAt);
  return t && *t >= nowTime();
}

bool isMasterToken(const std::string& token) {
  std::string master = loadAPIToken();
  return !master.empty() && constantTimeEqual(token, master);
}

std::vector<std::string> splitPerms(const std::string& text) {
  std::vector<std::string> out;
  for (auto& p : splitString(text, ",")) {
    std::string t = trimSpace(p);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

void bindJSON(SQLite::Statement& q, int idx, const Json* v) {
  if (!v || v->is_null()) q.bind(idx);
  else if (v->is_number_integer()) q.bind(idx, v->get<int64_t>());
  else if (v->is_number()) q.bind(idx, v->get<double>());
  else if (v->is_string()) q.bind(idx, v->get<std::string>());
  else if (v->is_boolean()) q.bind(idx, v->get<bool>() ? 1 : 0);
  else q.bind(idx, toJSON(*v));
}

Json groupJSON(const std::optional<int64_t>& g) { return g ? Json(*g) : Json(nullptr); }
}  // namespace

std::string loadAPIToken() {
  if (std::string v = envOr("ZANU_API_TOKEN", ""); !v.empty()) return v;
  // The kept copy: the token check runs on nearly every request.
  auto cfg = readGlobalJSONConfigShared(statePaths().globalJSONPath);
  if (*cfg) {
    const Json& j = **cfg;
    auto it = j.find("api_token");
    if (it != j.end() && it->is_string()) {
      if (std::string t = trimSpace(it->get<std::string>()); !t.empty()) return t;
    }
  }
  return unsavedMasterToken().get();
}

Result<std::string> ensureGlobalAPIToken(const std::string& path,
                                         const std::optional<std::string>& wanted) {
  std::lock_guard lock(globalJSONMu());
  auto cfg = readGlobalJSONConfigAt(path);
  if (!cfg) return std::unexpected(cfg.error());
  std::string stored;
  if (auto it = cfg->find("api_token"); it != cfg->end() && it->is_string()) {
    stored = trimSpace(it->get<std::string>());
  }
  std::string token;
  if (wanted && !trimSpace(*wanted).empty()) token = trimSpace(*wanted);
  else if (!stored.empty()) token = stored;
  else token = newMasterToken();
  (*cfg)["api_token"] = token;
  // own-place: the server's state root
  if (auto st = mkdirAll(pathDir(path), 0755); !st) return std::unexpected(st.error());
  if (token != stored) {
    if (auto st = writeGlobalJSONConfigAt(path, *cfg); !st) return std::unexpected(st.error());
  }
  return token;
}

std::string getFirstToken() {
  const std::string& path = statePaths().globalJSONPath;
  std::string t = trimSpace(loadAPIToken());
  if (!t.empty()) {
    (void)ensureGlobalAPIToken(path, t);
    return t;
  }
  if (auto r = ensureGlobalAPIToken(path); r && !trimSpace(*r).empty()) return trimSpace(*r);
  // The file cannot hold a token: a new one, saved nowhere, serves this run.
  std::string fresh = newMasterToken();
  unsavedMasterToken().set(fresh);
  return fresh;
}

std::string ensureStartupToken() {
  const std::string& path = statePaths().globalJSONPath;
  const std::string wanted = trimSpace(envOr("ZANU_API_TOKEN", ""));
  if (auto read = readGlobalJSONConfigAt(path); !read) {
    // Never overwritten: the owner's other settings may still be recovered from it.
    logf("[startup] global.json is unreadable ({}); it is left as it is", read.error().message);
  } else if (auto saved = ensureGlobalAPIToken(path, wanted.empty() ? std::nullopt : std::optional(wanted))) {
    return *saved;
  } else {
    logf("[startup] the token could not be saved in global.json ({}); it serves this run only",
         saved.error().message);
  }
  if (!wanted.empty()) return wanted;
  std::string fresh = newMasterToken();
  unsavedMasterToken().set(fresh);
  return fresh;
}

namespace {
// One look at a presented token: the master token, else its row (valid when unexpired).
struct ResolvedToken {
  bool valid = false;
  TokenPerms perms;
};

ResolvedToken resolveToken(const std::string& token) {
  ResolvedToken out;
  if (token.empty()) return out;
  if (isMasterToken(token)) {
    out.valid = true;
    out.perms.perms = allPermissionNames();
    return out;
  }
  auto row = lookupTokenRow(token);
  if (!row || !expiryValid(row->expiresAt)) return out;
  out.valid = true;
  auto perms = splitPerms(row->perms);
  if (!perms.empty()) out.perms.perms = std::move(perms);
  out.perms.groupID = row->groupID;
  out.perms.paneID = row->paneID;
  out.perms.paneAgent = row->note == kPaneAgentTokenNote;
  return out;
}
}  // namespace

bool verifyToken(const std::string& token) { return resolveToken(token).valid; }

TokenPerms getTokenPerms(const std::string& token) { return resolveToken(token).perms; }

std::string requestToken(const Request& r) {
  std::string token = getToken(r);
  if (token.empty()) token = r.query("token");
  return token;
}

std::vector<std::string> callerPerms(const Request& r) {
  auto it = r.context.find(kPermsContextKey);
  if (it == r.context.end()) return {};
  if (auto* v = std::any_cast<std::vector<std::string>>(&it->second)) return *v;
  return {};
}

bool callerMayType(const Request& r) { return permsAllowTyping(callerPerms(r)); }

bool callerHasFullAccess(const Request& r) {
  for (const auto& p : callerPerms(r)) {
    if (p == kPermAPIFull) return true;
  }
  return false;
}

int checkTokenAccess(Request& r, const std::string& token, const RoutePermission& need) {
  // One lookup per check: the token check runs on nearly every request.
  ResolvedToken resolved = resolveToken(token);
  if (!resolved.valid) return 401;
  auto perms = std::move(resolved.perms.perms).value_or(std::vector<std::string>{});
  if (!permsAllow(perms, need, r.method)) return 403;
  resolved.perms.perms = perms;
  auto held = tokenHeldPane(resolved.perms);
  if (!heldPaneAdmits(held, routePaneReach(need, r.method))) return 403;
  if (held) r.context[kHeldPaneContextKey] = std::move(*held);
  r.context[kPermsContextKey] = std::move(perms);
  return 0;
}

Handler authGuard(RoutePermission need) {
  return [need = std::move(need)](ResponseWriter& w, Request& r) {
    int status = checkTokenAccess(r, requestToken(r), need);
    if (status == 401) return httpErr(w, 401, "Not authenticated");
    if (status == 403) return httpErr(w, 403, "permission denied");
    r.context[kCheckedContextKey] = true;
  };
}

Handler authM(Handler next, RoutePermission need) {
  return [next = std::move(next), need = std::move(need)](ResponseWriter& w, Request& r) {
    // The route's guard already checked this request before its body was read.
    if (r.context.contains(kCheckedContextKey)) return next(w, r);
    int status = checkTokenAccess(r, requestToken(r), need);
    if (status == 401) return httpErr(w, 401, "Not authenticated");
    if (status == 403) return httpErr(w, 403, "permission denied");
    next(w, r);
  };
}

Handler wa(Handler next, RoutePermission need) {
  return corsM(authM(std::move(next), std::move(need)));
}

Handler apiOnlyUnsupported(Handler next, RoutePermission need) {
  return corsM(authM(apiOnlyUnsupportedM(std::move(next)), std::move(need)));
}

void handleAuthVerify(ResponseWriter& w, Request& r) {
  std::string token = getToken(r);
  if (token.empty()) return J(w, Json{{"valid", false}});
  TokenPerms tp = getTokenPerms(token);
  if (!tp.perms) return J(w, Json{{"valid", false}});
  Json out = Json::object();
  out["valid"] = true;
  out["auth_type"] = "token";
  out["token"] = token.substr(0, 8) + "...";
  out["perms"] = *tp.perms;
  out["group_id"] = groupJSON(tp.groupID);
  J(w, out);
}

void handleAuthVerifyToken(ResponseWriter& w, Request& r) {
  Json body = parseJSONObject(r.body);
  std::string token = getString(body, "token");
  if (token.empty()) return httpErr(w, 400, "token required");
  TokenPerms tp = getTokenPerms(token);
  if (!tp.perms) return J(w, Json{{"valid", false}});
  Json out = Json::object();
  out["valid"] = true;
  out["perms"] = *tp.perms;
  out["token"] = token;
  out["group_id"] = groupJSON(tp.groupID);
  J(w, out);
}

namespace {
Json columnJSON(const SQLite::Column& c) {
  switch (c.getType()) {
    case SQLITE_INTEGER: return c.getInt64();
    case SQLITE_FLOAT: return c.getDouble();
    case SQLITE_NULL: return nullptr;
    default: return c.getString();
  }
}

// The list as sent, kept until the next write.
ReadCache<std::string>& tokenListCache() {
  static auto* cache = new ReadCache<std::string>(1);
  return *cache;
}

Result<std::string> tokenListBody(DB& d) {
  Json rows = Json::array();
  auto st = d.withStatement(
      "SELECT id, substr(token,1,8)||'...' as token_prefix, group_id, pane_id, "
      "perms, note, expires_at, created_at FROM tokens ORDER BY created_at DESC",
      [&](SQLite::Statement& q) {
    const int n = q.getColumnCount();
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) names.emplace_back(q.getColumnName(i));
    auto& list = rows.get_ref<Json::array_t&>();
    while (q.executeStep()) {
      Json row = Json::object();
      auto& fields = row.get_ref<Json::object_t&>();
      fields.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) fields.emplace_back(names[static_cast<size_t>(i)], columnJSON(q.getColumn(i)));
      list.push_back(std::move(row));
    }
  });
  if (!st) return std::unexpected(st.error());
  Json out = Json::object();
  out["tokens"] = std::move(rows);
  return toJSON(out) + "\n";
}

void listTokens(ResponseWriter& w) {
  DB* d = db();
  if (!d) return httpErr(w, 500, "database not open");
  std::string failure;
  auto body = tokenListCache().get(*d, "", [&]() -> std::optional<std::string> {
    try {
      auto b = tokenListBody(*d);
      if (b) return std::move(*b);
      failure = b.error().message;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    return std::nullopt;
  });
  if (!body) return httpErr(w, 500, failure);
  w.header().set("Content-Type", "application/json");
  w.write(*body);
}

bool knownPermission(const std::string& name) {
  const auto& names = allPermissionNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

void createToken(ResponseWriter& w, Request& r) {
  // An empty request still creates a plain row; anything else must be an object, or a
  // mistyped body would mint a token nobody asked for.
  Json body = Json::object();
  if (!isBlank(r.body)) {
    auto parsed = parseJSON(r.body);
    if (!parsed || !parsed->is_object()) return httpErr(w, 400, "invalid JSON body");
    body = std::move(*parsed);
  }
  std::vector<std::string> perms;
  if (const Json* p = getMember(body, "perms"); p && p->is_array()) {
    for (const auto& v : *p) {
      if (!v.is_string()) continue;
      std::string name = v.get<std::string>();
      // Stored joined with ",": a name holding one would be read back as two.
      if (!knownPermission(name)) return httpErr(w, 400, "unknown permission: " + name);
      perms.push_back(std::move(name));
    }
  }
  // A token may only carry what its creator holds.
  std::vector<std::string> wanted;
  for (const auto& p : perms) {
    std::string t = trimSpace(p);
    if (!t.empty()) wanted.push_back(t);
  }
  if (!permsCover(callerPerms(r), wanted)) return httpErr(w, 403, "permission denied");

  std::optional<std::string> expiresAt;
  if (const Json* e = getMember(body, "expires_at"); e && e->is_string() && !e->get<std::string>().empty()) {
    expiresAt = e->get<std::string>();
    if (!parseExpiry(*expiresAt)) return httpErr(w, 400, "invalid expires_at");
  }
  DB* d = db();
  if (!d) return httpErr(w, 500, "database not open");
  std::string token = randomHex(32);
  int64_t id = 0;
  auto st = d->withConn([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "INSERT INTO tokens (token, group_id, pane_id, perms, note, expires_at) "
                        "VALUES (?,?,?,?,?,?)");
    q.bind(1, token);
    bindJSON(q, 2, getMember(body, "group_id"));
    bindJSON(q, 3, getMember(body, "pane_id"));
    q.bind(4, joinStrings(perms, ","));
    q.bind(5, getString(body, "note"));
    if (expiresAt) q.bind(6, *expiresAt);
    else q.bind(6);
    q.exec();
    id = c.getLastInsertRowid();
  });
  if (!st) return httpErr(w, 500, st.error().message);
  Json out = Json::object();
  out["token"] = token;
  out["id"] = id;
  J(w, out);
}
}  // namespace

Result<std::string> issuePaneAgentToken(const std::string& pane) {
  DB* d = db();
  if (!d) return std::unexpected(Error("database not open", ErrorKind::Unavailable));
  std::string token = randomHex(32);
  auto st = d->withTransaction(TxMode::Immediate, [&](SQLite::Database& c) -> Status {
    SQLite::Statement del(c, "DELETE FROM tokens WHERE pane_id=? AND note=?");
    del.bind(1, pane);
    del.bind(2, std::string(kPaneAgentTokenNote));
    del.exec();
    SQLite::Statement ins(c, "INSERT INTO tokens (token, pane_id, perms, note) VALUES (?,?,?,?)");
    ins.bind(1, token);
    ins.bind(2, pane);
    ins.bind(3, std::string("prompt,agent_manage"));
    ins.bind(4, std::string(kPaneAgentTokenNote));
    ins.exec();
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return token;
}

Status revokePaneAgentToken(const std::string& pane) {
  DB* d = db();
  if (!d) return std::unexpected(Error("database not open", ErrorKind::Unavailable));
  auto n = d->run("DELETE FROM tokens WHERE pane_id=? AND note=?",
                  {pane, std::string(kPaneAgentTokenNote)});
  if (!n) return std::unexpected(n.error());
  return {};
}

void handleAuthTokens(ResponseWriter& w, Request& r) {
  if (r.method == "GET") return listTokens(w);
  if (r.method == "POST") return createToken(w, r);
  httpErr(w, 405, "method not allowed");
}

void handleAuthTokenDelete(ResponseWriter& w, Request& r) {
  if (r.method != "DELETE") return httpErr(w, 405, "method not allowed");
  std::string id = r.path.substr(std::string("/api/auth/tokens/").size());
  DB* d = db();
  if (!d) return httpErr(w, 500, "database not open");
  auto changed = d->run("DELETE FROM tokens WHERE id=?", {id});
  if (!changed) return httpErr(w, 500, changed.error().message);
  if (*changed == 0) return httpErr(w, 404, "Token not found");
  Json out = Json::object();
  out["success"] = true;
  out["message"] = "Token " + id + " deleted";
  J(w, out);
}

void registerAuthRoutes(Router& router) {
  using RC = RouteClass;
  bindRoute(router, "/api/auth/verify", RC::W, handleAuthVerify);
  bindRoute(router, "/api/auth/verify-token", RC::W, handleAuthVerifyToken);
  bindRoute(router, "/api/auth/tokens", RC::WA, handleAuthTokens);
  bindRoute(router, "/api/auth/tokens/", RC::WA, handleAuthTokenDelete);
}

}  // namespace zanu
