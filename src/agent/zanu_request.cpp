#include "agent/zanu_request.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>

#include "agent/zanu_stream.h"
#include "agent/zanu_tools.h"
#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/global_settings.h"
#include "core/pane_ids.h"
#include "core/pane_row.h"
#include "gateway/providers_config.h"
#include "gateway/runtime_ai.h"
#include "gateway/startup_model.h"
#include "launch/start_modes.h"
#include "net/http_client.h"

namespace zanu {

namespace {

constexpr std::string_view kZanuPlaceholderKey = "ykyzez-omhk-izf-te";
constexpr int kZanuMaxRetries = 10;
constexpr size_t kZanuErrorBodyLimit = 16384;

Json zanuCacheMarker() { return Json{{"type", "ephemeral"}}; }

}  // namespace

void ZanuContext::cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

bool ZanuContext::cancelled() const {
  {
    std::lock_guard lock(mu_);
    if (cancelled_ || (deadline_ && std::chrono::steady_clock::now() >= *deadline_)) return true;
  }
  return ended_ && ended_();
}

bool ZanuContext::sleepFor(std::chrono::nanoseconds d) const {
  // What ends the context from outside gives no wake-up: waits look at it every so often.
  constexpr auto kLookEvery = std::chrono::milliseconds(100);
  auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock lock(mu_);
  for (;;) {
    if (cancelled_) return false;
    auto now = std::chrono::steady_clock::now();
    if (deadline_ && *deadline_ <= until && now >= *deadline_) return false;
    if (now >= until) return true;
    auto wakeAt = deadline_ ? std::min(until, *deadline_) : until;
    if (ended_) wakeAt = std::min(wakeAt, now + kLookEvery);
    cv_.wait_until(lock, wakeAt, [this] { return cancelled_; });
    if (cancelled_) return false;
    if (ended_) {
      lock.unlock();
      bool ended = ended_();
      lock.lock();
      if (ended) return false;
    }
  }
}

std::string zanuServerBaseURL() {
  std::string port = trimSpace(envOr("PORT", ""));
  if (port.empty()) port = "8008";
  return "http://127.0.0.1:" + port;
}

bool zanuMessageContentEmpty(const Json& message) {
  const Json* c = message.is_object() ? getMember(message, "content") : nullptr;
  if (c == nullptr || c->is_null()) return true;
  if (c->is_array()) return c->empty();
  if (c->is_string()) return isBlank(c->get_ref<const std::string&>());
  return false;
}

namespace {

// Where the request's messages start: the latest compaction summary, else the first message.
size_t requestMessagesStart(const ZanuMessages& messages) {
  for (size_t i = messages.size(); i-- > 0;) {
    const Json& m = messages[i];
    if (!m.is_object()) continue;
    const Json* role = getMember(m, "role");
    const Json* c = getMember(m, "content");
    if (role != nullptr && role->is_string() && role->get_ref<const std::string&>() == "user" && c != nullptr &&
        c->is_string() && c->get_ref<const std::string&>().starts_with(kZanuSummaryPrefix)) {
      return i;
    }
  }
  return 0;
}

bool requestMessageNeedsStrip(const Json& m) { return m.is_object() && m.contains("id"); }

size_t valueBytes(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get_ref<const std::string&>().size() + 2;
    case Json::value_t::object: {
      size_t n = 2;
      for (const auto& [k, item] : v.items()) n += k.size() + 4 + valueBytes(item);
      return n;
    }
    case Json::value_t::array: {
      size_t n = 2;
      for (const auto& item : v) n += 1 + valueBytes(item);
      return n;
    }
    default:
      return 8;
  }
}

// A message a conversation may start at: the user's own text, or a compaction summary.
bool userTextMessage(const Json& m) {
  if (!m.is_object()) return false;
  const Json* role = getMember(m, "role");
  const Json* c = getMember(m, "content");
  return role != nullptr && role->is_string() && role->get_ref<const std::string&>() == "user" && c != nullptr &&
         c->is_string();
}

}  // namespace

size_t zanuConversationBytes(const ZanuMessages& messages) {
  size_t n = 0;
  for (const Json& m : messages) n += valueBytes(m);
  return n;
}

size_t zanuTrimConversation(ZanuMessages& messages) {
  const size_t summary = requestMessagesStart(messages);
  size_t from = 0;
  // Before the summary: the last kZanuKeptBeforeSummary messages, from a user's text on.
  if (summary > kZanuKeptBeforeSummary) {
    from = summary - kZanuKeptBeforeSummary;
    while (from < summary && !userTextMessage(messages[from])) ++from;
  }
  // In all: past the byte bound, the first place to start at that leaves no more; never past
  // the last place there is (the turn being answered starts there).
  std::vector<size_t> bytes(messages.size());
  size_t total = 0;
  for (size_t i = messages.size(); i-- > from;) total += bytes[i] = valueBytes(messages[i]);
  size_t lastStart = from;
  for (size_t i = messages.size(); i-- > from;) {
    if (userTextMessage(messages[i])) {
      lastStart = i;
      break;
    }
  }
  while (total > kZanuConversationBytes && from < lastStart) {
    total -= bytes[from++];
    while (from < lastStart && !userTextMessage(messages[from])) total -= bytes[from++];
  }
  if (from == 0) return 0;
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(from));
  return from;
}

void keepConversationBound(ZanuMessages& messages, std::string_view agent) {
  if (size_t gone = zanuTrimConversation(messages); gone > 0) {
    logf("[zanu] agent={} let {} older messages go: {} kept", agent, gone, messages.size());
  }
}

namespace {

// The last message sent, with the cache marker on its last block (a text content becomes one
// text block); unchanged when its content is neither.
Json withCacheMarker(Json last) {
  if (!last.is_object()) return last;
  const Json* c = getMember(last, "content");
  const Json* role = getMember(last, "role");
  std::string roleText = role != nullptr && role->is_string() ? role->get<std::string>() : std::string();
  Json content;
  if (c != nullptr && c->is_array() && !c->empty()) {
    if (!c->back().is_object()) return last;
    content = *c;
    Json block = content.back();
    block["cache_control"] = zanuCacheMarker();
    content.back() = std::move(block);
  } else if (c != nullptr && c->is_string()) {
    content = Json::array({Json{{"type", "text"}, {"text", c->get<std::string>()}, {"cache_control", zanuCacheMarker()}}});
  } else {
    return last;
  }
  return Json{{"role", roleText}, {"content", std::move(content)}};
}

// Positions of the messages sent, in order.
std::vector<size_t> requestMessagePositions(const ZanuMessages& messages) {
  std::vector<size_t> at;
  for (size_t i = requestMessagesStart(messages); i < messages.size(); ++i) {
    if (!zanuMessageContentEmpty(messages[i])) at.push_back(i);
  }
  return at;
}

}  // namespace

Json zanuRequestMessages(const ZanuMessages& messages) {
  Json out = Json::array();
  for (size_t i : requestMessagePositions(messages)) {
    const Json& m = messages[i];
    out.push_back(requestMessageNeedsStrip(m) ? zanuStripWireAnnotations(m) : m);
  }
  if (!out.empty()) out.back() = withCacheMarker(std::move(out.back()));
  return out;
}

namespace {

std::string requestMessageText(const Json& m) {
  return requestMessageNeedsStrip(m) ? toJSON(zanuStripWireAnnotations(m)) : toJSON(m);
}

}  // namespace

const std::string& ZanuRequestEncodeCache::encoded(size_t at, const Json& message) {
  Entry& e = entries_.at(at);
  if (!e.valid || !zanuSameJSONExact(e.message, message)) {
    e.text = requestMessageText(message);
    e.message = message;
    e.valid = true;
    ++written_;
  }
  return e.text;
}

std::string zanuEncodeRequestBody(const Json& body, const ZanuMessages& messages, ZanuRequestEncodeCache* cache) {
  // The pieces are joined into a buffer of the final size: a body of megabytes grown by doubling
  // would be copied (and its fresh pages faulted in) several times.
  std::deque<std::string> owned;
  std::vector<std::string_view> pieces;
  pieces.reserve(body.size() * 2 + messages.size() * 2 + 8);
  auto own = [&](std::string s) { pieces.emplace_back(owned.emplace_back(std::move(s))); };
  bool first = true;
  for (auto it = body.begin(); it != body.end(); ++it) {
    std::string head = first ? "{" : ",";
    first = false;
    head += toJSON(Json(it.key()));
    head += ':';
    if (it.key() != "messages") {
      own(std::move(head) + toJSON(it.value()));
      continue;
    }
    // Each message is written from the session's own copy; only a stripped one and the last
    // (which carries the cache marker) are copied first.
    std::vector<size_t> at = requestMessagePositions(messages);
    head += '[';
    own(std::move(head));
    if (cache != nullptr) cache->resize(messages.size());
    for (size_t k = 0; k < at.size(); ++k) {
      const Json& m = messages[at[k]];
      if (k > 0) pieces.emplace_back(",");
      if (k + 1 == at.size()) {
        own(toJSON(withCacheMarker(requestMessageNeedsStrip(m) ? zanuStripWireAnnotations(m) : m)));
      } else if (cache != nullptr) {
        pieces.emplace_back(cache->encoded(at[k], m));
      } else {
        own(requestMessageText(m));
      }
    }
    pieces.emplace_back("]");
  }
  pieces.emplace_back(first ? "{}" : "}");
  return concatPieces(pieces);
}

std::string zanuModel(std::string_view agent) {
  std::string model, agentType;
  if (auto row = loadPaneRow(normPaneID(agent)); row && *row) {
    model = (*row)->defaultModel;
    agentType = trimSpace((*row)->agentType);
  }
  if (trimSpace(model).empty() && startModes().helperMode) model = helperModelSetting();
  // Without a pane choice of provider, the gateway serves the pane by its own type's slot
  // ("zanu", which falls back to "claude"); the model is that provider's, or the request names
  // a model the serving provider may not have.
  if (trimSpace(model).empty() && !agentType.empty()) {
    auto ov = loadPaneRuntimeAIOverride(agent);
    bool overridden = !ov || (*ov && !isBlank((*ov)->provider_name));
    if (!overridden) model = providerDefaultModelForAgentType(loadProviderForAgentType(agentType), "claude");
  }
  return resolveClaudeStartupModel(model, agent, loadRuntimeAIConfig());
}

Json zanuCachedToolDefs(const liteResolved& lite) {
  Json defs = zanuToolDefs(lite);
  if (defs.is_array() && !defs.empty() && defs.back().is_object()) defs.back()["cache_control"] = zanuCacheMarker();
  return defs;
}

std::chrono::nanoseconds zanuRetryDelay(int attempt, std::string_view retryAfter) {
  using namespace std::chrono;
  std::string ra = trimSpace(retryAfter);
  if (!ra.empty()) {
    char* end = nullptr;
    double secs = std::strtod(ra.c_str(), &end);
    if (end != nullptr && *end == '\0' && std::isfinite(secs) && secs > 0) {
      return duration_cast<nanoseconds>(duration<double>(std::min(secs, 60.0)));
    }
  }
  double base = attempt >= 4 ? 8.0 : 0.5 * static_cast<double>(1 << std::max(0, attempt));
  int64_t j = unixNanos(nowTime()) % 250;
  return duration_cast<nanoseconds>(duration<double>(base * (1.0 - static_cast<double>(j) / 1000.0)));
}

bool zanuSleepBackoff(const ZanuContext& ctx, int attempt, std::string_view retryAfter) {
  return ctx.sleepFor(zanuRetryDelay(attempt, retryAfter));
}

Result<ZanuGatewayResult> zanuCallGateway(const ZanuContext& ctx, std::string_view agent,
                                          std::string_view conversationID, std::string_view auxKind,
                                          Json& body, const ZanuEmit& emit) {
  body["stream"] = true;
  return zanuCallGatewayEncoded(ctx, agent, conversationID, auxKind, toJSON(body), emit);
}

Result<ZanuGatewayResult> zanuCallGatewayEncoded(const ZanuContext& ctx, std::string_view agent,
                                                 std::string_view conversationID, std::string_view auxKind,
                                                 std::string encoded, const ZanuEmit& emit) {
  std::string url = zanuServerBaseURL() + "/api/ai-gateway/anthropic/" + std::string(agent) + "/v1/messages";

  for (int attempt = 0;; ++attempt) {
    if (ctx.cancelled()) return fail(std::string(kZanuContextCanceled));
    HttpClientRequest req;
    req.method = "POST";
    req.url = url;
    req.body = std::move(encoded);  // taken back after the call, for a retry
    req.timeout = std::chrono::seconds(600);
    req.headers.set("Content-Type", "application/json");
    req.headers.set("x-api-key", std::string(kZanuPlaceholderKey));
    req.headers.set("anthropic-version", "2023-06-01");
    req.headers.set("Accept", "text/event-stream");
    req.headers.set("X-Claude-Code-Session-Id", std::string(conversationID));
    if (!auxKind.empty()) {
      req.headers.set("X-Zanu-Aux", std::string(auxKind));
    } else {
      req.headers.set("X-Zanu-Current-Owned", "1");
    }

    int status = 0;
    bool sse = false;
    bool gotHeaders = false;
    std::string retryAfter, shouldRetry;
    std::string collected;
    std::optional<ZanuSSEAssembler> assembler;
    std::optional<Error> streamErr;
    req.onHeaders = [&](int st, const Headers& h) {
      gotHeaders = true;
      status = st;
      sse = st < 400 && h.get("Content-Type").find("text/event-stream") != std::string::npos;
      retryAfter = h.get("Retry-After");
      shouldRetry = h.get("x-should-retry");
      if (sse) assembler.emplace(emit);
    };
    req.onData = [&](std::string_view chunk) {
      if (status >= 400) {
        size_t room = kZanuErrorBodyLimit - std::min(kZanuErrorBodyLimit, collected.size());
        collected.append(chunk.substr(0, room));
        return collected.size() < kZanuErrorBodyLimit;
      }
      if (assembler) {
        if (auto st = assembler->feed(chunk); !st) {
          streamErr = st.error();
          return false;
        }
        return true;
      }
      collected.append(chunk);
      return true;
    };
    req.cancelled = [&ctx] { return ctx.cancelled(); };

    auto resp = httpDo(req);
    encoded = std::move(req.body);
    if (!gotHeaders) {
      if (ctx.cancelled()) return fail(std::string(kZanuContextCanceled));
      if (!resp) {
        if (attempt >= kZanuMaxRetries) return std::unexpected(resp.error());
        if (!zanuSleepBackoff(ctx, attempt, "")) return fail(std::string(kZanuContextCanceled));
        logf("[zanu-retry] agent={} attempt={}/{} network error: {}", agent, attempt + 1, kZanuMaxRetries,
             resp.error().message);
        continue;
      }
    }
    if (status < 400) {
      if (ctx.cancelled()) return fail(std::string(kZanuContextCanceled));
      if (streamErr) return std::unexpected(*streamErr);
      if (!resp) return fail("gateway stream read failed: " + resp.error().message);
      if (assembler) {
        auto reply = assembler->finish();
        if (!reply) return std::unexpected(reply.error());
        return ZanuGatewayResult{std::move(*reply), assembler->streamed()};
      }
      auto parsed = parseJSON(collected);
      if (!parsed || !parsed->is_object()) {
        return fail("gateway response parse failed: " + std::string(parsed ? "not a JSON object" : "invalid JSON"));
      }
      return ZanuGatewayResult{std::move(*parsed), false};
    }
    std::string text = zanuCutBytes(trimSpace(collected), 400);
    Error err("gateway " + std::to_string(status) + ": " + text);
    if (attempt >= kZanuMaxRetries || shouldRetry == "false") return std::unexpected(err);
    bool retry = shouldRetry == "true" || status == 408 || status == 409 || status == 429 || status >= 500;
    if (!retry) return std::unexpected(err);
    if (!zanuSleepBackoff(ctx, attempt, retryAfter)) return fail(std::string(kZanuContextCanceled));
    logf("[zanu-retry] agent={} attempt={}/{} gateway {}, retrying", agent, attempt + 1, kZanuMaxRetries, status);
  }
}

}  // namespace zanu
