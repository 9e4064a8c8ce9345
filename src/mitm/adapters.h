#pragma once
// The proxy's hooks in the running system: intercepted model requests are recorded as turns by
// the gateway's recorder and handed to the audit pipeline, and the breaker question is the
// pipeline's inline preventive check.
#include <memory>
#include <mutex>
#include <string>

#include "audit/event.h"
#include "audit/pipeline.h"
#include "mitm/pump.h"

namespace zanu {
class aiGatewayAuditSession;
}

namespace zanu::mitm {

// Whether a request looks like model inference: a body that is a JSON object with "model" and
// one of "messages", "input", "prompt", on a path that is not a model list, token count or
// event log.
bool mitmIsAIInferenceRequest(const std::string& url, const std::string& body);

class mitmAuditAdapter final : public AuditHook {
 public:
  std::shared_ptr<AuditTurn> StartTurn(const std::string& provider, const std::string& agent, const std::string& url,
                                       const std::string& method, const Headers& header, const std::string& body) override;
};

class mitmBreakerAdapter final : public BreakerHook {
 public:
  BreakerDecision Check(const BreakerRequest& req) override;
};

// The verdict of the preventive check as a breaker decision.
BreakerDecision breakerDecisionFrom(const audit::PreventiveDecision& d);

// Where envelopes go; the audit pipeline's SubmitMitmEvent unless a test replaces it.
using EnvelopeSink = std::function<void(const audit::Envelope&)>;
void setEnvelopeSinkForTest(EnvelopeSink sink);

}  // namespace zanu::mitm
