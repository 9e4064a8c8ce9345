#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "mitm/dialer.h"
#include "support/eventually.h"
#include "support/fake_upstream.h"
#include "support/log_capture.h"
#include "support/private_tmux.h"
#include "tls_fixtures.h"

namespace zanu::mitm {
namespace {

using namespace std::chrono_literals;

UpstreamConfig upstreamConfig(std::string mode = "direct") {
  UpstreamConfig c;
  c.mode = std::move(mode);
  c.dialTimeout = 5s;
  c.tlsTimeout = 5s;
  return c;
}

std::shared_ptr<Dialer> dialerVia(const std::string& socksAddr, const std::string& auth = "") {
  auto d = NewDialer(upstreamConfig(), [socksAddr, auth] { return EgressAnswer{true, socksAddr, auth}; });
  EXPECT_TRUE(d);
  return *d;
}

TEST(MitmDialer, UnreachableEgressFallsBackToDirect) {
  test::LogCapture logs;
  test::RefusedPort refused;
  test::FakeUpstream target;
  std::string proxy = "127.0.0.1:" + std::to_string(refused.port());
  auto d = dialerVia(proxy);
  std::string tgt = "127.0.0.1:" + std::to_string(target.port());
  auto c = d->DialTCP({}, tgt);
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_TRUE((*c)->writeAll("GET /direct HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  char buf[64];
  ASSERT_TRUE((*c)->read(buf, sizeof buf));
  EXPECT_TRUE(test::eventually([&] { return target.hits() == 1; }));
  EXPECT_TRUE(logs.contains("[mitm] global egress on but mihomo unreachable (mitm: mihomo unreachable: dial socks5 proxy " + proxy));
  EXPECT_TRUE(logs.contains("failing open to direct for " + tgt));
}

TEST(MitmDialer, SocksFailuresDoNotFallBack) {
  test::LogCapture logs;
  test::FakeSocks5 refusing(5);
  test::FakeSocks5 withAuth(0, true);
  struct Case {
    std::shared_ptr<Dialer> dialer;
    std::string target;
    std::string error;
  };
  const std::vector<Case> cases = {
      {dialerVia(refusing.addr()), "example.test:443", "socks5 client: connect failed, rep=5"},
      {dialerVia(""), "example.test:443", "mitm: global egress enabled but no mihomo socks5 addr"},
      {dialerVia(refusing.addr()), std::string(300, 'a') + ":443", "socks5 client: hostname too long"},
      {dialerVia(withAuth.addr()), "example.test:443", "socks5 client: auth must be user:pass"},
      {dialerVia(withAuth.addr(), "nocolon"), "example.test:443", "socks5 client: auth must be user:pass"},
      {dialerVia(refusing.addr()), "example.test", "socks5 client: split target: "},
  };
  for (const auto& tc : cases) {
    auto c = tc.dialer->DialTCP({}, tc.target);
    ASSERT_FALSE(c) << tc.error;
    EXPECT_TRUE(c.error().message.starts_with(tc.error)) << c.error().message;
    EXPECT_FALSE(isSocksProxyUnreachable(c.error()));
  }
  EXPECT_FALSE(logs.contains("failing open"));
  // Only the first case reached the request; the user name never went out without a password.
  EXPECT_EQ(refusing.requests().size(), 1u);
  EXPECT_TRUE(withAuth.requests().empty());
}

TEST(MitmDialer, AddressTypes) {
  test::FakeSocks5 socks(5);
  auto d = dialerVia(socks.addr(), "u:p");
  for (const char* target : {"[::ffff:127.0.0.1]:8443", "10.1.2.3:80", "[2001:db8::1]:443", "host.test:443"}) {
    EXPECT_FALSE(d->DialTCP({}, target));
  }
  auto seen = socks.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].atyp, 1);
  EXPECT_EQ(seen[0].addr, std::string("\x7f\x00\x00\x01", 4));
  EXPECT_EQ(seen[0].port, 8443);
  EXPECT_EQ(seen[1].atyp, 1);
  EXPECT_EQ(seen[1].addr, std::string("\x0a\x01\x02\x03", 4));
  EXPECT_EQ(seen[2].atyp, 4);
  EXPECT_EQ(seen[2].addr.size(), 16u);
  EXPECT_EQ(seen[3].atyp, 3);
  EXPECT_EQ(seen[3].addr, "host.test");
}

TEST(MitmDialer, ModesWithoutEgress) {
  test::PrivateTmux home;
  auto unknown = NewDialer(upstreamConfig("x"), nullptr);
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)->DialTCP({}, "127.0.0.1:1").error().message, "mitm: unknown upstream mode \"x\"");

  test::FakeSocks5 socks(5);
  auto mihomo = upstreamConfig("mihomo");
  mihomo.mihomoSocks5 = socks.addr();
  auto viaMihomo = NewDialer(mihomo, [] { return EgressAnswer{false, "", ""}; });
  ASSERT_TRUE(viaMihomo);
  EXPECT_EQ((*viaMihomo)->DialTCP({}, "h.test:1").error().message, "socks5 client: connect failed, rep=5");
  EXPECT_EQ(socks.requests().size(), 1u);

  auto chain = upstreamConfig("chain");
  EXPECT_EQ(NewDialer(chain, nullptr).error().message, "mitm: chain mode requires upstream.chain");
  chain.chain = ChainConfig{"127.0.0.1:1", "", home.home() + "/key-only.pem", 30s};
  ASSERT_TRUE(writeFileAtomic(chain.chain->trustCA, test::TestCA::make().serverKeyPEM, 0600));
  EXPECT_EQ(NewDialer(chain, nullptr).error().message, "mitm: chain trust_ca has no valid certs");
  chain.chain->trustCA = home.home() + "/missing.pem";
  EXPECT_TRUE(NewDialer(chain, nullptr).error().message.starts_with("mitm: read chain trust_ca " + chain.chain->trustCA + ": "));
}

TEST(MitmDialer, PooledConnectionCarriesTwoRequests) {
  test::PrivateTmux home;
  auto ca = test::TestCA::make();
  std::string caFile = ca.writeCA(home.root());
  ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  test::FakeUpstream upstream;
  upstream.script({test::FakeUpstream::json(200, R"({"n":1})")});
  test::TlsFront front(upstream.port(), ca.serverCertPEM, ca.serverKeyPEM);
  test::FakeSocks5 socks(0);
  auto d = dialerVia(socks.addr());
  ::unsetenv("SSL_CERT_FILE");
  for (int i = 0; i < 2; ++i) {
    UpstreamRequest req{"POST", "localhost:" + std::to_string(front.port()), "/v1/x?i=" + std::to_string(i), "localhost", {}, "{}"};
    auto resp = d->RoundTrip({}, req);
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ((*resp)->status, 200);
    std::string body(64, '\0');
    size_t got = 0;
    for (;;) {
      auto r = (*resp)->read(body.data() + got, body.size() - got);
      ASSERT_TRUE(r);
      if (*r == 0) break;
      got += *r;
    }
    EXPECT_EQ(body.substr(0, got), R"({"n":1})");
    (*resp)->close();
  }
  EXPECT_EQ(socks.connections(), 1);
  EXPECT_EQ(front.connections(), 1);
  EXPECT_EQ(d->idleConnections(), 1u);
  auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].query, "i=1");
  EXPECT_EQ(seen[1].body, "{}");
}

TEST(MitmDialer, UntrustedUpstreamFailsTheHandshake) {
  test::PrivateTmux home;
  auto trusted = test::TestCA::make("trusted CA");
  auto other = test::TestCA::make("other CA");
  ::setenv("SSL_CERT_FILE", trusted.writeCA(home.root()).c_str(), 1);
  test::FakeUpstream upstream;
  test::TlsFront front(upstream.port(), other.serverCertPEM, other.serverKeyPEM);
  auto d = NewDialer(upstreamConfig(), nullptr);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(d);
  std::string target = "localhost:" + std::to_string(front.port());
  auto c = (*d)->DialTLS({}, target);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message.starts_with("mitm: upstream TLS handshake to " + target + ": certificate verify failed"))
      << c.error().message;
  EXPECT_EQ(upstream.hits(), 0u);
}

}  // namespace
}  // namespace zanu::mitm
