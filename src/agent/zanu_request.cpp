#include "agent/zanu_request.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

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
  std::lock_guard lock(mu_);
  return cancelled_ || (deadline_ && std::chrono::steady_clock::now() >= *deadline_);
}

bool ZanuContext::sleepFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  auto until = std::chrono::steady_clock::now() + d;
  if (deadline_ && *deadline_ <= until) {
    cv_.wait_until(lock, *deadline_, [this] { return cancelled_; });
    return false;
  }
  return !cv_.wait_until(lock, until, [this] { return cancelled_; });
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

Json zanuRequestMessages(const ZanuMessages& messages) {
  size_t start = 0;
  for (size_t i = messages.size(); i-- > 0;) {
    const Json& m = messages[i];
    if (!m.is_object()) continue;
    const Json* role = getMember(m, "role");
    const Json* c = getMember(m, "content");
    if (role != nullptr && role->is_string() && role->get_ref<const std::string&>() == "user" && c != nullptr &&
        c->is_string() && c->get_ref<const std::string&>().starts_with(kZanuSummaryPrefix)) {
      start = i;
      break;
    }
  }
  Json out = Json::array();
  for (size_t i = start; i < messages.size(); ++i) {
    const Json& m = messages[i];
    if (zanuMessageContentEmpty(m)) continue;
    out.push_back(m.is_object() && m.contains("id") ? zanuStripWireAnnotations(m) : m);
  }
  if (out.empty()) return out;
  Json& last = out.back();
  if (!last.is_object()) return out;
  const Json* c = getMember(last, "content");
  const Json* role = getMember(last, "role");
  std::string roleText = role != nullptr && role->is_string() ? role->get<std::string>() : std::string();
  Json content;
  if (c != nullptr && c->is_array() && !c->empty()) {
    if (!c->back().is_object()) return out;
    content = *c;
    Json block = content.back();
    block["cache_control"] = zanuCacheMarker();
    content.back() = std::move(block);
  } else if (c != nullptr && c->is_string()) {
    content = Json::array({Json{{"type", "text"}, {"text", c->get<std::string>()}, {"cache_control", zanuCacheMarker()}}});
  } else {
    return out;
  }
  last = Json{{"role", roleText}, {"content", std::move(content)}};
  return out;
}

std::string zanuModel(std::string_view agent) {
  std::string model;
  if (auto row = loadPaneRow(normPaneID(agent)); row && *row) model = (*row)->defaultModel;
  if (trimSpace(model).empty() && startModes().helperMode) model = helperModelSetting();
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
  std::string encoded = toJSON(body);
  std::string url = zanuServerBaseURL() + "/api/ai-gateway/anthropic/" + std::string(agent) + "/v1/messages";

  for (int attempt = 0;; ++attempt) {
    if (ctx.cancelled()) return fail(std::string(kZanuContextCanceled));
    HttpClientRequest req;
    req.method = "POST";
    req.url = url;
    req.body = encoded;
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
