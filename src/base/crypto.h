#pragma once
#include <string>
#include <string_view>

#include "base/error.h"

namespace zanu {

std::string randomBytes(size_t n);      // cryptographic random source
std::string randomHex(size_t nbytes);   // 2*nbytes lower-case hex digits
std::string hexEncode(std::string_view bytes);
std::string sha256(std::string_view data);     // raw 32 bytes
std::string sha1(std::string_view data);       // raw 20 bytes: certificate thumbprints, npm shasums
std::string sha256Hex(std::string_view data);
std::string sha384(std::string_view data);     // raw 48 bytes
std::string hmacSHA256(std::string_view key, std::string_view data);  // raw
bool constantTimeEqual(std::string_view a, std::string_view b);
// A short non-reversible fingerprint for logging secrets: first 8 hex digits of the SHA-256.
std::string secretFingerprint(std::string_view secret);
// AES-256-GCM without associated data: the ciphertext followed by the 16-byte tag. The key is
// 32 bytes and the nonce 12.
Result<std::string> aes256gcmSeal(std::string_view key, std::string_view nonce, std::string_view plain);
// The plain text of sealed (ciphertext and tag); fails when the tag does not verify.
Result<std::string> aes256gcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed);

}  // namespace zanu
