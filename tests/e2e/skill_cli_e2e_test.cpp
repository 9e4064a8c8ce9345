#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "support/eventually.h"
#include "support/http_test_client.h"
#include "support/server_process.h"
#include "support/temp_home.h"

namespace zanu::test {
namespace {

void putSkillFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  ASSERT_TRUE(mkdirAll(pathDir(path)));
  ASSERT_TRUE(writeFileAtomic(path, text, mode));
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(SkillRegistryCLI, UsageAndUsageErrors) {
  TempHome home;
  auto bare = runBinary(home.home(), {"skill", "registry"});
  EXPECT_EQ(bare.status, 2);
  auto usage = lines(bare.out);
  ASSERT_EQ(usage.size(), 19u) << bare.out;
  EXPECT_EQ(usage[0], "zanu-code skill registry \u2014 host & manage private skill registries");
  EXPECT_TRUE(bare.err.empty()) << bare.err;
  auto help = runBinary(home.home(), {"skill", "registry", "help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, bare.out);
  auto nope = runBinary(home.home(), {"skill", "registry", "nope"});
  EXPECT_EQ(nope.status, 2);
  EXPECT_EQ(nope.err, "unknown registry subcommand: nope\n\n" + bare.out);
  auto pub = runBinary(home.home(), {"skill", "registry", "publish"});
  EXPECT_EQ(pub.status, 1);
  EXPECT_EQ(pub.err, "registry: usage: zanu-code skill registry publish <skill-dir> [--dir <data-dir>]\n");
}

TEST(SkillRegistryCLI, PublishThenServeWithTokens) {
  TempHome home;
  std::string dir = home.root() + "/pdf-tools-dev";
  putSkillFile(dir + "/manifest.json", R"({"name":"pdf-tools","version":"1.0.0","title":"PDF","entry":"bin/run.js"})");
  putSkillFile(dir + "/bin/run.js", "#!/usr/bin/env node\n", 0755);
  std::string data = home.root() + "/D";
  auto pub = runBinary(home.home(), {"skill", "registry", "publish", dir, "--dir=" + data});
  ASSERT_EQ(pub.status, 0) << pub.err;
  auto out = lines(pub.out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "\u2713 published pdf-tools@1.0.0 \u2192 " + data + "/skills/pdf-tools/1.0.0");
  auto zip = readFile(data + "/skills/pdf-tools/1.0.0/skill.zip");
  ASSERT_TRUE(zip);
  EXPECT_EQ(out[1], "  size:   " + std::to_string(zip->size()) + " bytes");
  EXPECT_EQ(out[2].substr(0, 10), "  sha256: ");
  EXPECT_EQ(out[2].size(), 10u + 64u);

  int port = freeLoopbackPort();
  ServerProcess serve(home.home(), {"skill", "registry", "serve", "--dir", data, "--port", std::to_string(port),
                                    "--token", "r", "-admin-token=a"});
  ASSERT_TRUE(serve.start());
  ASSERT_TRUE(eventually([&] { return httpGet("http://127.0.0.1:" + std::to_string(port) + "/v1/health").status == 200; }))
      << serve.stderrText();
  std::string banner = serve.stdoutText();
  EXPECT_NE(banner.find("  read auth:  required (--token)\n"), std::string::npos) << banner;
  EXPECT_NE(banner.find("  admin:      enabled\n"), std::string::npos);
  EXPECT_NE(banner.find("  skills:     1\n"), std::string::npos);
  EXPECT_EQ(banner.find(" r\n"), std::string::npos);
  auto health = httpGet("http://127.0.0.1:" + std::to_string(port) + "/v1/health");
  Json h = parseJSON(health.body).value_or(Json());
  EXPECT_EQ(toJSON(h["data"]["schema_version"]), "\"1\"");
  EXPECT_EQ(health.body.rfind("{\"ok\":true,\"data\":{\"schema_version\":\"1\",\"self_hosted\":true,\"status\":\"ok\"", 0), 0u)
      << health.body;
  EXPECT_EQ(httpGet("http://127.0.0.1:" + std::to_string(port) + "/v1/skills").status, 401);
  EXPECT_EQ(httpGet("http://127.0.0.1:" + std::to_string(port) + "/v1/skills", {{"Authorization", "Bearer r"}}).status,
            200);
  serve.signal(SIGTERM);
  serve.wait();

  ServerProcess open(home.home(), {"skill", "registry", "serve", "--dir", data, "--port", std::to_string(port)});
  ASSERT_TRUE(open.start());
  ASSERT_TRUE(eventually([&] { return open.stderrText().find("warning: no --token") != std::string::npos; }));
  EXPECT_TRUE(eventually([&] { return open.stdoutText().find("open (no token)") != std::string::npos; }));
  open.signal(SIGTERM);
  open.wait();
}

}  // namespace
}  // namespace zanu::test
