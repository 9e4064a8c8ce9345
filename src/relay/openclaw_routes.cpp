#include "relay/openclaw_routes.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/pane_reach.h"
#include "core/foreign_files.h"
#include "core/foreign_dirs.h"
#include "core/bind_route.h"
#include "core/pane_ids.h"
#include "gateway/adapt_stream.h"
#include "gateway/openclaw_gateway.h"
#include "net/frame.h"
#include "relay/gateway_route.h"

namespace zanu {

namespace {

constexpr std::string_view kOpenClawProviderPrefix = "/api/openclaw/provider";
constexpr std::string_view kOpenClawWeixinDirect = "agent:main:openclaw-weixin:direct:";
// The OpenClaw profile of the master pane.
constexpr std::string_view kOpenClawMasterProfileDir = ".openclaw-w-1001";

bool openclawProfileWord(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool openclawChannelWord(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

// The most an OpenClaw session file read here may hold.
constexpr uint64_t kOpenClawSessionMaxBytes = 64ull << 20;

// The newest session key with the direct-WeChat prefix in sessions.json; "" when none.
std::string openclawNewestDirectSession(const std::string& home) {
  // The OpenClaw agent writes its profile: read link-free below the home (the profile folder
  // itself included), without waiting, within a bound.
  auto text = readForeignFile({home, std::string(kOpenClawMasterProfileDir) + "/agents/main/sessions/sessions.json"},
                              kOpenClawSessionMaxBytes);
  if (!text) return "";
  auto parsed = parseJSON(*text);
  if (!parsed || !parsed->is_object()) return "";
  std::string best;
  int64_t bestAt = 0;
  for (const auto& [key, entry] : parsed->items()) {
    if (!std::string_view(key).starts_with(kOpenClawWeixinDirect)) continue;
    int64_t at = getInt(entry, "updatedAt", 0);
    if (best.empty() || at > bestAt || (at == bestAt && key < best)) {
      best = key;
      bestAt = at;
    }
  }
  return best;
}

// The most entries of the accounts folder looked at.
constexpr size_t kOpenClawAccountsMax = 4096;

// The session named after the user of the account file that sorts last; "" when none. The
// folder is listed and read link-free below the home; a link among the accounts is passed over.
std::string openclawSessionFromAccounts(const std::string& home) {
  const ForeignPath dir{home, std::string(kOpenClawMasterProfileDir) + "/openclaw-weixin/accounts"};
  auto listing = listForeignDirHead(dir, kOpenClawAccountsMax);
  if (!listing) return "";
  std::vector<std::string> names;
  for (const auto& e : listing->entries) {
    if (!S_ISREG(e.st.st_mode)) continue;
    const std::string& name = e.name;
    if (!name.ends_with(".json") || name.ends_with(".sync.json") || name.ends_with(".context-tokens.json")) continue;
    names.push_back(name);
  }
  if (names.empty()) return "";
  std::sort(names.begin(), names.end());
  auto text = readForeignFile(dir.child(names.back()), kOpenClawSessionMaxBytes);
  if (!text) return "";
  auto parsed = parseJSON(*text);
  if (!parsed || !parsed->is_object()) return "";
  std::string user = toLowerASCII(trimSpace(getString(*parsed, "userId", "")));
  return user.empty() ? "" : std::string(kOpenClawWeixinDirect) + user;
}

// The message id after "Message ID:" and any white space; "" when there is none.
std::string openclawMessageID(std::string_view output) {
  constexpr std::string_view marker = "Message ID:";
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t at = 0;
  while ((at = output.find(marker, at)) != std::string_view::npos) {
    size_t start = at + marker.size();
    while (start < output.size() && isSpace(output[start])) ++start;
    size_t end = start;
    while (end < output.size() && !isSpace(output[end])) ++end;
    if (end > start) return std::string(output.substr(start, end - start));
    at += marker.size();
  }
  return "";
}

// A text member of the send body: absent and null are empty; another type refuses the body.
bool openclawBodyText(const Json& body, std::string_view key, std::string& out) {
  const Json* v = body.is_object() ? getMember(body, key) : nullptr;
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

}  // namespace

std::string firstForwardedHeaderValue(std::string_view value) {
  if (value.empty()) return "";
  return trimSpace(value.substr(0, value.find(',')));
}

std::string openClawProxyWebSocketURL(const Request& r) {
  const std::string proto = toLowerASCII(firstForwardedHeaderValue(r.header.get("X-Forwarded-Proto")));
  // The server itself speaks plain HTTP: without a forwarding proxy the page came over "ws".
  const std::string scheme = proto == "https" ? "wss" : "ws";
  std::string host = firstForwardedHeaderValue(r.header.get("X-Forwarded-Host"));
  if (host.empty()) host = r.host.empty() ? r.header.get("Host") : r.host;
  return scheme + "://" + host + "/openclaw/";
}

std::string resolvePreferredOpenClawSessionKey() {
  const std::string home = trimSpace(homeDir());
  if (home.empty()) return "main";
  if (std::string key = openclawNewestDirectSession(home); !key.empty()) return key;
  if (std::string key = openclawSessionFromAccounts(home); !key.empty()) return key;
  return "main";
}

std::string openclawProfileFromPaneID(std::string_view paneID) {
  const std::string id = trimSpace(paneID);
  if (id.empty()) return "";
  return shortPaneID(normPaneID(id));
}

Json openclawMessageSendResult::toJson() const {
  Json out = Json::object();
  out["success"] = success;
  out["profile"] = profile;
  out["channel"] = channel;
  out["target"] = target;
  out["message"] = message;
  if (!messageID.empty()) out["message_id"] = messageID;
  if (!output.empty()) out["output"] = output;
  if (timedOut) out["timed_out"] = true;
  return out;
}

std::chrono::seconds openclawSendTimeout(int64_t seconds) {
  if (seconds < 1) return std::chrono::seconds(20);
  return std::chrono::seconds(std::min<int64_t>(seconds, 120));
}

std::vector<std::string> openclawSendArguments(const std::string& profile, const std::string& channel,
                                               const std::string& target, const std::string& message) {
  std::vector<std::string> args = {"--profile", profile, "message", "send", "--channel", channel};
  // A value that starts like an option goes joined to its flag, so it can only be that value.
  auto add = [&](const std::string& flag, const std::string& value) {
    if (value.starts_with("-")) {
      args.push_back(flag + "=" + value);
    } else {
      args.push_back(flag);
      args.push_back(value);
    }
  };
  add("--target", target);
  add("--message", message);
  return args;
}

openclawMessageSendResult parseOpenClawMessageSendResult(const std::string& profile, const std::string& channel,
                                                         const std::string& target, const std::string& message,
                                                         bool timedOut, std::string_view output) {
  openclawMessageSendResult res;
  res.profile = trimSpace(profile);
  res.channel = trimSpace(channel);
  res.target = trimSpace(target);
  res.message = trimSpace(message);
  res.output = trimSpace(output);
  res.timedOut = timedOut;
  res.messageID = openclawMessageID(output);
  res.success = output.find("Sent via") != std::string_view::npos;
  return res;
}

openclawMessageSendResult sendOpenClawMessage(const std::string& profile, const std::string& channel,
                                              const std::string& target, const std::string& message,
                                              std::chrono::milliseconds limit, std::optional<std::string>& error) {
  std::vector<std::string> argv = {"openclaw"};
  for (auto& a : openclawSendArguments(profile, channel, target, message)) argv.push_back(std::move(a));
  ProcessOptions opts;
  opts.timeout = limit;
  opts.mergeStderr = true;
  ProcessResult run = runProcess(argv, opts);
  auto res = parseOpenClawMessageSendResult(profile, channel, target, message, run.timedOut, run.out);
  error.reset();
  if (res.success) return res;
  if (run.timedOut) {
    error = run.error.empty() ? "timed out" : run.error;
  } else if (!run.error.empty()) {
    error = run.error;
  } else if (run.exitCode != 0) {
    error = "exit status " + std::to_string(run.exitCode);
  }
  return res;
}

void handleOpenClawGatewayInfo(ResponseWriter& w, Request& r) {
  // The reply carries the gateway's token: no cache may keep it.
  w.header().set("Cache-Control", "no-store");
  if (!ensureOpenClawGatewayReady()) return httpErr(w, 503, "openclaw_gateway_not_ready");
  const std::string token = resolveOpenClawGatewayToken();
  if (token.empty()) return httpErr(w, 503, "openclaw_gateway_token_not_ready");
  Json out = Json::object();
  out["ws_url"] = openClawProxyWebSocketURL(r);
  out["token"] = token;
  out["session_key"] = resolvePreferredOpenClawSessionKey();
  J(w, out);
}

void handleOpenClawProviderProxy(ResponseWriter& w, Request& r) {
  // A web page (Origin, or a foreign Host name rebound to 127.0.0.1) must not spend the key.
  if (!r.fromLoopbackClient()) {
    return httpErr(w, 403, "openclaw_provider_proxy_loopback_only");
  }
  auto base = aiGatewayProxyBaseURL("openai", "openclaw");
  if (!base || !*base || (*base)->scheme.empty() || (*base)->host.empty()) {
    return httpErr(w, 503, "openclaw_provider_proxy_target_invalid");
  }
  if (!std::string_view(r.path).starts_with(kOpenClawProviderPrefix)) {
    return httpErr(w, 404, "openclaw_provider_proxy_path_invalid");
  }
  std::string rest = r.path.substr(kOpenClawProviderPrefix.size());
  if (rest.empty()) rest = "/";
  // Plain relay: no reply conversion, whatever markers the caller sent.
  r.header.del(kAdaptResponsesHeader);
  r.header.del(kAdaptMessagesHeader);
  Handler relay = newAIGatewayReverseProxy(**base, rest, "openai", "openclaw", nullptr);
  relay(w, r);
}

void handleOpenClawMessageSend(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return httpErr(w, 405, "method not allowed");
  auto parsed = parseJSON(r.body);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return httpErr(w, 400, "invalid request body");
  const Json body = parsed->is_object() ? *parsed : Json::object();
  std::string paneID, profile, channel, target, message;
  if (!openclawBodyText(body, "pane_id", paneID) || !openclawBodyText(body, "profile", profile) ||
      !openclawBodyText(body, "channel", channel) || !openclawBodyText(body, "target", target) ||
      !openclawBodyText(body, "message", message)) {
    return httpErr(w, 400, "invalid request body");
  }
  int64_t timeoutSeconds = 0;
  if (const Json* t = getMember(body, "timeout_seconds"); t && !t->is_null()) {
    if (!t->is_number_integer()) return httpErr(w, 400, "invalid request body");
    timeoutSeconds = t->get<int64_t>();
  }
  if (callerHeldPane(r)) {
    // A token held to one pane speaks for that pane only: by its id, never by a profile name.
    if (!isBlank(profile)) return httpErr(w, 403, "permission denied");
    if (refusePaneReach(w, r, paneID)) return;
  }
  profile = trimSpace(profile);
  if (profile.empty()) profile = openclawProfileFromPaneID(paneID);
  channel = trimSpace(channel);
  target = trimSpace(target);
  message = trimSpace(message);
  if (profile.empty()) return httpErr(w, 400, "profile or pane_id required");
  if (channel.empty() || target.empty() || message.empty()) {
    return httpErr(w, 400, "channel, target, message required");
  }
  // Both become command-line words and the profile a folder name of OpenClaw's.
  if (!openclawProfileWord(profile)) return httpErr(w, 400, "invalid profile");
  if (!openclawChannelWord(channel)) return httpErr(w, 400, "invalid channel");

  std::optional<std::string> err;
  auto res = sendOpenClawMessage(profile, channel, target, message, openclawSendTimeout(timeoutSeconds), err);
  logf("[openclaw-send] profile={} channel={} target={} success={} timed_out={} message_id={} err={}", profile,
       channel, quoteQ(target), res.success, res.timedOut, quoteQ(res.messageID), err.value_or("<nil>"));
  if (!err || res.success) return J(w, res.toJson());
  httpErr(w, 500, res.output);
}

void registerOpenClawRoutes(Router& router) {
  bindRoute(router, "/api/openclaw/gateway", RouteClass::WA, handleOpenClawGatewayInfo);
  bindRoute(router, "/api/openclaw/message/send", RouteClass::WA, handleOpenClawMessageSend);
  // No token: loopback peers only, checked by the handler itself.
  bindRoute(router, "/api/openclaw/provider/", RouteClass::None, handleOpenClawProviderProxy);
  router.setBodyLimit("/api/openclaw/provider/", kAIGatewayBodyLimit);
  router.setBodyRefusalDetail("/api/openclaw/provider/", "ai_gateway_proxy_read_body_failed");
  router.serveUncleaned("/api/openclaw/provider/");
}

}  // namespace zanu
