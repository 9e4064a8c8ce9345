// The interception proxy's inline check with the real audit pipeline and scanner: a request
// body sent gzip-compressed is scanned as the plain text it carries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>

#include "audit/pipeline.h"
#include "audit/store.h"
#include "base/files.h"
#include "base/process.h"
#include "mitm/server.h"
#include "mitm/start_mitm.h"
#include "support/bombs.h"
#include "support/eventually.h"
#include "support/fake_upstream.h"
#include "support/scoped_env.h"
#include "support/server_process.h"
#include "support/temp_home.h"
#include "tls_fixtures.h"

namespace zanu {
namespace {

std::string gzipped(const std::string& text) {
  ProcessOptions o;
  o.stdinData = text;
  o.timeout = std::chrono::seconds(20);
  return runProcess({"gzip", "-c"}, o).out;
}

// The proxy with the real audit pipeline, in front of a fake upstream behind TLS.
class MitmBreakerScan : public ::testing::Test {
 protected:
  void SetUp() override {
    home.initDatabase();
    policy.preventive.enabled = true;
    auto made = audit::NewPipeline(auditRoot, workersRoot, nullptr, &policy);
    ASSERT_TRUE(made) << made.error().message;
    pipeline = *made;
    audit::setDefaultPipelineForTest(pipeline);
    certFile.emplace("SSL_CERT_FILE", upstreamCA.writeCA(home.root()));
    front.emplace(upstream.port(), upstreamCA.serverCertPEM, upstreamCA.serverKeyPEM);
    mihomoPort.emplace("ZANU_MIHOMO_PORT", std::to_string(noMihomo.port()));  // upstream connections go directly
    ASSERT_TRUE(mkdirAll(home.stateRoot() + "/mitm", 0700));
    ASSERT_TRUE(writeFileAtomic(home.stateRoot() + "/mitm/config.json",
                                R"({"enabled":true,"http_connect_listen":"127.0.0.1:0","hosts":{"whitelist":["localhost"]}})"));
    startMITM();
    server = runningMITMServer();
    ASSERT_NE(server, nullptr);
    url = "https://localhost:" + std::to_string(front->port()) + "/v1/chat/completions";
  }
  void TearDown() override {
    resetMITMForTest();
    audit::setDefaultPipelineForTest(nullptr);
  }

  // curl posts the file's bytes as JSON through the proxy, as the agent.
  ProcessResult post(const std::string& agent, const std::string& file, std::vector<std::string> headers) {
    std::vector<std::string> argv = {
        "curl", "-sS", "-i", "--suppress-connect-headers", "--noproxy", "", "-x",
        "http://" + agent + ":" + server->proxySecret(agent) + "@127.0.0.1:" + std::to_string(server->httpPort()),
        "--cacert", home.stateRoot() + "/db/mitm-ca.crt", "-H", "Content-Type: application/json"};
    for (auto& h : headers) argv.insert(argv.end(), {"-H", std::move(h)});
    argv.insert(argv.end(), {"--data-binary", "@" + file, url});
    ProcessOptions o;
    o.timeout = std::chrono::seconds(120);
    o.dropEnv = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"};
    return runProcess(argv, o);
  }

  test::TempHome home;
  const std::string auditRoot = home.stateRoot() + "/audit";
  const std::string workersRoot = home.stateRoot() + "/workers";
  audit::Policy policy;
  std::shared_ptr<audit::Pipeline> pipeline;
  test::TestCA upstreamCA = test::TestCA::make();
  std::optional<test::ScopedEnv> certFile;
  test::FakeUpstream upstream;
  std::optional<test::TlsFront> front;
  test::RefusedPort noMihomo;
  std::optional<test::ScopedEnv> mihomoPort;
  std::shared_ptr<mitm::Server> server;
  std::string url;
};

TEST_F(MitmBreakerScan, GzipBodiesAreBlockedAndRedactedByTheScanner) {
  upstream.script(test::FakeUpstream::times(4, test::FakeUpstream::json(200, R"({"ok":true})")));
  auto send = [&](const std::string& agent, const std::string& json) {
    std::string file = home.root() + "/body-" + agent;
    EXPECT_TRUE(writeFileAtomic(file, gzipped(json)));
    return post(agent, file, {"Content-Encoding: gzip"});
  };
  auto chat = [](const std::string& content) {
    return toJSON(Json{{"model", "m"}, {"messages", Json::array({Json{{"role", "user"}, {"content", content}}})}});
  };

  // A private key in a compressed body: blocked before anything leaves.
  auto blocked = send("w-1002", chat("-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----\n"));
  ASSERT_EQ(blocked.exitCode, 0) << blocked.err;
  EXPECT_TRUE(blocked.out.starts_with("HTTP/1.1 429 ")) << blocked.out;
  EXPECT_NE(blocked.out.find("X-Zanu-Mitm-Block-Rule: secret.private_key\r\n"), std::string::npos) << blocked.out;
  EXPECT_EQ(upstream.hits(), 0u);
  std::string chain = readFile(audit::agentAuditPath(workersRoot, "w-1002")).value_or("");
  EXPECT_NE(chain.find(R"("action":"block")"), std::string::npos) << chain;

  // An access key id in a compressed body: redacted, and the plain redacted body goes on.
  auto redacted = send("w-1003", chat("key=AKIAABCDEFGHIJKLMNOP end"));
  ASSERT_EQ(redacted.exitCode, 0) << redacted.err;
  EXPECT_TRUE(redacted.out.starts_with("HTTP/1.1 200 ")) << redacted.out;
  auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].headers.has("Content-Encoding"));
  EXPECT_EQ(seen[0].body.find("AKIAABCDEFGHIJKLMNOP"), std::string::npos) << seen[0].body;
  EXPECT_NE(seen[0].body.find("[REDACTED:secret.aws_akid]"), std::string::npos) << seen[0].body;

  // A compressed body without a secret passes as it was sent.
  auto clean = send("w-1004", chat("hello"));
  ASSERT_EQ(clean.exitCode, 0) << clean.err;
  EXPECT_TRUE(clean.out.starts_with("HTTP/1.1 200 ")) << clean.out;
  seen = upstream.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].headers.get("Content-Encoding"), "gzip");
}

// Compressed bombs through the proxy: the breaker's check and the recorder decode no further
// than the audit's 64 MiB limit, the cut scan is recorded, and "closed" keeps the body home.
TEST_F(MitmBreakerScan, CompressedBombsAreDecodedUpToTheLimitOnly) {
  upstream.script(test::FakeUpstream::times(8, test::FakeUpstream::json(200, R"({"ok":true})")));
  struct Bomb {
    std::string name, body;
  };
  std::vector<Bomb> bombs{{"zstd", test::zstdZeroBomb(512)}, {"gzip", test::gzipZeroBomb(2048)}};
  // Idle: the proxy running, before the first bomb (the allocator may keep what a request
  // freed, so each request is measured from here).
  const int64_t idle = test::procStatusField(0, "VmRSS");
  ASSERT_GT(idle, 0);
  int n = 0;
  size_t passed = 0;
  for (std::string mode : {"open", "closed"}) {
    policy.preventive.fail_mode = mode;
    ASSERT_TRUE(pipeline->ApplyPolicy(&policy));
    for (const auto& bomb : bombs) {
      SCOPED_TRACE(mode + " " + bomb.name);
      std::string agent = "w-" + std::to_string(1200 + n++);
      std::string file = home.root() + "/bomb-" + agent;
      ASSERT_TRUE(writeFileAtomic(file, bomb.body));
      test::resetPeakRSS(0);
      auto r = post(agent, file, {"Content-Encoding: " + bomb.name, "Expect:"});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      std::string log = audit::agentAuditPath(workersRoot, agent);
      ASSERT_TRUE(test::eventually(
          [&] { return readFile(log).value_or("").find("scan cut: the " + bomb.name) != std::string::npos; },
          std::chrono::seconds(120)))
          << r.out;
      int64_t peak = test::procStatusField(0, "VmHWM");
      EXPECT_LT(peak - idle, 150 * 1024) << "idle " << idle << " kB, peak " << peak << " kB";
      auto ev = parseJSON(readFile(log).value_or(""));
      ASSERT_TRUE(ev);
      if (mode == "open") {
        passed++;
        EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200 ")) << r.out.substr(0, 200);
        EXPECT_EQ((*ev)["decision"]["action"], "none");
      } else {
        EXPECT_FALSE(r.out.starts_with("HTTP/1.1 200 ")) << r.out.substr(0, 200);
        EXPECT_EQ((*ev)["decision"]["action"], "block");
      }
      EXPECT_EQ(upstream.hits(), passed);
    }
  }

}

}  // namespace
}  // namespace zanu
