#include "relay/gateway_route.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/free_memory.h"
#include "base/json.h"
#include "base/log.h"
#include "base/outside_addresses.h"
#include "base/strings.h"
#include "core/bind_route.h"
#include "gateway/adapt_relay.h"
#include "gateway/adapt_stream.h"
#include "gateway/history_files.h"
#include "gateway/pane_facts.h"
#include "gateway/runtime_ai.h"
#include "gateway/value_helpers.h"
#include "history/request_rewrite.h"
#include "net/frame.h"
#include "net/http_client.h"
#include "relay/retry_transport.h"
#include "relay/turn_recorder.h"

namespace zanu {

namespace {

std::string hostWithoutPort(std::string_view host) {
  std::string h = trimSpace(host);
  if (!h.empty() && h.front() == '[') {
    auto end = h.find(']');
    return end == std::string::npos ? h : h.substr(1, end - 1);
  }
  if (auto c = h.rfind(':'); c != std::string::npos && h.find(':') == c) h = h.substr(0, c);
  return h;
}

// The host of the hosted zanuAi gateway, from its endpoint in the outside-address table.
std::string zanuCloudDomain() {
  auto u = parseUpstreamURL(outsideAddress(OutsideAddress::ZanuAIEndpoint));
  return u ? toLowerASCII(hostWithoutPort(u->host)) : "";
}

// Replies of known length up to this size are sent whole.
constexpr int64_t kWholeReplyBytes = 8 << 20;

// Turns that moved this much give their memory back to the system when they end.
constexpr size_t kTrimAfterBytes = 8u << 20;

const char* kHopByHop[] = {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate",
                           "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};

}  // namespace

AIGatewayPath parseAIGatewayPath(std::string_view path) {
  AIGatewayPath out;
  constexpr std::string_view prefix = "/api/ai-gateway/";
  if (!path.starts_with(prefix)) return out;
  std::string_view rest = path.substr(prefix.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::vector<std::string_view> parts;
  while (parts.size() < 2) {
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      parts.push_back(rest);
      rest = {};
      break;
    }
    parts.push_back(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    if (parts.size() == 2) {
      parts.push_back(rest);
      break;
    }
  }
  if (parts.size() < 2) return out;
  out.provider = normalizeAIGatewayProvider(parts[0]);
  if (out.provider.empty()) return out;
  out.agentID = trimSpace(parts[1]);
  if (out.agentID.empty()) return out;
  std::string_view third = parts.size() > 2 ? parts[2] : std::string_view{};
  while (!third.empty() && third.front() == '/') third.remove_prefix(1);
  out.restPath = "/" + std::string(third);
  if (trimSpace(third).empty()) out.restPath = "/";
  out.valid = true;
  return out;
}

bool isLoopbackRemote(std::string_view remoteAddr) {
  Request probe;
  probe.remoteAddr = trimSpace(remoteAddr);
  return probe.fromLoopback();
}

bool zanuCloudGatewayHost(std::string_view host) {
  std::string domain = zanuCloudDomain();
  if (domain.empty()) return false;
  std::string h = toLowerASCII(hostWithoutPort(host));
  return h == domain || h.ends_with("." + domain);
}

Result<UpstreamURL> parseUpstreamURL(std::string_view text) {
  std::string t = trimSpace(text);
  UpstreamURL u;
  auto sep = t.find("://");
  if (sep == std::string::npos) return u;  // no scheme: the caller refuses it
  u.scheme = toLowerASCII(t.substr(0, sep));
  std::string rest = t.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  if (auto q = rest.find('?'); q != std::string::npos) {
    u.query = rest.substr(q + 1);
    rest.resize(q);
  }
  auto slash = rest.find('/');
  u.host = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "" : rest.substr(slash);
  if (u.host.find_first_of(" \t@") != std::string::npos) return fail("invalid host in URL " + t);
  if (u.scheme != "http" && u.scheme != "https") return fail("unsupported scheme in URL");
  return u;
}

Result<std::optional<UpstreamURL>> aiGatewayProxyBaseURL(std::string_view provider, std::string_view agent) {
  if (provider != "openai" && provider != "anthropic" && provider != "gemini") return std::optional<UpstreamURL>{};
  auto resolved = resolveRuntimeAIConfigForAgent(provider, agent);
  if (resolved.err) return std::unexpected(*resolved.err);
  const auto& c = resolved.config;
  std::string url;
  if (provider == "gemini") {
    url = trimSpace(c.GeminiURL);
    if (url.empty()) url = "https://generativelanguage.googleapis.com";
  } else if (provider == "openai") {
    url = trimSpace(c.APIURL);
    if (url.empty()) url = defaultTelluxEndpoint() + "/v1";
  } else {
    url = trimSpace(c.AnthropicURL);
    if (url.empty()) url = defaultTelluxEndpoint();
  }
  auto u = parseUpstreamURL(url);
  if (!u) return std::unexpected(u.error());
  return std::optional<UpstreamURL>(*u);
}

std::string aiGatewayProxyAPIKey(std::string_view provider, std::string_view agent) {
  auto resolved = resolveRuntimeAIConfigForAgent(provider, agent);
  if (resolved.err) return "";
  return trimSpace(resolved.config.APIKey);
}

std::optional<providerConfig> aiGatewayActiveProvider(std::string_view agent) {
  std::string key = loadDefaultProviderKeyForAgentType(loadPaneAgentType(agent));
  if (auto o = loadPaneRuntimeAIOverride(agent); o && *o && !trimSpace((*o)->provider_name).empty()) {
    key = trimSpace((*o)->provider_name);
  }
  if (key.empty()) return std::nullopt;
  return loadProviderByKey(key);
}

std::string applyGatewayModelMapping(std::string_view agent, std::string body) {
  auto p = aiGatewayActiveProvider(agent);
  if (!p || p->ModelMapping.empty()) return body;
  Json obj = Json::parse(body, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return body;
  auto it = obj.find("model");
  if (it == obj.end() || !it->is_string() || it->get<std::string>().empty()) return body;
  std::string model = it->get<std::string>();
  std::string mapped = p->applyModelMapping(model);
  if (mapped == model) return body;
  (*it) = mapped;
  std::string out = toJSONSorted(obj);
  logf("[ai-gateway] {} model remapped {} -> {}", agent, model, mapped);
  return out;
}

void stripOpenAIFingerprintHeaders(Headers& h) {
  for (const char* n : {"X-Stainless-Arch", "X-Stainless-Async", "X-Stainless-Helper-Method", "X-Stainless-Lang",
                        "X-Stainless-Os", "X-Stainless-Package-Version", "X-Stainless-Raw-Response",
                        "X-Stainless-Retry-Count", "X-Stainless-Runtime", "X-Stainless-Runtime-Version"}) {
    h.del(n);
  }
}

namespace {

// A path escaped for the request line: bytes outside the path's own set become %XX, "/" stays.
std::string escapeURLPath(std::string_view path) {
  static constexpr std::string_view keep = "-._~!$&'()*+,;=:@/";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The rest path as the agent escaped it: the raw path split by the same grammar. Empty when the
// raw path does not decode to the rest path (then the decoded form is escaped again).
std::string rawRestPath(const Request& r, std::string_view decodedRest) {
  if (r.rawPath.empty()) return "";
  AIGatewayPath raw = parseAIGatewayPath(r.rawPath);
  if (!raw.valid) return "";
  auto decoded = pathUnescape(raw.restPath);
  if (!decoded || *decoded != decodedRest) return "";
  return raw.restPath;
}

// Finds the end of an event stream: the line "data: [DONE]". Only the head of the current line
// is kept between chunks.
class DoneMarkerScanner {
 public:
  // How many bytes of chunk belong to the reply; npos when all of them do and the end is
  // not reached yet. The end includes the blank line closing the event when it is in chunk.
  size_t feed(std::string_view chunk) {
    for (size_t i = 0; i < chunk.size(); ++i) {
      char c = chunk[i];
      if (c != '\n') {
        if (head_.size() < kHead) head_.push_back(c);
        else longLine_ = true;
        continue;
      }
      bool done = !longLine_ && isDoneLine(head_);
      head_.clear();
      longLine_ = false;
      if (!done) continue;
      size_t cut = i + 1;
      if (cut < chunk.size() && chunk[cut] == '\n') ++cut;
      else if (cut + 1 < chunk.size() && chunk[cut] == '\r' && chunk[cut + 1] == '\n') cut += 2;
      return cut;
    }
    return std::string_view::npos;
  }

 private:
  static constexpr size_t kHead = 24;
  static bool isDoneLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("data:")) return false;
    line.remove_prefix(5);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    return line == "[DONE]";
  }
  std::string head_;
  bool longLine_ = false;
};

struct AIGatewayProxyHints {
  bool responsesAdapted = false, messagesAdapted = false;
  bool stream = false;
  std::string model;
  std::string escapedRestPath;  // the agent's own escaping of the rest path, when it has one
};

// Returns the reply bytes relayed.
size_t serveAIGatewayReverseProxy(ResponseWriter& w, Request& r, const UpstreamURL& up, const std::string& restPath,
                                const std::string& provider, const std::string& agentID,
                                const std::shared_ptr<aiGatewayAuditSession>& session,
                                const AIGatewayProxyHints& hints) {
  // The outbound request.
  HttpClientRequest out;
  out.method = r.method;
  std::string wirePath = hints.escapedRestPath.empty() ? escapeURLPath(restPath) : hints.escapedRestPath;
  std::string targetPath = resolveOpenClawProviderTargetPath(up.path, wirePath);
  out.url = up.scheme + "://" + up.host + targetPath + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  // Every attempt of a retried request sends this one body where it stands.
  const std::string body = std::move(r.body);
  out.bodyRef = body;
  out.connectTimeout = std::chrono::milliseconds(30000);
  out.environmentProxy = true;
  out.decodeEveryEncoding = true;
  for (const auto& [name, values] : r.header.all()) {
    for (const auto& v : values) out.headers.add(name, v);
  }
  for (const char* n : kHopByHop) out.headers.del(n);
  for (const char* n : {"Host", "Content-Length", "X-Zanu-Aux", "X-Zanu-Current-Owned", "Accept-Encoding",
                        "Authorization", "X-Api-Key", "Api-Key"}) {
    out.headers.del(n);
  }
  if (hints.responsesAdapted) out.headers.set(kAdaptResponsesHeader, "1");
  if (hints.messagesAdapted) out.headers.set(kAdaptMessagesHeader, "1");
  out.headers.set("X_AGENT_ID", agentID);

  std::string peer = r.remoteAddr;
  if (auto c = peer.rfind(':'); c != std::string::npos) peer = peer.substr(0, c);
  if (!peer.empty() && peer.front() == '[') peer = peer.substr(1, peer.size() - 2);
  std::string xff = out.headers.get("X-Forwarded-For");
  out.headers.set("X-Forwarded-For", xff.empty() ? peer : xff + ", " + peer);
  std::string key = aiGatewayProxyAPIKey(provider, agentID);
  if (provider == "openai") stripOpenAIFingerprintHeaders(out.headers);
  if (!key.empty()) {
    if (provider == "gemini") {
      out.headers.set("X-Goog-Api-Key", key);
    } else if (provider == "openai" || hints.messagesAdapted) {
      // A Messages request adapted to Chat Completions goes to an upstream that takes its key
      // as a bearer credential, as every Chat Completions request does.
      out.headers.set("Authorization", "Bearer " + key);
    } else {
      out.headers.set("X-Api-Key", key);
      if (zanuCloudGatewayHost(up.host)) out.headers.set("Authorization", "Bearer " + key);
    }
  }
  if (session) session->recordOutboundRequest(out.method, out.url, out.headers);

  // The reply: converted back to the agent's dialect for a 2xx answer to a converted request.
  std::unique_ptr<ChatStreamConverter> converter;
  std::optional<ReplyDialect> wholeDialect;
  std::string wholeBody;
  int replyStatus = 0;
  bool started = false;
  bool agentGone = false;
  std::optional<DoneMarkerScanner> doneScanner;
  size_t relayed = 0;
  bool holdWhole = false;
  std::optional<aiGatewayAuditReadCloser> recorded;
  RelaySink sink;
  // The agent's socket is looked at no more than every 25 ms: a stream of small chunks would
  // otherwise pay a poll for each chunk, twice; a leaving agent is still seen well within a
  // second.
  sink.cancelled = [&w, gone = false, lastLook = std::chrono::steady_clock::time_point{}]() mutable {
    if (gone) return true;
    auto now = std::chrono::steady_clock::now();
    if (now - lastLook < std::chrono::milliseconds(25)) return false;
    lastLook = now;
    gone = w.clientGone();
    return gone;
  };
  sink.onStart = [&](int status, Headers& h) {
    started = true;
    replyStatus = status;
    std::optional<ReplyDialect> dialect;
    if (hints.responsesAdapted && replyNeedsConversion("1", status, true)) dialect = ReplyDialect::Responses;
    if (hints.messagesAdapted && replyNeedsConversion("1", status, true)) dialect = ReplyDialect::Messages;
    const std::string type = toLowerASCII(h.get("Content-Type"));
    bool jsonReply = type.find("application/json") != std::string::npos;
    if (dialect && !hints.stream && jsonReply) {
      wholeDialect = dialect;  // converted once the whole object is in
      h.del("Content-Length");
    } else if (dialect) {
      converter = newReplyConverter(*dialect, hints.model);
      h.set("Content-Type", "text/event-stream; charset=utf-8");
      h.del("Content-Length");
    }
    if (type.find("text/event-stream") != std::string::npos) {
      // The reply ends at its end marker; a length would promise what is not read.
      doneScanner.emplace();
      h.del("Content-Length");
    }
    for (const auto& [name, values] : h.all()) {
      for (const auto& v : values) w.header().add(name, v);
    }
    Headers seen = h;
    if (wholeDialect) seen.set("Content-Type", "application/json");
    seen.del("Content-Length");
    if (session) {
      // The recorder sees what the agent receives.
      session->recordOutboundRequest(out.method, out.url, out.headers);
      recorded.emplace(session, status, std::move(seen), -1);
    }
    // A small reply of known length goes out whole when the handler ends, after its turn is
    // recorded, as a chunked one ends then too; anything else streams.
    if (auto len = parseInt64(trimSpace(h.get("Content-Length"))); len && *len >= 0 && *len <= kWholeReplyBytes) {
      holdWhole = true;
    }
    if (!wholeDialect) {
      w.writeHeader(status);
      if (!holdWhole) w.flush();
    }
  };
  sink.onChunk = [&](std::string_view chunk) {
    relayed += chunk.size();
    ChunkVerdict verdict = ChunkVerdict::More;
    if (doneScanner) {
      if (size_t keep = doneScanner->feed(chunk); keep != std::string_view::npos) {
        chunk = chunk.substr(0, keep);
        verdict = ChunkVerdict::Whole;
      }
    }
    if (wholeDialect) {
      wholeBody.append(chunk);
      return verdict;
    }
    std::string converted;
    if (converter) {
      converted = converter->feed(chunk);
      chunk = converted;
      if (chunk.empty()) return verdict;
    }
    if (w.write(chunk) == 0) {
      agentGone = true;
      return ChunkVerdict::AgentGone;
    }
    if (!holdWhole) w.flush();
    if (recorded) recorded->feed(chunk);
    return verdict;
  };

  aiGatewayRetryTransport transport{provider, agentID};
  Status st = transport.roundTrip(out, targetPath, sink);
  if (!started) {
    std::string why = st ? std::string("no reply") : st.error().message;
    logf("[ai-gateway] upstream failed provider={} agent={}: {}", provider, agentID, why);
    if (session) {
      Headers errHeaders;
      errHeaders.set("Content-Type", "application/json");
      const bool byAgent = !st && st.error().message == kAIGatewayClientClosed;
      session->completeFromResponse(byAgent ? kAgentClosedStatus : 502, errHeaders, "", why);
    }
    httpErr(w, 502, "ai_gateway_proxy_upstream_error");
    return relayed;
  }
  if (!st) {
    // The reply broke off upstream (or the agent left): the agent's connection is cut as the
    // upstream's was, never ended as if the reply were whole.
    logf("[ai-gateway] reply cut provider={} agent={}: {}", provider, agentID, st.error().message);
    const bool byAgent = agentGone || st.error().message == kAIGatewayClientClosed || w.clientGone();
    if (recorded) recorded->close(byAgent ? std::nullopt : std::optional<std::string>(st.error().message));
    if (auto conn = w.hijack(); conn) (*conn)->close();
    return relayed;
  }
  if (wholeDialect) {
    auto conv = convertWholeReply(*wholeDialect, wholeBody, hints.model);
    w.header().set("Content-Type", "application/json");
    w.writeHeader(replyStatus);
    const std::string& sent = conv ? *conv : wholeBody;
    size_t written = w.write(sent);
    if (recorded) {
      if (written > 0) recorded->feed(sent);
      if (written > 0 || sent.empty()) {
        recorded->end();
      } else {
        recorded->close(std::nullopt);
      }
    }
    return relayed;
  }
  if (converter) {
    std::string tail = converter->finish(false);
    if (!tail.empty() && !agentGone) {
      if (w.write(tail) == 0) {
        agentGone = true;
      } else if (recorded) {
        recorded->feed(tail);
      }
    }
    w.flush();
  }
  if (!recorded) return relayed;
  if (!agentGone) {
    recorded->end();
  } else {
    recorded->close(std::nullopt);  // the agent left before the end
  }
  return relayed;
}

}  // namespace

Handler newAIGatewayReverseProxy(UpstreamURL base, std::string restPath, std::string provider, std::string agentID,
                                 std::shared_ptr<aiGatewayAuditSession> session) {
  base.query.clear();
  return [base = std::move(base), restPath = std::move(restPath), provider = std::move(provider),
          agentID = std::move(agentID), session = std::move(session)](ResponseWriter& w, Request& r) {
    AIGatewayProxyHints hints;
    hints.responsesAdapted = trimSpace(r.header.get(kAdaptResponsesHeader)) == "1";
    hints.messagesAdapted = trimSpace(r.header.get(kAdaptMessagesHeader)) == "1";
    if (hints.responsesAdapted || hints.messagesAdapted) {
      Json body = Json::parse(r.body, nullptr, false);
      if (body.is_object()) {
        hints.model = getString(body, "model", "");
        hints.stream = getBool(body, "stream", false);
      }
    }
    (void)serveAIGatewayReverseProxy(w, r, base, restPath, provider, agentID, session, hints);
  };
}

void handleAIGatewayProxy(ResponseWriter& w, Request& r) {
  // A web page (Origin, or a foreign Host name rebound to 127.0.0.1) must not spend the key.
  if (!r.fromLoopbackClient()) {
    httpErr(w, 403, "ai_gateway_proxy_loopback_only");
    return;
  }
  AIGatewayPath p = parseAIGatewayPath(r.path);
  if (!p.valid) {
    httpErr(w, 404, "ai_gateway_proxy_path_invalid");
    return;
  }
  // One read of the pane row, of global.json and of the agent's provider, and one
  // history-directory lookup serve the whole request.
  RuntimeAIReadScope oneConfigLookup;
  aiGatewayHistoryDirScope onePaneLookup;
  auto base = aiGatewayProxyBaseURL(p.provider, p.agentID);
  if (!base) {
    const std::string& msg = base.error().message;
    if (msg == kRuntimeAIProtocolMismatch) {
      httpErr(w, 409, "ai_gateway_provider_mismatch");
    } else if (msg == kRuntimeAIProviderNotFound) {
      httpErr(w, 404, "ai_gateway_provider_not_found");
    } else {
      httpErr(w, 503, "ai_gateway_proxy_target_invalid");
    }
    return;
  }
  auto row = paneRowConfigText(p.agentID);
  if (!*base || (*base)->scheme.empty() || (*base)->host.empty() || !row || !*row) {
    httpErr(w, 503, "ai_gateway_proxy_target_invalid");
    return;
  }
  const UpstreamURL& up = **base;
  std::string upstreamHost = hostWithoutPort(up.host);
  std::string rawRest = rawRestPath(r, p.restPath);

  std::string body = std::move(r.body);
  // A request without a body (a GET of the model list, a blank POST) leaves without one: a
  // body made up for it would reach an upstream that reads none as the start of the next
  // request on the connection.
  if (isBlank(body)) body.clear();
  // The rewrite decodes the body; the recorder takes that decoded form over when the body
  // leaves as the rewrite wrote it and reads back as the same value.
  Json decoded;
  if (p.provider != "gemini" && !body.empty()) {
    body = applyGatewayModelMapping(p.agentID, std::move(body));
    body = agentInspectorRewriteRequestBody(p.provider, p.agentID, body, upstreamHost, &decoded);
  }
  AdaptedGatewayRequest adapted =
      adaptGatewayRequest(p.provider, p.agentID, upstreamHost, up.path, p.restPath, std::move(body));
  const bool decodedServes = decoded.is_object() && !adapted.responsesAdapted && !adapted.messagesAdapted &&
                             aiGatewayWritesAsDecoded(decoded);
  AIGatewayProxyHints hints;
  hints.responsesAdapted = adapted.responsesAdapted;
  hints.messagesAdapted = adapted.messagesAdapted;
  hints.model = adapted.model;
  hints.stream = adapted.stream;
  if (!rawRest.empty() && adapted.restPath != p.restPath) {
    // The dialect bridge renamed the endpoint: the same replacement in the escaped form.
    for (const auto& [from, to] : {std::pair{"/responses", "/chat/completions"}, {"/messages", "/chat/completions"}}) {
      if (p.restPath.find(from) != std::string::npos && adapted.restPath.find(from) == std::string::npos) {
        if (auto at = rawRest.find(from); at != std::string::npos) rawRest.replace(at, std::string_view(from).size(), to);
      }
    }
  }
  if (auto decoded = pathUnescape(rawRest); decoded && *decoded == adapted.restPath) hints.escapedRestPath = rawRest;

  // The turn recording starts with the request as it will go upstream.
  Headers recordedHeaders = r.header;
  if (adapted.responsesAdapted) recordedHeaders.set(kAdaptResponsesHeader, "1");
  if (adapted.messagesAdapted) recordedHeaders.set(kAdaptMessagesHeader, "1");
  auto session = newAIGatewayAuditSession(p.provider, p.agentID, up.scheme + "://" + up.host + up.path,
                                          adapted.restPath, r.method, recordedHeaders, adapted.body,
                                          decodedServes ? &decoded : nullptr);
  if (auto st = session->writeStartSnapshots(aiGatewayStartWrite::Deferred); !st) {
    logf("[ai-gateway] write current snapshot failed for {}: {}", p.agentID, st.error().message);
  }
  r.body = std::move(adapted.body);
  const size_t requestBytes = r.body.size();
  const size_t replyBytes = serveAIGatewayReverseProxy(w, r, up, adapted.restPath, p.provider, p.agentID, session, hints);
  session.reset();
  // A large turn's buffers go now, the request's own body and tree with them, and their pages
  // are handed back instead of kept at the peak.
  if (requestBytes + replyBytes >= kTrimAfterBytes) {
    decoded = Json();
    std::string().swap(r.body);
    releaseFreeMemory();
  }
}

void registerRelayRoutes(Router& router) {
  // No token: loopback peers only, checked by the handler itself.
  bindRoute(router, "/api/ai-gateway/", RouteClass::None, handleAIGatewayProxy);
  router.setBodyLimit("/api/ai-gateway/", kAIGatewayBodyLimit);
  router.setBodyRefusalDetail("/api/ai-gateway/", "ai_gateway_proxy_read_body_failed");
  router.serveUncleaned("/api/ai-gateway/");
}

}  // namespace zanu
