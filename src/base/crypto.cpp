#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>

#include "base/log.h"

namespace zanu {

// The kernel's generator: the library's one sets up its cipher state on every call, which
// costs more than the ids it makes, and needs no reseeding after a fork either.
std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) fatalf("[crypto] random source failed");  // never fall back to weak randomness
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string randomHex(size_t nbytes) { return hexEncode(randomBytes(nbytes)); }

std::string hexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

namespace {
std::string digest(std::string_view data, const EVP_MD* md, const char* name) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) fatalf("[crypto] {} failed", name);
  return std::string(reinterpret_cast<char*>(out), len);
}
}  // namespace

std::string sha256(std::string_view data) { return digest(data, EVP_sha256(), "sha256"); }
std::string sha384(std::string_view data) { return digest(data, EVP_sha384(), "sha384"); }
std::string sha1(std::string_view data) { return digest(data, EVP_sha1(), "sha1"); }

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len))
    fatalf("[crypto] hmac failed");
  return std::string(reinterpret_cast<char*>(md), len);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string secretFingerprint(std::string_view secret) { return sha256Hex(secret).substr(0, 8); }

namespace {
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};
}  // namespace

Result<std::string> aes256gcmSeal(std::string_view key, std::string_view nonce, std::string_view plain) {
  if (key.size() != 32 || nonce.size() != 12) return fail("aes-256-gcm: bad key or nonce length");
  CipherCtx c;
  int len = 0;
  std::string out(plain.size() + 16, '\0');
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* n = reinterpret_cast<const unsigned char*>(nonce.data());
  if (!c.p || EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.p, nullptr, nullptr, k, n) != 1)
    return fail("aes-256-gcm: init failed");
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!plain.empty() &&
      EVP_EncryptUpdate(c.p, o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return fail("aes-256-gcm: encrypt failed");
  int fin = 0;
  if (EVP_EncryptFinal_ex(c.p, o + len, &fin) != 1) return fail("aes-256-gcm: encrypt failed");
  if (EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, 16, o + len + fin) != 1) return fail("aes-256-gcm: tag failed");
  out.resize(static_cast<size_t>(len + fin) + 16);
  return out;
}

Result<std::string> aes256gcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed) {
  if (key.size() != 32 || nonce.size() != 12 || sealed.size() < 16) return fail("aes-256-gcm: bad input");
  CipherCtx c;
  std::string out(sealed.size() - 16, '\0');
  int len = 0, fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!c.p || EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1)
    return fail("aes-256-gcm: init failed");
  if (!out.empty() && EVP_DecryptUpdate(c.p, o, &len, reinterpret_cast<const unsigned char*>(sealed.data()),
                                        static_cast<int>(out.size())) != 1)
    return fail("aes-256-gcm: decrypt failed");
  std::string tag(sealed.substr(sealed.size() - 16));
  if (EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 || EVP_DecryptFinal_ex(c.p, o + len, &fin) != 1)
    return fail("aes-256-gcm: message authentication failed");
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

}  // namespace zanu
