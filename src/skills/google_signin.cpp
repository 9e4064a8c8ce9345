#include "skills/google_signin.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <unistd.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/outside_addresses.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "core/state_paths.h"
#include "net/frame.h"
#include "net/http_client.h"
#include "skills/json_fields.h"
#include "skills/skill_state.h"

namespace zanu::skillcmd {
namespace {

const char* const kScopes =
    "https://mail.google.com/ https://www.googleapis.com/auth/spreadsheets https://www.googleapis.com/auth/drive "
    "https://www.googleapis.com/auth/calendar openid email";

struct OAuthClient {
  std::string id, secret, source;
};
struct StateEntry {
  OAuthClient client;
  std::string redirect, verifier;
  TimePoint expiry;
};
struct DeviceEntry {
  OAuthClient client;
  std::string deviceCode;
  int64_t interval = 5;
  TimePoint expiry;
};
struct GoogleAuthState {
  std::string refresh_token, authorized_email, authorized_at, client_kind, client_id;
};

Guarded<std::function<TimePoint()>>& googleClockSlot() {
  static Guarded<std::function<TimePoint()>> slot;
  return slot;
}
TimePoint googleNow() {
  auto fn = googleClockSlot().get();
  return fn ? fn() : nowTime();
}

std::mutex g_statesMu;
std::map<std::string, StateEntry> g_states;
std::mutex g_devicesMu;
std::map<std::string, DeviceEntry> g_devices;

std::optional<OAuthClient> loadClient() {
  std::string id = trimSpace(getEnv("ZANU_GOOGLE_OAUTH_CLIENT_ID").value_or(""));
  if (!id.empty()) return OAuthClient{id, trimSpace(getEnv("ZANU_GOOGLE_OAUTH_CLIENT_SECRET").value_or("")), "env"};
  auto text = readFile(googleOAuthClientFilePath());  // own-place: the state database folder, the server's alone (0700)
  if (!text) return std::nullopt;
  auto v = parseJSON(*text);
  if (!v || !v->is_object()) return std::nullopt;
  OAuthClient c;
  FieldReader r(*v, "client");
  r.str("client_id", c.id);
  r.str("client_secret", c.secret);
  if (r.failed() || c.id.empty()) return std::nullopt;
  c.source = "db_file";
  return c;
}

GoogleAuthState loadAuthState() {
  GoogleAuthState s;
  auto text = readFile(googleConfigPath());  // own-place: the state database folder, the server's alone (0700)
  if (!text) return s;
  auto v = parseJSON(*text);
  if (!v || !v->is_object()) return s;
  FieldReader r(*v, "googleAuthState");
  r.str("refresh_token", s.refresh_token);
  r.str("authorized_email", s.authorized_email);
  r.str("authorized_at", s.authorized_at);
  r.str("client_kind", s.client_kind);
  r.str("client_id", s.client_id);
  return s;
}

Status saveAuthState(const GoogleAuthState& s) {
  // The grant is a credential: its folder is private and the file 0600, replaced by rename.
  // own-place: the state database folder, the server's alone (0700)
  if (auto st = mkdirAll(statePaths().stateDBDir, 0700); !st) return st;
  Json o = Json::object();
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) o[k] = v;
  };
  put("refresh_token", s.refresh_token);
  put("authorized_email", s.authorized_email);
  put("authorized_at", s.authorized_at);
  put("client_kind", s.client_kind);
  put("client_id", s.client_id);
  // own-place: the state database folder, the server's alone (0700)
  return writeFileAtomic(googleConfigPath(), fileJSON(o), 0600);
}

std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += "&";
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

Result<HttpClientResponse> postForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& f) {
  HttpClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = formBody(f);
  req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  req.environmentProxy = true;
  return httpDo(req);
}

std::string base64URLNoPad(std::string_view bytes) {
  std::string s = base64Encode(bytes);
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

void writeCallbackHTML(ResponseWriter& w, bool ok, const std::string& message) {
  const std::string heading = ok ? "Google connected" : "Connection failed";
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + htmlEscape(heading) +
      "</title><style>html,body{height:100%;margin:0}body{display:flex;align-items:center;justify-content:center;"
      "background:#0a0a0a;color:#e4e4e7;font-family:system-ui,-apple-system,\"Segoe UI\",sans-serif}"
      ".box{text-align:center;padding:2rem}.icon{font-size:48px;line-height:1}"
      "h1{font-size:18px;font-weight:600;margin:.75rem 0 0;color:" +
      std::string(ok ? "#16a34a" : "#dc2626") +
      "}.msg{font-size:13px;color:#9ca3af;margin:.5rem auto 0;max-width:420px;overflow-wrap:anywhere;"
      "word-break:break-word}.note{font-size:11px;color:#52525b;margin-top:1.5rem}</style></head><body>"
      "<div class=\"box\"><div class=\"icon\">" +
      std::string(ok ? "\u2713" : "\u2715") + "</div><h1>" + htmlEscape(heading) + "</h1><div class=\"msg\">" +
      htmlEscape(message) +
      "</div><div class=\"note\">You can close this tab.</div></div>"
      "<script>window.addEventListener('load',function(){setTimeout(function(){try{window.close()}catch(e){}},800)});"
      "</script></body></html>";
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  w.write(html);
}

std::string fetchUserEmail(const std::string& accessToken) {
  HttpClientRequest req;
  req.url = outsideAddress(OutsideAddress::GoogleOAuthUserinfo);
  req.headers.set("Authorization", "Bearer " + accessToken);
  req.environmentProxy = true;
  auto resp = httpDo(req);
  if (!resp || resp->status != 200) return "";
  auto v = parseJSON(resp->body);
  return v ? getString(*v, "email") : "";
}

struct TokenReply {
  std::string access_token, refresh_token, id_token;
};
Result<TokenReply> decodeTokenReply(const std::string& body) {
  auto v = parseJSON(body);
  if (!v || !v->is_object()) return fail("invalid character in token reply");
  TokenReply t;
  FieldReader r(*v, "token");
  r.str("access_token", t.access_token);
  r.str("refresh_token", t.refresh_token);
  r.str("id_token", t.id_token);
  if (r.failed()) return fail(r.error());
  return t;
}

const std::string kMissingClient =
    "no OAuth client configured \u2014 create ~/zanu-ai/db/google_oauth_client.json with "
    "{\"client_id\":\"<TV/Limited-Input client_id>\",\"client_secret\":\"\"}";

std::string detectRedirectURI(const Request& r) {
  // Forwarded headers count only from a proxy on this machine.
  bool trusted = r.fromLoopback();
  std::string scheme = trusted && equalFoldASCII(r.header.get("X-Forwarded-Proto"), "https") ? "https" : "http";
  std::string host = trusted ? r.header.get("X-Forwarded-Host") : "";
  if (host.empty()) host = r.host;
  return scheme + "://" + host + "/api/skill-config/google/callback";
}

void googleStatus(ResponseWriter& w) {
  auto client = loadClient();
  GoogleAuthState s = loadAuthState();
  Json o = Json::object();
  o["connected"] = !s.refresh_token.empty();
  o["authorized_email"] = s.authorized_email;
  o["authorized_at"] = s.authorized_at;
  o["has_shared_client"] = client.has_value();
  o["client_source"] = client ? client->source : "";
  J(w, o);
}

void googleConnect(ResponseWriter& w, Request& r) {
  auto client = loadClient();
  if (!client) return httpErr(w, 400, kMissingClient);
  std::string redirect = detectRedirectURI(r);
  std::string state = randomHex(16);
  std::string verifier = base64URLNoPad(randomBytes(32));
  {
    std::lock_guard lock(g_statesMu);
    TimePoint now = googleNow();
    std::erase_if(g_states, [&](const auto& e) { return e.second.expiry < now; });
    g_states[state] = StateEntry{*client, redirect, verifier, now + std::chrono::seconds(300)};
  }
  std::vector<std::pair<std::string, std::string>> q = {
      {"access_type", "offline"},
      {"client_id", client->id},
      {"code_challenge", base64URLNoPad(sha256(verifier))},
      {"code_challenge_method", "S256"},
      {"prompt", "consent"},
      {"redirect_uri", redirect},
      {"response_type", "code"},
      {"scope", kScopes},
      {"state", state},
  };
  J(w, Json{{"auth_url", outsideAddress(OutsideAddress::GoogleOAuthAuthorize) + "?" + formBody(q)}, {"state", state}});
}

void googleCallback(ResponseWriter& w, Request& r) {
  std::string code = r.query("code"), state = r.query("state"), error = r.query("error");
  if (!error.empty()) return writeCallbackHTML(w, false, "Google denied: " + error);
  if (code.empty() || state.empty()) return writeCallbackHTML(w, false, "missing code or state");
  std::optional<StateEntry> entry;
  {
    std::lock_guard lock(g_statesMu);
    auto it = g_states.find(state);
    if (it != g_states.end()) {
      if (!(it->second.expiry < googleNow())) entry = it->second;
      g_states.erase(it);
    }
  }
  if (!entry) return writeCallbackHTML(w, false, "expired or unknown state \u2014 please retry");
  auto resp = postForm(outsideAddress(OutsideAddress::GoogleOAuthToken),
                       {{"code", code},
                        {"client_id", entry->client.id},
                        {"client_secret", entry->client.secret},
                        {"redirect_uri", entry->redirect},
                        {"grant_type", "authorization_code"},
                        {"code_verifier", entry->verifier}});
  if (!resp) return writeCallbackHTML(w, false, "token exchange request failed: " + resp.error().message);
  if (resp->status != 200) {
    return writeCallbackHTML(w, false, "token exchange " + std::to_string(resp->status) + ": " + resp->body);
  }
  auto tok = decodeTokenReply(resp->body);
  if (!tok) return writeCallbackHTML(w, false, "parse token response: " + tok.error().message);
  if (tok->refresh_token.empty()) {
    return writeCallbackHTML(w, false,
                             "Google returned no refresh_token (consent screen may have remembered a prior grant "
                             "\u2014 try Disconnect then Authorize again)");
  }
  std::string email = fetchUserEmail(tok->access_token);
  GoogleAuthState s{tok->refresh_token, email, formatRFC3339(googleNow()), "shared", entry->client.id};
  if (auto st = saveAuthState(s); !st) return writeCallbackHTML(w, false, "save google.json: " + st.error().message);
  logf("[google-oauth] connected: {} (client source: {})", email, entry->client.source);
  writeCallbackHTML(w, true, email);
}

void googleDeviceConnect(ResponseWriter& w) {
  auto client = loadClient();
  if (!client) return httpErr(w, 400, kMissingClient);
  auto resp = postForm(outsideAddress(OutsideAddress::GoogleOAuthDeviceCode), {{"client_id", client->id}, {"scope", kScopes}});
  if (!resp) return httpErr(w, 502, "device/code request failed: " + resp.error().message);
  if (resp->status != 200) {
    return httpErr(w, 502, "device/code " + std::to_string(resp->status) + ": " + resp->body +
                               " (the OAuth client may not be of type 'TV and Limited Input devices')");
  }
  auto v = parseJSON(resp->body);
  if (!v || !v->is_object()) return httpErr(w, 502, "parse device/code response: invalid JSON");
  std::string deviceCode, userCode, url, urlComplete;
  int64_t expiresIn = 0, interval = 0;
  FieldReader fr(*v, "device");
  fr.str("device_code", deviceCode);
  fr.str("user_code", userCode);
  fr.str("verification_url", url);
  fr.str("verification_url_complete", urlComplete);
  fr.integer("expires_in", expiresIn);
  fr.integer("interval", interval);
  if (fr.failed()) return httpErr(w, 502, "parse device/code response: " + fr.error());
  if (deviceCode.empty()) return httpErr(w, 502, "parse device/code response: ");
  std::string state = randomHex(16);
  if (interval <= 0) interval = 5;
  {
    std::lock_guard lock(g_devicesMu);
    TimePoint now = googleNow();
    std::erase_if(g_devices, [&](const auto& e) { return e.second.expiry < now; });
    g_devices[state] = DeviceEntry{*client, deviceCode, interval, now + std::chrono::seconds(expiresIn)};
  }
  if (urlComplete.empty() && !url.empty() && !userCode.empty()) urlComplete = url + "?user_code=" + queryEscape(userCode);
  Json o = Json::object();
  o["state"] = state;
  o["user_code"] = userCode;
  o["verification_url"] = url;
  o["verification_url_complete"] = urlComplete;
  o["expires_in"] = expiresIn;
  o["interval"] = interval;
  J(w, o);
}

void googleDevicePoll(ResponseWriter& w, Request& r) {
  std::string state = r.query("state");
  if (state.empty()) state = getString(parseJSONObject(r.body), "state");
  if (state.empty()) return httpErr(w, 400, "missing state");
  std::optional<DeviceEntry> entry;
  {
    std::lock_guard lock(g_devicesMu);
    auto it = g_devices.find(state);
    if (it != g_devices.end()) {
      if (it->second.expiry < googleNow()) g_devices.erase(it);
      else entry = it->second;
    }
  }
  if (!entry) return httpErr(w, 410, "expired or unknown state \u2014 please restart authorization");
  auto drop = [&] {
    std::lock_guard lock(g_devicesMu);
    g_devices.erase(state);
  };
  std::vector<std::pair<std::string, std::string>> form = {{"client_id", entry->client.id}};
  if (!entry->client.secret.empty()) form.push_back({"client_secret", entry->client.secret});
  form.push_back({"device_code", entry->deviceCode});
  form.push_back({"grant_type", "urn:ietf:params:oauth:grant-type:device_code"});
  auto resp = postForm(outsideAddress(OutsideAddress::GoogleOAuthToken), form);
  if (!resp) return httpErr(w, 502, "token poll failed: " + resp.error().message);
  if (resp->status == 200) {
    auto tok = decodeTokenReply(resp->body);
    if (!tok) return httpErr(w, 502, "parse token response: " + tok.error().message);
    if (tok->refresh_token.empty()) return J(w, Json{{"error", "Google returned no refresh_token \u2014 disconnect and retry"}});
    drop();
    std::string email = fetchUserEmail(tok->access_token);
    GoogleAuthState s{tok->refresh_token, email, formatRFC3339(googleNow()), "shared", entry->client.id};
    if (auto st = saveAuthState(s); !st) return httpErr(w, 500, "save google.json: " + st.error().message);
    logf("[google-oauth] device-connected: {} (client source: {})", email, entry->client.source);
    return J(w, Json{{"connected", true}, {"authorized_email", email}});
  }
  std::string code = getString(parseJSONObject(resp->body), "error");
  if (code == "authorization_pending") return J(w, Json{{"pending", true}, {"interval", entry->interval}});
  if (code == "slow_down") {
    return J(w, Json{{"pending", true}, {"interval", entry->interval + 5}, {"error", "slow_down"}});
  }
  if (code == "access_denied" || code == "expired_token") {
    drop();
    return J(w, Json{{"error", code}});
  }
  J(w, Json{{"error", code + ": " + resp->body}});
}

void googleDisconnect(ResponseWriter& w) {
  const std::string path = googleConfigPath();
  GoogleAuthState s = loadAuthState();
  if (!s.refresh_token.empty()) {
    std::string token = s.refresh_token;
    spawnTask("google-revoke", [token] {
      auto resp = postForm(outsideAddress(OutsideAddress::GoogleOAuthRevoke), {{"token", token}});
      if (!resp) logf("[google-oauth] revoke failed: {}", resp.error().message);
      else if (resp->status >= 300) logf("[google-oauth] revoke status {}: {}", resp->status, resp->body);
    });
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return httpErr(w, 500, "remove google.json: " + errnoText(errno));
  J(w, Json{{"ok", true}});
}

}  // namespace

std::string googleConfigPath() { return pathJoin({statePaths().stateDBDir, "google.json"}); }
std::string googleOAuthClientFilePath() { return pathJoin({statePaths().stateDBDir, "google_oauth_client.json"}); }
void setGoogleClock(std::function<TimePoint()> clock) { googleClockSlot().set(std::move(clock)); }

void handleGoogleSkillConfig(ResponseWriter& w, Request& r) {
  std::string sub = r.path.rfind("/api/skill-config/google", 0) == 0 ? r.path.substr(24) : r.path;
  if (sub.empty() || sub == "/") {
    if (r.method == "GET") return googleStatus(w);
    if (r.method == "DELETE") return googleDisconnect(w);
    return httpErr(w, 405, "method not allowed");
  }
  if (sub != "/connect" && sub != "/device-connect" && sub != "/device-poll") return httpErr(w, 404, "not found");
  if (r.method != "POST") return httpErr(w, 405, "method not allowed");
  if (sub == "/connect") return googleConnect(w, r);
  if (sub == "/device-connect") return googleDeviceConnect(w);
  googleDevicePoll(w, r);
}

void handleGoogleSkillCallback(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return httpErr(w, 405, "method not allowed");
  googleCallback(w, r);
}

}  // namespace zanu::skillcmd
