#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "skills/registry_server.h"
#include "skills/skill_pack.h"
#include "support/eventually.h"
#include "support/fake_peer.h"
#include "support/http_test_client.h"
#include "support/server_process.h"
#include "support/temp_home.h"
#include "support/test_server.h"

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


TEST(SkillCLI, UsageWordsAndSources) {
  TempHome home;
  // The built-in registry shows where nothing overrides it.
  const std::map<std::string, std::string> builtIn = {{"ZANU_SKILLS_PUBLIC_REGISTRY", ""}};
  auto bare = runBinary(home.home(), {"skill"}, builtIn);
  EXPECT_EQ(bare.status, 2);
  auto usage = lines(bare.out);
  ASSERT_EQ(usage.size(), 27u) << bare.out;
  EXPECT_EQ(usage[18], std::string(30, ' ') + "registries.json (default: https://skills.zanu.ai)");
  auto custom = runBinary(home.home(), {"skill", "help"}, {{"ZANU_SKILLS_PUBLIC_REGISTRY", "https://mirror.example/"}});
  EXPECT_EQ(custom.status, 0);
  EXPECT_EQ(lines(custom.out)[18], std::string(30, ' ') + "registries.json (default: https://mirror.example)");
  auto nope = runBinary(home.home(), {"skill", "nope"}, builtIn);
  EXPECT_EQ(nope.status, 2);
  EXPECT_EQ(nope.err, "unknown subcommand: nope\n\n" + bare.out);
  auto info = runBinary(home.home(), {"skill", "info", "--json"});
  EXPECT_EQ(info.status, 1);
  EXPECT_EQ(info.err, "skill: missing <name>\n");
  EXPECT_EQ(runBinary(home.home(), {"skill", "info"}).err, "skill: usage: zanu-code skill info <name>[@<version>]\n");

  auto add = runBinary(home.home(), {"skill", "registry", "add", "http://127.0.0.1:9/x?token=abc&b=2", "--name=t1"}, builtIn);
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.out, "\u2713 added registry source \"t1\" \u2192 http://127.0.0.1:9/x?b=2\n");
  std::string file = home.home() + "/zanu-ai/registries.json";
  EXPECT_EQ(readFile(file).value_or(""),
            "[\n  {\n    \"name\": \"public\",\n    \"url\": \"https://skills.zanu.ai\"\n  },\n  {\n    \"name\": \"t1\",\n"
            "    \"url\": \"http://127.0.0.1:9/x?b=2\",\n    \"token\": \"abc\"\n  }\n]");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto sources = runBinary(home.home(), {"skill", "registry", "sources"});
  EXPECT_NE(sources.out.find("t1               http://127.0.0.1:9/x?b=2                 set\n"), std::string::npos)
      << sources.out;
  EXPECT_EQ(sources.out.find("abc"), std::string::npos);
  auto reserved = runBinary(home.home(), {"skill", "registry", "add", "http://x", "--name", "public"});
  // "--name" is no value flag: its separate value is a positional word, so the URL stays first.
  EXPECT_EQ(reserved.status, 1);
  auto reserved2 = runBinary(home.home(), {"skill", "registry", "add", "http://x", "--name=public"});
  EXPECT_EQ(reserved2.err, "registry: source name \"public\" is reserved\n");
  auto gone = runBinary(home.home(), {"skill", "registry", "remove", "zz"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "registry: no registry source matching \"zz\"\n");
}

TEST(SkillCLI, InstallListUpdateEjectRemove) {
  TempHome home;
  std::string data = home.root() + "/data";
  auto server = skillcmd::newRegServer(skillcmd::RegStore(data), "tok", "", "");
  TestServer registry(skillcmd::regHandler(server));
  auto publish = [&](const std::string& name, const std::string& version, const std::string& desc) {
    std::string dir = home.root() + "/src/" + name + "-" + version;
    putSkillFile(dir + "/manifest.json", "{\"name\":\"" + name + "\",\"version\":\"" + version +
                                             "\",\"title\":\"T\",\"category\":\"docs\",\"description\":\"" + desc +
                                             "\",\"entry\":\"bin/run.js\"}");
    putSkillFile(dir + "/bin/run.js", "#!/usr/bin/env node\n", 0755);
    putSkillFile(dir + "/SKILL.md", "# " + name);
    ASSERT_TRUE(skillcmd::PublishToDir(data, dir));
  };
  publish("pdf-tools", "1.0.0", std::string(48, 'a'));
  publish("long-one", "1.0.0", std::string(49, 'b'));
  std::string bin = home.root() + "/bin";
  putSkillFile(bin + "/claude", "#!/bin/sh\n", 0755);
  putSkillFile(bin + "/codex", "#!/bin/sh\n", 0755);
  std::map<std::string, std::string> env = {{"PATH", bin + ":/usr/bin:/bin"}};
  ASSERT_EQ(runBinary(home.home(), {"skill", "registry", "add", registry.url(), "--name=t", "--token=tok"}, env).status, 0);

  auto list = runBinary(home.home(), {"skill", "list"}, env);
  ASSERT_EQ(list.status, 0) << list.err;
  auto rows = lines(list.out);
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[1], std::string(90, '-'));
  EXPECT_NE(list.out.find(std::string(45, 'b') + "...\n"), std::string::npos);
  EXPECT_NE(list.out.find(std::string(48, 'a') + "\n"), std::string::npos);

  auto install = runBinary(home.home(), {"skill", "install", "pdf-tools", "--json"}, env);
  ASSERT_EQ(install.status, 0) << install.err;
  Json doc = parseJSON(install.out).value_or(Json());
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agents_synced", "name", "ok", "path", "sha256", "version"}));
  EXPECT_EQ(doc["path"], home.home() + "/zanu-ai/skills/private/pdf-tools");
  EXPECT_EQ(doc["agents_synced"], (Json{"claude", "codex"}));
  EXPECT_FALSE(fileExists(home.home() + "/.opencode"));

  auto upd = runBinary(home.home(), {"skill", "update", "nothere", "pdf-tools"}, env);
  EXPECT_EQ(upd.status, 1);
  EXPECT_EQ(upd.out, "  \u2717 nothere: not installed\n  \u00b7 pdf-tools: already at 1.0.0\n");
  publish("pdf-tools", "1.1.0", "newer");
  auto newer = runBinary(home.home(), {"skill", "update", "pdf-tools"}, env);
  EXPECT_EQ(newer.status, 0) << newer.err;
  EXPECT_NE(newer.out.find("\u2192 updating pdf-tools: 1.0.0 \u2192 1.1.0\n"), std::string::npos) << newer.out;
  EXPECT_NE(newer.out.find("  \u2713 pdf-tools: 1.0.0 \u2192 1.1.0\n"), std::string::npos);

  auto eject = runBinary(home.home(), {"skill", "eject", "pdf-tools", "--json"}, env);
  EXPECT_EQ(eject.status, 0) << eject.err;
  EXPECT_EQ(parseJSON(eject.out).value_or(Json())["source"]["type"], "local");
  auto again = runBinary(home.home(), {"skill", "eject", "pdf-tools"}, env);
  EXPECT_EQ(again.err, "skill: skill already local-source \u2014 nothing to eject\n");
  auto removed = runBinary(home.home(), {"skill", "remove", "pdf-tools"}, env);
  EXPECT_EQ(removed.out, "\u2713 removed pdf-tools@1.1.0\n");
  EXPECT_FALSE(fileExists(home.home() + "/.local/bin/pdf-tools"));
  auto empty = runBinary(home.home(), {"skill", "update", "--all", "--json"}, env);
  EXPECT_EQ(empty.out, "{\n  \"ok\": true,\n  \"results\": []\n}\n");
}

// A registry's answer nested half a million deep: info and install end with an error line and
// status 1, not a crash.
TEST(SkillCLI, DeepRegistryAnswerIsAnError) {
  TempHome home;
  FakePeer reg;
  reg.reply("/v1/skills/j1", 200, "{\"ok\":true,\"data\":" + std::string(500000, '[') + std::string(500000, ']') + "}");
  for (const std::string word : {"info", "install"}) {
    auto r = runBinary(home.home(), {"skill", word, "j1"}, {{"ZANU_SKILLS_REGISTRY", reg.url()}});
    EXPECT_EQ(r.status, 1) << word << " " << r.err;
    EXPECT_EQ(r.err.rfind("skill: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("parse response: nesting deeper than 64"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fileExists(home.home() + "/zanu-ai/skills/installed.json"));
}

TEST(SkillCLI, DevInstallRefusesItsOwnTarget) {
  TempHome home;
  std::string target = home.home() + "/zanu-ai/skills/tool";
  putSkillFile(target + "/manifest.json", R"({"name":"tool","version":"1.0.0","entry":"bin/t"})");
  putSkillFile(target + "/bin/t", "#!/bin/sh\n", 0755);
  auto r = runBinary(home.home(), {"skill", "dev", target});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(fileExists(target + "/bin/t"));
  std::string src = home.root() + "/work/tool";
  putSkillFile(src + "/manifest.json", R"({"name":"tool","version":"2.0.0","entry":"bin/t"})");
  putSkillFile(src + "/bin/t", "#!/bin/sh\n", 0755);
  putSkillFile(src + "/node_modules/x", "x");
  auto ok = runBinary(home.home(), {"skill", "dev", src});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("\u2713 dev installed tool@2.0.0 \u2192 " + target + "\n  source: " + src + "\n"),
            std::string::npos)
      << ok.out;
  EXPECT_FALSE(fileExists(target + "/node_modules"));
  auto evil = home.root() + "/work/evil";
  putSkillFile(evil + "/manifest.json", R"({"name":"..","version":"1.0.0","entry":"bin/t"})");
  auto refused = runBinary(home.home(), {"skill", "dev", evil});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "skill: unsafe manifest: name ..\n");
  EXPECT_TRUE(fileExists(home.home() + "/zanu-ai/skills/tool/bin/t"));
}

}  // namespace
}  // namespace zanu::test
