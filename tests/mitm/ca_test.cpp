#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/files.h"
#include "base/process.h"
#include "base/timeutil.h"
#include "mitm/ca.h"
#include "support/file_mode.h"
#include "support/private_tmux.h"

namespace zanu::mitm {
namespace {

CAConfig caConfig(const test::PrivateTmux& home, int64_t cacheSize = 1024) {
  return CAConfig{home.home() + "/zanu-ai/db/mitm-ca.crt", home.home() + "/zanu-ai/db/mitm-ca.key", cacheSize, 1};
}

std::string x509Text(const std::string& certPath) {
  auto r = runProcess({"openssl", "x509", "-in", certPath, "-noout", "-text", "-serial"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

std::string serialLine(const std::string& text) {
  size_t at = text.find("serial=");
  return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
}

// DNS and IP names of a leaf, as "DNS:x" and "IP:1.2.3.4".
std::vector<std::string> sans(const Certificate& c) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c.leaf.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                                         ASN1_STRING_length(gn->d.dNSName)));
    } else if (gn->type == GEN_IPADD) {
      out.push_back("IP:" + std::to_string(ASN1_STRING_length(gn->d.iPAddress)) + "bytes");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(MitmCA, FirstStartWritesRootThatLaterStartsReuse) {
  test::PrivateTmux home;
  auto cfg = caConfig(home);
  auto ca = LoadOrCreateCA(cfg);
  ASSERT_TRUE(ca) << ca.error().message;
  EXPECT_EQ(test::fileMode(cfg.certPath), 0644);
  EXPECT_EQ(test::fileMode(cfg.keyPath), 0600);
  EXPECT_EQ(test::fileMode(home.home() + "/zanu-ai/db"), 0700);
  EXPECT_TRUE(readFile(cfg.keyPath)->starts_with("-----BEGIN EC PRIVATE KEY-----"));

  std::string text = x509Text(cfg.certPath);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string today = formatRFC3339(nowTime(), true).substr(0, 10);
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;
  EXPECT_NE(text.find("CA:TRUE, pathlen:0"), std::string::npos) << text;
  EXPECT_NE(text.find("O = zanu-ai, CN = zanu-mitm CA " + std::string(host) + " " + today), std::string::npos) << text;
  EXPECT_NE(text.find("Digital Signature, Certificate Sign"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Server Authentication, TLS Web Client Authentication"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject Key Identifier"), std::string::npos) << text;

  // A key left readable by others (an older install, a copy by hand) is made private on load.
  ASSERT_EQ(::chmod(cfg.keyPath.c_str(), 0644), 0);
  auto again = LoadOrCreateCA(cfg);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)->rootDER(), (*ca)->rootDER());
  EXPECT_EQ(serialLine(x509Text(cfg.certPath)), serialLine(text));
  EXPECT_EQ(test::fileMode(cfg.keyPath), 0600);
  EXPECT_EQ(test::fileMode(cfg.certPath), 0644);
}

TEST(MitmCA, MissingKeyRegeneratesBothAndKeyEndsPrivate) {
  test::PrivateTmux home;
  auto cfg = caConfig(home);
  auto first = LoadOrCreateCA(cfg);
  ASSERT_TRUE(first);
  ASSERT_EQ(::unlink(cfg.keyPath.c_str()), 0);
  auto second = LoadOrCreateCA(cfg);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE((*second)->rootDER(), (*first)->rootDER());
  // A stray world-readable file where the key goes must not leave the new key readable.
  ASSERT_TRUE(writeFileAtomic(cfg.keyPath, "junk", 0644));
  ASSERT_EQ(::unlink(cfg.certPath.c_str()), 0);
  auto third = LoadOrCreateCA(cfg);
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(test::fileMode(cfg.keyPath), 0600);
  EXPECT_EQ(test::fileMode(cfg.certPath), 0644);
}

TEST(MitmCA, DamagedFilesFailAndStayUntouched) {
  test::PrivateTmux home;
  auto cfg = caConfig(home);
  ASSERT_TRUE(LoadOrCreateCA(cfg));
  std::string goodCert = *readFile(cfg.certPath), goodKey = *readFile(cfg.keyPath);
  struct Case {
    std::string cert, key, error;
  };
  const std::vector<Case> cases = {
      {"not a pem", goodKey, "mitm: " + cfg.certPath + " is not a CERTIFICATE PEM"},
      {goodKey, goodKey, "mitm: " + cfg.certPath + " is not a CERTIFICATE PEM"},
      {goodCert, "no key here", "mitm: " + cfg.keyPath + " is not a PEM key"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", goodKey, "mitm: parse cert: "},
      {goodCert, "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n", "mitm: parse ec key: "},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(writeFileAtomic(cfg.certPath, tc.cert, 0644));
    ASSERT_TRUE(writeFileAtomic(cfg.keyPath, tc.key, 0600));
    auto ca = LoadOrCreateCA(cfg);
    ASSERT_FALSE(ca) << tc.error;
    EXPECT_TRUE(ca.error().message.starts_with(tc.error)) << ca.error().message;
    EXPECT_EQ(*readFile(cfg.certPath), tc.cert);
    EXPECT_EQ(*readFile(cfg.keyPath), tc.key);
  }
}

TEST(MitmCA, LeafNamesAndChain) {
  test::PrivateTmux home;
  auto ca = LoadOrCreateCA(caConfig(home));
  ASSERT_TRUE(ca);
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"x.y.z", {"DNS:x.y.z", "DNS:*.y.z"}},
      {"y.z", {"DNS:y.z", "DNS:*.z"}},
      {"localhost", {"DNS:localhost"}},
      {"*.y.z", {"DNS:*.y.z"}},
      {"127.0.0.1", {"IP:4bytes"}},
      {"::1", {"IP:16bytes"}},
      {"", {"DNS:unknown"}},
      {"  API.Example.COM ", {"DNS:api.example.com", "DNS:*.example.com"}},
  };
  for (const auto& [host, want] : cases) {
    auto leaf = (*ca)->SignLeaf(host);
    ASSERT_TRUE(leaf) << host;
    EXPECT_EQ(sans(**leaf), want) << host;
    ASSERT_EQ((*leaf)->DERChain.size(), 2u);
    EXPECT_EQ((*leaf)->DERChain[1], (*ca)->rootDER());
    // Signed by the root.
    EXPECT_EQ(X509_verify((*leaf)->leaf.get(), X509_get0_pubkey((*ca)->rootCert())), 1) << host;
  }
  // Upper case and spaces share the trimmed lower-case entry.
  auto a = (*ca)->SignLeaf("api.example.com");
  auto b = (*ca)->SignLeaf(" API.EXAMPLE.COM");
  EXPECT_EQ(a->get(), b->get());
}

TEST(MitmCA, LeastRecentlyUsedLeafIsEvicted) {
  test::PrivateTmux home;
  auto ca = LoadOrCreateCA(caConfig(home, 2));
  ASSERT_TRUE(ca);
  auto firstA = (*ca)->SignLeaf("a");
  for (const char* h : {"b", "a", "c"}) ASSERT_TRUE((*ca)->SignLeaf(h));
  EXPECT_EQ((*ca)->cachedHosts(), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ((*ca)->SignLeaf("a")->get(), firstA->get());
  EXPECT_NE((*ca)->SignLeaf("b")->get(), nullptr);
  EXPECT_EQ((*ca)->cachedHosts(), (std::vector<std::string>{"b", "a"}));
}

TEST(MitmCA, NegativeCacheSizeSignsEveryTime) {
  test::PrivateTmux home;
  auto ca = LoadOrCreateCA(caConfig(home, -1));
  ASSERT_TRUE(ca);
  auto one = (*ca)->SignLeaf("h.test");
  auto two = (*ca)->SignLeaf("h.test");
  ASSERT_TRUE(one && two);
  EXPECT_NE((*one)->DERChain[0], (*two)->DERChain[0]);
  EXPECT_TRUE((*ca)->cachedHosts().empty());
  // Every leaf of the run shares one key.
  EXPECT_EQ((*one)->key.get(), (*two)->key.get());
}

}  // namespace
}  // namespace zanu::mitm
