#pragma once
// Redaction of bodies over findings, redacted snapshots, and sealed copies of the unredacted
// body of a redacted request.
#include <string>
#include <string_view>
#include <vector>

#include "audit/event.h"
#include "base/error.h"

namespace zanu::audit {

// One or more ASCII letters, digits, "-" or "_".
bool isPlainIdentifier(std::string_view s);

// The key in "<dir>/.preredact.key", made on first need; once per process. A key file that
// cannot be read or has the wrong length is kept as ".preredact.key.bad-<UTC stamp>".
Result<std::string> loadOrCreatePreRedactKey(const std::string& dir);
void resetPreRedactKeyForTest();
// 12-byte nonce, then the AES-256-GCM ciphertext and tag.
Result<std::string> EncryptPreRedact(const std::string& keyDir, std::string_view plain);
Result<std::string> SavePreRedact(const std::string& keyDir, const std::string& workersRoot, const std::string& agent,
                                  const std::string& eventID, std::string_view body);
Result<std::string> SaveSnapshot(const std::string& workersRoot, const std::string& agent, const std::string& eventID,
                                 std::string_view body);
// The snapshot a reference names, under workersRoot.
Result<std::string> ReadSnapshotIn(const std::string& workersRoot, const std::string& ref);

// The body with every matched range replaced by "[REDACTED:<rule>]"; overlapping ranges make
// one marker, of the range that starts first.
std::string RedactPayload(std::string_view body, const std::vector<Finding>& findings);

}  // namespace zanu::audit
