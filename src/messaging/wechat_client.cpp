#include "messaging/wechat_client.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/outside_addresses.h"
#include "base/strings.h"
#include "core/state_paths.h"
#include "net/http_client.h"

namespace zanu {

namespace {

int64_t weChatElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Reads at most the cap; a longer body is cut there.
HttpClientRequest weChatRequest(std::string url, std::chrono::milliseconds timeout, std::string* body) {
  HttpClientRequest req;
  req.url = std::move(url);
  req.timeout = timeout;
  req.causeOnlyErrors = true;
  req.onData = [body](std::string_view chunk) {
    size_t room = kWeChatReplyCap - std::min(body->size(), kWeChatReplyCap);
    body->append(chunk.substr(0, std::min(room, chunk.size())));
    return true;
  };
  return req;
}

// Serialises the login files' writes and removals.
std::mutex& weChatStateFileMu() {
  static std::mutex mu;
  return mu;
}

std::string_view weChatBarePath(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return p;
}

}  // namespace

std::string weChatDefaultOrigin() { return outsideAddress(OutsideAddress::WeChatAPI); }
std::string weChatCDNOrigin() { return outsideAddress(OutsideAddress::WeChatCDN); }

std::string weChatStatePath(int64_t accountID) {
  return pathJoin({statePaths().stateDBDir, "im-wechat-" + std::to_string(accountID) + ".json"});
}

std::optional<weChatState> weChatLoadState(int64_t accountID) {
  auto text = readFile(weChatStatePath(accountID));  // own-place: the messaging state folder, the server's alone
  if (!text) return std::nullopt;
  auto j = parseJSON(*text);
  if (!j || !j->is_object()) return std::nullopt;
  for (const char* k : {"bot_token", "base_url", "ilink_user_id", "ilink_bot_id", "get_updates_buf"}) {
    const Json* v = getMember(*j, k);
    if (v && !v->is_string() && !v->is_null()) return std::nullopt;
  }
  weChatState st;
  st.bot_token = getString(*j, "bot_token");
  st.base_url = getString(*j, "base_url");
  st.ilink_user_id = getString(*j, "ilink_user_id");
  st.ilink_bot_id = getString(*j, "ilink_bot_id");
  st.get_updates_buf = getString(*j, "get_updates_buf");
  if (isBlank(st.bot_token)) return std::nullopt;
  if (isBlank(st.base_url)) st.base_url = weChatDefaultOrigin();
  return st;
}

void weChatSaveState(int64_t accountID, const weChatState& st, const std::function<bool()>& stopped) {
  std::lock_guard lk(weChatStateFileMu());
  if (stopped && stopped()) return;
  std::string dir = statePaths().stateDBDir;
  if (auto mk = mkdirAll(dir, 0755); !mk) {  // own-place: the messaging state folder, the server's alone
    logf("[im-wechat] mkdir db dir failed: {}", mk.error().message);
    return;
  }
  Json j{{"bot_token", st.bot_token},
         {"base_url", st.base_url},
         {"ilink_user_id", st.ilink_user_id},
         {"ilink_bot_id", st.ilink_bot_id},
         {"get_updates_buf", st.get_updates_buf}};
  // writeFileAtomic writes a temporary file beside it and renames it over the old one.
  // own-place: the messaging state folder, the server's alone
  if (auto wr = writeFileAtomic(weChatStatePath(accountID), toJSONIndent(j, true), 0600); !wr) {
    logf("[im-wechat] write state failed acc={}: {}", accountID, wr.error().message);
  }
}

void weChatRemoveState(int64_t accountID) {
  std::lock_guard lk(weChatStateFileMu());
  ::unlink(weChatStatePath(accountID).c_str());
}

void weChatCommonHeaders(Headers& h) {
  h.set("iLink-App-Id", "bot");
  h.set("iLink-App-ClientVersion", "521");
}

std::string weChatRandomUIN() {
  std::string b = randomBytes(4);
  uint32_t v = (uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) |
               (uint32_t(uint8_t(b[2])) << 8) | uint32_t(uint8_t(b[3]));
  return base64Encode(std::to_string(v));
}

std::string weChatClientID() { return "zanu-wechat-" + hexEncode(randomBytes(4)); }

std::string weChatJoinURL(std::string_view base, std::string_view path) {
  std::string b = trimSpace(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (b.empty()) b = weChatDefaultOrigin();
  size_t i = 0;
  while (i < path.size() && path[i] == '/') ++i;
  return b + "/" + std::string(path.substr(i));
}

IMResult<std::string> weChatGet(std::string_view base, std::string_view rawPath,
                                std::chrono::milliseconds timeout) {
  std::string_view path = weChatBarePath(rawPath);
  std::string body;
  auto req = weChatRequest(weChatJoinURL(base, path), timeout, &body);
  weChatCommonHeaders(req.headers);
  auto resp = httpDo(req);
  if (!resp) return imFail("GET " + std::string(path) + ": " + resp.error().message);
  if (resp->status >= 400) {
    return imFail("GET " + std::string(path) + " -> " + std::to_string(resp->status) + ": " + trimSpace(body));
  }
  return body;
}

IMResult<std::string> weChatPost(std::string_view base, std::string_view rawPath, std::string_view token,
                                 const Json* callerBody, std::chrono::milliseconds timeout,
                                 const std::function<bool()>& stopped) {
  // Logs, errors and the quiet-path test use the path without its leading slashes.
  std::string_view path = weChatBarePath(rawPath);
  Json envelope = callerBody && callerBody->is_object() ? *callerBody : Json::object();
  envelope["base_info"] = Json{{"channel_version", "0.2.9"}};
  auto start = std::chrono::steady_clock::now();
  std::string body;
  auto req = weChatRequest(weChatJoinURL(base, path), timeout, &body);
  req.method = "POST";
  req.body = toJSON(envelope);
  req.headers.set("Content-Type", "application/json");
  req.headers.set("AuthorizationType", "ilink_bot_token");
  req.headers.set("X-WECHAT-UIN", weChatRandomUIN());
  weChatCommonHeaders(req.headers);
  std::string tok = trimSpace(token);
  if (!tok.empty()) req.headers.set("Authorization", "Bearer " + tok);
  if (stopped) req.cancelled = stopped;
  auto resp = httpDo(req);
  if (!resp) {
    logf("[wechat] POST {} FAIL err={} dur={}ms", path, resp.error().message, weChatElapsedMs(start));
    return imFail("POST " + std::string(path) + ": " + resp.error().message);
  }
  int64_t ms = weChatElapsedMs(start);
  if (resp->status < 400) {
    if (path != "ilink/bot/getupdates" && path != "ilink/bot/sendmessage") {
      logf("[wechat] POST {} OK len={} dur={}ms", path, body.size(), ms);
    }
    return body;
  }
  std::string trimmed = trimSpace(body);
  logf("[wechat] POST {} FAIL status={} body={} dur={}ms", path, resp->status, trimmed, ms);
  return imFail("POST " + std::string(path) + " -> " + std::to_string(resp->status) + ": " + trimmed);
}

bool weChatPublicIP(std::string_view ipText) {
  std::string ip(ipText);
  unsigned char a6[16];
  in_addr a4{};
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
    uint32_t v = ntohl(a4.s_addr);
    uint8_t a = v >> 24, b = (v >> 16) & 0xff;
    if (a == 0 || a == 10 || a == 127 || a >= 224) return false;   // this, private, loopback, multicast
    if (a == 169 && b == 254) return false;                         // link-local
    if (a == 172 && (b & 0xf0) == 16) return false;                  // private
    if (a == 192 && b == 168) return false;                         // private
    if (a == 100 && (b & 0xc0) == 64) return false;                 // shared address space
    return true;
  }
  if (inet_pton(AF_INET6, ip.c_str(), a6) != 1) return false;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a6, mapped, 12) == 0) {
    char t[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, a6 + 12, t, sizeof t)) return false;
    return weChatPublicIP(t);
  }
  bool zeroPrefix = true;
  for (int i = 0; i < 15; ++i) zeroPrefix = zeroPrefix && a6[i] == 0;
  if (zeroPrefix) return false;                                  // :: and ::1
  if ((a6[0] & 0xfe) == 0xfc) return false;                      // unique local
  if (a6[0] == 0xfe && (a6[1] & 0xc0) == 0x80) return false;     // link-local
  if (a6[0] == 0xff) return false;                               // multicast
  return true;
}

}  // namespace zanu
