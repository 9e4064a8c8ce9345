#pragma once
// Acknowledgement links: a signed, expiring token whose opening records an acknowledgement
// event in the chain.
#include <cstdint>
#include <string>

#include "base/error.h"

namespace zanu::audit {

inline constexpr int64_t kDefaultAckLifetimeNs = 30LL * 24 * 3600 * 1000000000LL;

// The key in "<dir>/.ack.key", made on first use; once per process.
Result<std::string> loadOrCreateAckKey(const std::string& dir);
void resetAckKeyForTest();
Result<std::string> SignAckToken(const std::string& auditRoot, const std::string& eventID, int64_t lifetimeNs);
// What a verified token says.
struct AckClaims {
  std::string eid;
  int64_t exp = 0;  // Unix seconds; a token without a positive one does not verify
  int64_t iat = 0;  // Unix seconds; 0 when the token does not say
};
Result<AckClaims> VerifyAckClaims(const std::string& auditRoot, const std::string& token);
// The event id of VerifyAckClaims.
Result<std::string> VerifyAckToken(const std::string& auditRoot, const std::string& token);
// Appends the acknowledgement event through the process's pipeline; its id.
Result<std::string> RecordAck(const std::string& eventID, const std::string& agentID, const std::string& userAgent,
                              const std::string& clientAddr);

// The outcome of opening a link: the acknowledgement event's id, and whether it was recorded by
// an earlier opening (nothing new is recorded then).
struct AckOutcome {
  std::string ackID;
  bool already = false;
};
// Acknowledges the event a verified token names, once: the event must be in the store's daily
// index between the day before the token was issued and today (error of kind not found
// otherwise); when an acknowledgement of it is there already, that one is the outcome.
// Openings are serialised, so two at once record one acknowledgement.
Result<AckOutcome> AcknowledgeOnce(const AckClaims& claims, const std::string& userAgent, const std::string& clientAddr);

std::string escapeHTML(const std::string& s);
// The page of the acknowledgement route: an error page when message is not empty.
std::string ackHTML(const std::string& message, const std::string& eventID, bool already = false);
// The status the route answers a verification error with.
int ackErrorStatus(const std::string& message);

}  // namespace zanu::audit
