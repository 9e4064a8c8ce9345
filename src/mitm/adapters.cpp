#include "mitm/adapters.h"

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "mitm/hooks.h"
#include "net/decompress.h"
#include "relay/turn_recorder.h"

namespace zanu::mitm {

namespace {

std::mutex& sinkMu() {
  static std::mutex m;
  return m;
}
EnvelopeSink& sinkSlot() {
  static EnvelopeSink s;
  return s;
}

void submitEnvelope(const audit::Envelope& env) {
  EnvelopeSink sink;
  {
    std::lock_guard lock(sinkMu());
    sink = sinkSlot();
  }
  if (sink) return sink(env);
  audit::SubmitMitmEvent(env);
}

// A body as the recorder and the audit read it: decoded by its magic bytes no further than the
// audit's limit (cut tells whether it went further); as sent when it does not decode whole.
std::string decodedForAudit(std::string_view body, bool* cut) {
  MagicDecode d = decodeByMagic(body, audit::auditBodyLimit());
  *cut = d.compressed && d.end == DecodeEnd::Cut;
  if (!d.compressed || d.text.empty() || d.end == DecodeEnd::Failed || d.end == DecodeEnd::Truncated)
    return std::string(body);
  return std::move(d.text);
}

void mitmSubmitAudit(const std::shared_ptr<aiGatewayAuditSession>& sess, const std::string& provider, const std::string& direction,
                     const std::string& body, const std::string& ref) {
  if (!sess || body.empty()) return;
  auto reply = sess->replyCopy();
  audit::Envelope env;
  env.AgentID = sess->agentID();
  env.TurnID = sess->turnID();
  env.ConversationID = reply.conversation_id;
  env.Provider = provider;
  env.Model = reply.model;
  env.Direction = direction;
  env.Payload = body;
  env.PayloadRef = ref;
  submitEnvelope(env);
}

class mitmNoopTurn final : public AuditTurn {
 public:
  void Fail(const Error&) override {}
  std::unique_ptr<BodyReader> WrapResponseBody(std::unique_ptr<BodyReader> body, int, const Headers&, int64_t) override {
    return body;
  }
};

class mitmAuditTurn;

// The reply body the client is sent: recorded as it passes and kept for the inbound envelope.
class mitmScannerReadCloser final : public BodyReader {
 public:
  mitmScannerReadCloser(std::unique_ptr<BodyReader> body, std::unique_ptr<aiGatewayAuditReadCloser> rc, Headers header,
                        std::shared_ptr<mitmAuditTurn> turn)
      : body_(std::move(body)), rc_(std::move(rc)), header_(std::move(header)), turn_(std::move(turn)) {}
  ~mitmScannerReadCloser() override { close(); }
  Result<size_t> read(char* buf, size_t n) override;
  void close() override;

 private:
  std::unique_ptr<BodyReader> body_;
  std::unique_ptr<aiGatewayAuditReadCloser> rc_;
  Headers header_;
  std::shared_ptr<mitmAuditTurn> turn_;
  bool closed_ = false;
};

class mitmAuditTurn final : public AuditTurn, public std::enable_shared_from_this<mitmAuditTurn> {
 public:
  mitmAuditTurn(std::shared_ptr<aiGatewayAuditSession> sess, std::string provider) : sess(std::move(sess)), provider(std::move(provider)) {}
  void Fail(const Error& err) override {
    Headers h;
    h.set("Content-Type", "application/json");
    sess->completeFromResponse(502, h, "", err.message);
    mitmSubmitAudit(sess, provider, "inbound", err.message, "reply.json");
  }
  std::unique_ptr<BodyReader> WrapResponseBody(std::unique_ptr<BodyReader> body, int status, const Headers& header,
                                               int64_t contentLength) override {
    auto rc = std::make_unique<aiGatewayAuditReadCloser>(sess, status, header, contentLength);
    return std::make_unique<mitmScannerReadCloser>(std::move(body), std::move(rc), header, shared_from_this());
  }

  std::shared_ptr<aiGatewayAuditSession> sess;
  std::string provider;
  std::mutex mu;
  std::string scanBuf;
};

Result<size_t> mitmScannerReadCloser::read(char* buf, size_t n) {
  auto r = body_->read(buf, n);
  if (!r) return r;
  if (*r == 0) {
    rc_->end();
    return r;
  }
  rc_->feed(std::string_view(buf, *r));
  std::lock_guard lock(turn_->mu);
  turn_->scanBuf.append(buf, *r);
  return r;
}

void mitmScannerReadCloser::close() {
  if (closed_) return;
  closed_ = true;
  body_->close();
  rc_->close();
  std::string seen;
  {
    std::lock_guard lock(turn_->mu);
    seen.swap(turn_->scanBuf);
  }
  // A reply that decodes past the audit's limit goes in as it came: the pipeline decodes it up
  // to the limit and records that its scan was cut.
  bool cut = false;
  std::string plain = decodedForAudit(seen, &cut);
  mitmSubmitAudit(turn_->sess, turn_->provider, "inbound", cut ? seen : plain, "reply.json");
}

}  // namespace

void setEnvelopeSinkForTest(EnvelopeSink sink) {
  std::lock_guard lock(sinkMu());
  sinkSlot() = std::move(sink);
}

bool mitmIsAIInferenceRequest(const std::string& url, const std::string& body) {
  if (url.empty() || body.empty()) return false;
  std::string path = url;
  if (size_t scheme = path.find("://"); scheme != std::string::npos) {
    size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? "" : path.substr(slash);
  }
  path = toLowerASCII(path.substr(0, path.find('?')));
  if (path.find("/event_logging") != std::string::npos || path.find("count_tokens") != std::string::npos ||
      path.ends_with("/models") || path.find("/models/") != std::string::npos) {
    return false;
  }
  auto v = parseJSON(body);
  if (!v || !v->is_object() || !v->contains("model")) return false;
  return v->contains("messages") || v->contains("input") || v->contains("prompt");
}

std::shared_ptr<AuditTurn> mitmAuditAdapter::StartTurn(const std::string& provider, const std::string& agent, const std::string& url,
                                                       const std::string& method, const Headers& header, const std::string& rawBody) {
  // Decoded no further than the audit's limit: a body cut there is no request to record (the
  // breaker's check scans it and records the cut).
  bool cut = false;
  std::string body = decodedForAudit(rawBody, &cut);
  if (cut || !mitmIsAIInferenceRequest(url, body)) return std::make_shared<mitmNoopTurn>();
  std::string base = url, path = "/";
  if (size_t scheme = url.find("://"); scheme != std::string::npos) {
    size_t slash = url.find('/', scheme + 3);
    if (slash != std::string::npos) {
      base = url.substr(0, slash);
      path = url.substr(slash);
    }
  }
  auto sess = newAIGatewayAuditSession(provider, agent, base, path, method, header, body);
  if (auto st = sess->writeStartSnapshots(); !st) logf("[mitm] write current snapshot for {}: {}", agent, st.error().message);
  sess->recordOutboundRequest(method, url, header);
  mitmSubmitAudit(sess, provider, "outbound", body, "current.json");
  return std::make_shared<mitmAuditTurn>(sess, provider);
}

BreakerDecision breakerDecisionFrom(const audit::PreventiveDecision& d) {
  std::string rule = d.Findings.empty() ? "" : d.Findings.front().rule_id;
  if (d.Action == "block") return {"block", d.Reason, rule, ""};
  if (d.Action == "redact") return {"redact", d.Reason, rule, d.ModifiedPayload};
  return {"pass", d.Reason, "", ""};
}

BreakerDecision mitmBreakerAdapter::Check(const BreakerRequest& req) {
  auto pipeline = audit::defaultPipeline();
  if (!pipeline) return breakerDecisionFrom(audit::PreventiveDecision{"none", {}, "preventive_disabled", "", "", ""});
  audit::Envelope env;
  env.AgentID = req.AgentID;
  env.TurnID = req.TurnID;
  env.Provider = req.Provider;
  env.Model = req.Model;
  env.Direction = req.Direction;
  // The check decodes a compressed body itself (no further than the audit's limit) and checks
  // and redacts the plain text it carries.
  env.Payload = req.Payload;
  env.PayloadRef = req.PayloadRef;
  env.SourceChannel = "mitm";
  env.Inline = true;
  audit::PreventiveDecision d = pipeline->PreventiveCheck(env);
  // A body let through unseen in part (fail mode "open") still gets its full audit, whose event
  // records why: the turn recorded none for it.
  if (d.Action == "none" && (d.Reason == "scan_cut" || d.Reason == "decode_failed")) submitEnvelope(env);
  return breakerDecisionFrom(d);
}

MITMHooks defaultMITMHooks() { return {std::make_shared<mitmAuditAdapter>(), std::make_shared<mitmBreakerAdapter>()}; }

}  // namespace zanu::mitm
