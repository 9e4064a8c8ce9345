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
  for (const char* n : {"Content-Length", "Content-Encoding", "Transfer-Encoding", "Connection", "Keep-Alive",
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

    auto start = [&] {
      if (started) return;
      started = true;
      dropTransferHeaders(replyHeaders);
      sink.onStart(status, replyHeaders);
    };
    auto forward = [&](std::string_view chunk) {
      if (chunk.empty()) return true;
      if (!sink.onChunk(chunk)) {
        agentGone = true;
        return false;
      }
      return true;
    };

    HttpClientRequest req = base;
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
            // Past the examined window the reply goes to the agent whole.
            bool flake = aiGatewayBodyLooksLikeUpstreamFlake(held);
            if (!flake || last) {
              mode = Mode::Forward;
              start();
              std::string out = std::move(held);
              held.clear();
              return forward(out);
            }
            mode = Mode::Drain;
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
    if (agentGone) return fail("client closed before end of reply");
    if (!res) {
      if (started) return std::unexpected(res.error());  // cut mid-reply: never retried, never a clean end
      if (last) return std::unexpected(res.error());
      auto d = aiGatewayDefaultDelay(attempt);
      logf("[ai-gateway] retrying provider={} agent={} path={} after transport error: {} (attempt {}/{}, wait={})",
           provider, agentID, urlPath, res.error().message, attempt + 1, kGatewayAttempts,
           aiGatewayDurationText(d));
      lastTransportError = res.error();
      if (!wait(d)) return fail("client closed during retry wait");
      continue;
    }
    if (mode == Mode::Undecided) {  // headers never reported (no body): decide now
      status = res->status;
      replyHeaders = res->headers;
      mode = (retryableStatus(status) && !last && aiGatewayRetryDelay(&replyHeaders, attempt, maxRetryAfter))
                 ? Mode::Drain
                 : Mode::Forward;
      if (status >= 400 && status <= 499 && status != 429) mode = Mode::Hold;
    }
    bool retry = mode == Mode::Drain;
    if (mode == Mode::Hold) {
      if (!last && aiGatewayBodyLooksLikeUpstreamFlake(held) &&
          aiGatewayRetryDelay(&replyHeaders, attempt, maxRetryAfter)) {
        retry = true;
        logf("[ai-gateway] upstream flake detected provider={} agent={} status={} — will retry", provider, agentID,
             status);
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
    // Decided retryable only with a wait within the cap, so d is set.
    auto d = aiGatewayRetryDelay(&replyHeaders, attempt, maxRetryAfter);
    logf("[ai-gateway] retrying provider={} agent={} path={} after upstream status={} (attempt {}/{}, wait={})",
         provider, agentID, urlPath, status, attempt + 1, kGatewayAttempts, aiGatewayDurationText(*d));
    if (!wait(*d)) {
      if (lastTransportError) return std::unexpected(*lastTransportError);
      return fail("client closed during retry wait");
    }
  }
  return fail("retries exhausted");
}

}  // namespace zanu
