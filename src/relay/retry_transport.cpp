#include "relay/retry_transport.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/strings.h"

namespace zanu {

namespace {

// The three date forms HTTP allows; none when the text is none of them.
std::optional<std::time_t> parseHTTPDate(const std::string& text) {
  static const char* forms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
  for (const char* f : forms) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), f, &tm);
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

struct RetrySleepSlot {
  std::mutex mu;
  AIGatewayRetrySleep sleep;
};
RetrySleepSlot& retrySleepSlot() {
  static RetrySleepSlot slot;
  return slot;
}

bool retryableStatus(int s) { return s == 429 || s == 502 || s == 503 || s == 504; }

void dropTransferHeaders(Headers& h) {
  // An identity body keeps its length; a decoded one's length no longer describes it.
  std::string enc = trimSpace(h.get("Content-Encoding"));
  if (!enc.empty() && !equalFoldASCII(enc, "identity")) h.del("Content-Length");
  for (const char* n : {"Content-Encoding", "Transfer-Encoding", "Connection", "Keep-Alive",
                        "Proxy-Connection", "Proxy-Authenticate", "Te", "Trailer", "Upgrade"}) {
    h.del(n);
  }
}

}  // namespace

void setAIGatewayRetrySleep(AIGatewayRetrySleep sleep) {
  auto& slot = retrySleepSlot();
  std::lock_guard lk(slot.mu);
  slot.sleep = std::move(sleep);
}

std::chrono::milliseconds aiGatewayDefaultDelay(int attempt) {
  using namespace std::chrono_literals;
  if (attempt <= 1) return 350ms;
  if (attempt == 2) return 1100ms;
  return 2000ms;
}

std::optional<std::chrono::milliseconds> aiGatewayRetryDelay(const Headers* reply, int attempt,
                                                             std::chrono::milliseconds maxWait) {
  using namespace std::chrono;
  if (reply) {
    std::string v = trimSpace(reply->get("Retry-After"));
    if (!v.empty() && std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); })) {
      if (v.size() > 9) return std::nullopt;
      milliseconds d = seconds(std::stoll(v));
      if (d > maxWait) return std::nullopt;
      return d;
    }
    if (!v.empty()) {
      if (auto t = parseHTTPDate(v)) {
        auto now = system_clock::now();
        auto at = system_clock::from_time_t(*t);
        if (at > now) {
          auto d = duration_cast<milliseconds>(at - now);
          if (d > maxWait) return std::nullopt;
          return d;
        }
      }
    }
  }
  return aiGatewayDefaultDelay(attempt);
}

bool aiGatewayBodyLooksLikeUpstreamFlake(std::string_view examined) {
  return toLowerASCII(examined.substr(0, kGatewayFlakeScanBytes)).find("thinking mode must be passed back") !=
         std::string::npos;
}

bool aiGatewaySleep(const std::function<bool()>& cancelled, std::chrono::milliseconds d) {
  using namespace std::chrono;
  if (d <= milliseconds(0)) return true;
  auto until = steady_clock::now() + d;
  // The agent's socket is checked between short naps: a closed connection ends the wait.
  while (steady_clock::now() < until) {
    if (cancelled && cancelled()) return false;
    auto left = duration_cast<milliseconds>(until - steady_clock::now());
    std::this_thread::sleep_for(std::min(left, milliseconds(20)));
  }
  return !(cancelled && cancelled());
}

std::string aiGatewayDurationText(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string s = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + "s";
}

Status aiGatewayRetryTransport::roundTrip(const HttpClientRequest& base, const std::string& urlPath,
                                          RelaySink& sink) const {
  AIGatewayRetrySleep waitFn = sleep;
  if (!waitFn) {
    auto& slot = retrySleepSlot();
    std::lock_guard lk(slot.mu);
    waitFn = slot.sleep;
  }
  auto wait = [&](std::chrono::milliseconds d) {
    return waitFn ? waitFn(sink.cancelled, d) : aiGatewaySleep(sink.cancelled, d);
  };
  std::optional<Error> lastTransportError;
  for (int attempt = 1; attempt <= kGatewayAttempts; ++attempt) {
    const bool last = attempt == kGatewayAttempts;
    enum class Mode { Undecided, Drain, Hold, Forward } mode = Mode::Undecided;
    int status = 0;
    Headers replyHeaders;
    std::string held;
    bool started = false;
    bool agentGone = false;
    bool whole = false;

    auto start = [&] {
      if (started) return;
      started = true;
      dropTransferHeaders(replyHeaders);
      sink.onStart(status, replyHeaders);
    };
    auto forward = [&](std::string_view chunk) {
      if (chunk.empty()) return true;
      switch (sink.onChunk(chunk)) {
        case ChunkVerdict::More:
          return true;
        case ChunkVerdict::Whole:
          whole = true;
          return false;
        case ChunkVerdict::AgentGone:
          agentGone = true;
          return false;
      }
      return true;
    };

    // A held client error is retried only for the complaint and with a wait within the cap.
    auto flakeRetry = [&] {
      if (last || !aiGatewayBodyLooksLikeUpstreamFlake(held) ||
          !aiGatewayRetryDelay(&replyHeaders, attempt, maxRetryAfter)) {
        return false;
      }
      logf("[ai-gateway] upstream flake detected provider={} agent={} status={} — will retry", provider, agentID,
           status);
      return true;
    };

    HttpClientRequest req = base;
    req.cancelled = sink.cancelled;
    req.onHeaders = [&](int s, const Headers& h) {
      status = s;
      replyHeaders = h;
      if (retryableStatus(s) && !last && aiGatewayRetryDelay(&h, attempt, maxRetryAfter)) {
        mode = Mode::Drain;
      } else if (s >= 400 && s <= 499 && s != 429) {
        mode = Mode::Hold;
      } else {
        mode = Mode::Forward;
        start();
      }
    };
    req.onData = [&](std::string_view chunk) {
      if (sink.cancelled && sink.cancelled()) {
        agentGone = true;
        return false;
      }
      switch (mode) {
        case Mode::Drain:
          return true;
        case Mode::Hold:
          held.append(chunk);
          if (held.size() >= kGatewayFlakeScanBytes) {
            // The examined window is full: decided now, the rest follows as it comes.
            if (flakeRetry()) {
              mode = Mode::Drain;
              held.clear();
              return true;
            }
            mode = Mode::Forward;
            start();
            std::string out = std::move(held);
            held.clear();
            return forward(out);
          }
          return true;
        case Mode::Forward:
          return forward(chunk);
        case Mode::Undecided:
          return true;
      }
      return true;
    };

    auto res = httpDo(req);
    if (whole) return {};
    if (agentGone || (!res && sink.cancelled && sink.cancelled())) return fail(std::string(kAIGatewayClientClosed));
    if (!res) {
      if (started) return std::unexpected(res.error());  // cut mid-reply: never retried, never a clean end
      if (mode == Mode::Hold) {
        // A read error while the body was examined: no complaint found; the agent gets the
        // bytes read so far, then the reply ends as cut as the upstream's did.
        start();
        if (!held.empty()) forward(held);
        return std::unexpected(res.error());
      }
      if (mode != Mode::Drain) {
        if (last) return std::unexpected(res.error());
        auto d = aiGatewayDefaultDelay(attempt);
        logf("[ai-gateway] retrying provider={} agent={} path={} after transport error: {} (attempt {}/{}, wait={})",
             provider, agentID, urlPath, res.error().message, attempt + 1, kGatewayAttempts,
             aiGatewayDurationText(d));
        lastTransportError = res.error();
        if (!wait(d)) return fail(std::string(kAIGatewayClientClosed));
        continue;
      }
      // A retryable reply whose drain broke off is still that reply: its own wait applies.
    } else if (mode == Mode::Undecided) {  // headers never reported (no body): decide now
      status = res->status;
      replyHeaders = res->headers;
      mode = (retryableStatus(status) && !last && aiGatewayRetryDelay(&replyHeaders, attempt, maxRetryAfter))
                 ? Mode::Drain
                 : Mode::Forward;
      if (status >= 400 && status <= 499 && status != 429) mode = Mode::Hold;
    }
    bool retry = mode == Mode::Drain;
    if (mode == Mode::Hold) {
      if (flakeRetry()) {
        retry = true;
      } else {
        start();
        if (!held.empty()) forward(held);
        return {};
      }
    }
    if (!retry) {
      start();
      return {};
    }
    auto d = aiGatewayRetryDelay(&replyHeaders, attempt, maxRetryAfter).value_or(aiGatewayDefaultDelay(attempt));
    logf("[ai-gateway] retrying provider={} agent={} path={} after upstream status={} (attempt {}/{}, wait={})",
         provider, agentID, urlPath, status, attempt + 1, kGatewayAttempts, aiGatewayDurationText(d));
    if (!wait(d)) {
      if (lastTransportError) return std::unexpected(*lastTransportError);
      return fail(std::string(kAIGatewayClientClosed));
    }
  }
  return fail("retries exhausted");
}

}  // namespace zanu
