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
Result<std::string> VerifyAckToken(const std::string& auditRoot, const std::string& token);
// Appends the acknowledgement event through the process's pipeline; its id.
Result<std::string> RecordAck(const std::string& eventID, const std::string& agentID, const std::string& userAgent,
                              const std::string& clientAddr);

std::string escapeHTML(const std::string& s);
// The page of the acknowledgement route: an error page when message is not empty.
std::string ackHTML(const std::string& message, const std::string& eventID);
// The status the route answers a verification error with.
int ackErrorStatus(const std::string& message);

}  // namespace zanu::audit
