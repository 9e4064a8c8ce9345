// The agent program installer: its routes, detection and cache, and installation runs with
// real npm against a local registry serving a package built here.
#include "launch/cli_install.h"
#include "launch/launch_routes.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/container_runtime.h"
#include "core/db.h"
#include "core/tokens.h"
#include "fake_bin.h"
#include "launch/agent_tools.h"
#include "net/frame.h"
#include "net/router.h"
#include "support/eventually.h"
#include "support/http_test_client.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace zanu {
namespace {

using test::writeIn;

// The events of an installer reply: ": stream-open" for the comment, else each event's JSON.
std::vector<std::string> eventsOf(const std::string& body) {
  std::vector<std::string> out;
  for (const auto& block : splitString(body, "\n\n")) {
    if (block.empty()) continue;
    out.push_back(block.starts_with("data: ") ? block.substr(6) : block);
  }
  return out;
}

bool processGone(int pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    savedPath_ = getEnv("PATH").value_or("");
    home_.initDatabase();
    ::unsetenv("ZANU_API_TOKEN");
    token_ = getFirstToken();
    registerLaunchRoutes(router_);
    server_ = std::make_unique<test::TestServer>(router_.asHandler());
    setEnv("ZANU_NPM_MIRROR", "http://127.0.0.1:1");
    for (const char* v : {"npm_config_update_notifier", "npm_config_fund", "npm_config_audit"}) setEnv(v, "false");
    setCliVersionTimeout(std::chrono::minutes(1));  // a busy machine must not turn a version into ""
  }
  void TearDown() override {
    setEnv("PATH", savedPath_);
    setContainerRuntimeOverride(std::nullopt);
    unsetEnv("ZANU_NPM_REGISTRY");
    unsetEnv("ZANU_NPM_MIRROR");
  }

  // One request on its own connection; an installer may be silent for a while on a busy machine.
  test::TestResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    test::TestRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    req.headers.push_back({"Authorization", "Bearer " + token_});
    req.headers.push_back({"Connection", "close"});
    test::TestConnection c(server_->port(), std::chrono::minutes(3));
    return c.request(req);
  }
  // Starts an install on its own connection; the reply is read by the caller.
  std::unique_ptr<test::TestConnection> startInstall(const std::string& body) {
    auto c = std::make_unique<test::TestConnection>(server_->port(), std::chrono::minutes(3));
    std::string req = "POST /api/agents/install HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    EXPECT_TRUE(c->sendRaw(req));
    return c;
  }
  void addPane(const std::string& pane, const std::string& type) {
    ASSERT_TRUE(db()->exec("INSERT INTO agent_config (pane_id, termd_port, agent_type) VALUES (?, 1, ?)", {pane, type})
                    .has_value());
  }

  test::TempHome home_;
  std::string savedPath_;
  std::string token_;
  Router router_;
  std::unique_ptr<test::TestServer> server_;
};

TEST_F(Installer, StatusDetectsAndTrustsAPositiveCache) {
  test::FakeBin bin(home_.root() + "/bin");
  const std::string claude = home_.home() + "/.npm-global/bin/claude";
  bin.addAt(claude, "claude", "echo '2.0.1 (Claude Code)'; echo 'second line'");
  addPane("w-1002:main.0", "claude");

  const std::string want =
      R"J({"success":true,"installable":true,"installed":true,"cli":"claude","label":"Claude Code","version":"2.0.1 (Claude Code)"})J"
      "\n";
  for (const char* q : {"agent_type=claude%20code", "agent_id=w-1002", "agent_id=w-1002:main.0&agent_type="}) {
    auto r = call("GET", std::string("/api/agents/install-status?") + q);
    EXPECT_EQ(r.status, 200) << q;
    EXPECT_EQ(r.body, want) << q;
  }
  auto cache = parseJSON(readFile(cliInstallCachePath()).value_or(""));
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ((*cache)["claude"]["path"], claude);
  EXPECT_EQ((*cache)["claude"]["installed"], true);

  // Removed since: the cached positive answer stands.
  ::unlink(claude.c_str());
  EXPECT_EQ(call("GET", "/api/agents/install-status?agent_type=claude").body, want);

  for (const char* q : {"agent_type=hermes", "agent_type=zanu", "agent_type=", "agent_id=w-404"}) {
    auto r = call("POST", std::string("/api/agents/install-status?") + q);
    EXPECT_EQ(r.body, "{\"success\":true,\"installable\":false,\"installed\":false}\n") << q;
  }
  // A negative answer is never trusted: the program is looked up again.
  EXPECT_EQ(call("GET", "/api/agents/install-status?agent_type=codex").body,
            R"({"success":true,"installable":true,"installed":false,"cli":"codex","label":"Codex","version":""})" "\n");
  bin.addAt(home_.home() + "/.local/bin/codex", "codex", "echo codex-cli 0.1");
  EXPECT_EQ(call("GET", "/api/agents/install-status?agent_type=codex").body,
            R"({"success":true,"installable":true,"installed":true,"cli":"codex","label":"Codex","version":"codex-cli 0.1"})" "\n");
}

TEST_F(Installer, Refusals) {
  auto get = call("GET", "/api/agents/install");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "{\"detail\":\"POST required\"}\n");
  for (const char* body : {R"({"agent_type":"hermes"})", "not json", R"({"agent_id":"w-404"})"}) {
    auto r = call("POST", "/api/agents/install", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "{\"detail\":\"agent_type is not an installable coding CLI\"}\n") << body;
  }
}

TEST(CliVersion, FirstLineCut) {
  test::TempHome home;
  setCliVersionTimeout(std::chrono::minutes(1));
  test::FakeBin bin(home.root() + "/bin");
  const std::string long100(100, 'v');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"echo '  tool 1.2.3  '; echo more", "tool 1.2.3  "},
      {"printf 'win 1.0\\r\\nnext'", "win 1.0"},
      {"echo " + long100, long100.substr(0, 80)},
      {"echo on-stderr >&2", "on-stderr"},
      {"echo broken; exit 2", ""},
  };
  int i = 0;
  for (const auto& [body, want] : cases) {
    std::string name = "tool" + std::to_string(i++);
    bin.add(name, body);
    EXPECT_EQ(cliVersion(bin.path(name)), want) << body;
  }
  EXPECT_EQ(cliVersion(home.root() + "/missing"), "");
}

TEST(NpmRegistry, Choice) {
  test::TestServer up([](ResponseWriter& w, Request&) { J(w, Json::object()); });
  test::TestServer down([](ResponseWriter& w, Request&) { httpErr(w, 503, "down"); });
  setEnv("ZANU_NPM_MIRROR", "http://mirror.invalid/");
  struct Case {
    std::string official, choice, wantURL, wantLabel;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1", " CN ", "http://mirror.invalid", "mirror"},
      {"http://127.0.0.1:1", "npmmirror", "http://mirror.invalid", "mirror"},
      {"http://127.0.0.1:1", "Official", "http://127.0.0.1:1", "official"},
      {up.url(), "", up.url(), "official"},
      {up.url(), "anything", up.url(), "official"},
      {down.url(), "", "http://mirror.invalid", "mirror"},
      {"http://127.0.0.1:1", "", "http://mirror.invalid", "mirror"},
  };
  for (const auto& c : cases) {
    setEnv("ZANU_NPM_REGISTRY", c.official);
    EXPECT_EQ(resolveNpmRegistry(c.choice), std::make_pair(c.wantURL, c.wantLabel)) << c.official << " " << c.choice;
  }
  unsetEnv("ZANU_NPM_REGISTRY");
  unsetEnv("ZANU_NPM_MIRROR");
}

// A claude pane's program installed by real npm from a local registry.
TEST_F(Installer, RealNpmFromLocalRegistry) {
  if (lookPath("npm").empty() && lookPath("/usr/bin/npm").empty()) GTEST_SKIP() << "npm is not installed";
  const std::string pkg = home_.root() + "/pkg/package";
  ASSERT_TRUE(writeIn(pkg + "/package.json",
                              R"({"name":"@anthropic-ai/claude-code","version":"1.2.3","bin":{"claude":"cli.js"}})"));
  ASSERT_TRUE(writeFileAtomic(pkg + "/cli.js", "#!/bin/sh\necho '1.2.3 (Claude Code)'\n", 0755)
                  .has_value());
  const std::string tgz = home_.root() + "/claude-code-1.2.3.tgz";
  auto tar = runProcess({"tar", "czf", tgz, "-C", home_.root() + "/pkg", "package"});
  ASSERT_TRUE(tar.ok()) << tar.error << tar.err;
  const std::string tarball = readFile(tgz).value_or("");
  ASSERT_FALSE(tarball.empty());

  std::string base;
  test::TestServer registry([&](ResponseWriter& w, Request& r) {
    if (r.path == "/") {
      J(w, Json::object());
    } else if (r.path == "/@anthropic-ai/claude-code") {
      Json v = {{"name", "@anthropic-ai/claude-code"},
                {"version", "1.2.3"},
                {"bin", {{"claude", "cli.js"}}},
                {"dist", {{"tarball", base + "/claude-code-1.2.3.tgz"}, {"shasum", hexEncode(sha1(tarball))}}}};
      J(w, Json{{"name", "@anthropic-ai/claude-code"}, {"dist-tags", {{"latest", "1.2.3"}}}, {"versions", {{"1.2.3", v}}}});
    } else if (r.path == "/claude-code-1.2.3.tgz") {
      w.header().set("Content-Type", "application/octet-stream");
      w.write(tarball);
    } else {
      httpErr(w, 404, "not found");
    }
  });
  base = registry.url();
  setEnv("ZANU_NPM_REGISTRY", base);
  setEnv("PATH", "/bin");
  extendPATH();  // npm from the usual folders
  addPane("w-1001:main.0", "claude");

  auto r = call("POST", "/api/agents/install", R"({"agent_id":"w-1001"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(r.headers.get("X-Accel-Buffering"), "no");
  auto events = eventsOf(r.body);
  ASSERT_GE(events.size(), 9u) << r.body;
  std::vector<std::string> head(events.begin(), events.begin() + 4);
  EXPECT_EQ(head, (std::vector<std::string>{
                      ": stream-open",
                      R"({"type":"phase","phase":"detect","text":"检测网络与镜像源…","percent":5})",
                      R"J({"type":"log","line":"使用镜像源:official ()J" + base + R"J()"})J",
                      R"({"type":"phase","phase":"install","text":"正在安装 Claude Code…","percent":35})",
                  }));
  std::vector<std::string> tail(events.end() - 4, events.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      R"({"type":"phase","phase":"verify","text":"校验安装结果…","percent":85})",
                      R"({"type":"phase","phase":"done","text":"安装完成","percent":100})",
                      R"J({"type":"done","installed":true,"version":"1.2.3 (Claude Code)","cli":"claude","registry_used":"official"})J",
                      R"({"type":"end"})",
                  }));
  bool npmSpoke = false;
  for (size_t i = 4; i + 4 < events.size(); ++i) {
    auto e = parseJSON(events[i]);
    ASSERT_TRUE(e.has_value()) << events[i];
    EXPECT_EQ((*e)["type"], "log") << events[i];
    npmSpoke = npmSpoke || getString(*e, "line").starts_with("npm ");
  }
  EXPECT_TRUE(npmSpoke) << r.body;

  auto cache = parseJSON(readFile(cliInstallCachePath()).value_or(""));
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ((*cache)["claude"]["installed"], true);
  EXPECT_EQ((*cache)["claude"]["version"], "1.2.3 (Claude Code)");
  EXPECT_EQ((*cache)["claude"]["path"], home_.home() + "/.npm-global/bin/claude");
}

// A slow npm: a second run of the same program is refused while the first runs, and the first
// one's whole process group dies when its client leaves. The real provider key never reaches it.
TEST_F(Installer, OneRunPerProgramAndLeavingClientKillsTheGroup) {
  test::FakeBin bin(home_.root() + "/bin");
  const std::string pids = home_.root() + "/pids";
  bin.add("npm", "env > " + home_.root() + "/npm-env\n"
                 "sleep 300 & echo $! >> " + pids + "\necho $$ >> " + pids + "\necho 'npm started'\nwait");
  setEnv("OPENAI_API_KEY", "sk-real-provider-key");

  auto first = startInstall(R"({"agent_type":"codex","registry":"official"})");
  std::string seen = first->readUntil("npm started");
  ASSERT_TRUE(seen.contains("npm started")) << seen;

  auto second = call("POST", "/api/agents/install", R"({"agent_type":"codex","registry":"official"})");
  EXPECT_EQ(second.status, 200);
  auto events = eventsOf(second.body);
  ASSERT_EQ(events.size(), 4u) << second.body;
  EXPECT_EQ(events[0], ": stream-open");
  EXPECT_TRUE(events[1].starts_with(R"({"type":"log","line":"已有 Codex 的安装正在进行)")) << events[1];
  EXPECT_EQ(events[2], R"({"type":"error","error":"安装命令失败","registry_used":""})");
  EXPECT_EQ(events[3], R"({"type":"end"})");

  auto pidList = splitFields(readFile(pids).value_or(""));
  ASSERT_EQ(pidList.size(), 2u);
  first->close();
  for (const auto& p : pidList) {
    EXPECT_TRUE(test::eventually([&] { return processGone(std::stoi(p)); }, std::chrono::minutes(1)))
        << "pid " << p << " survived";
  }
  std::string env = readFile(home_.root() + "/npm-env").value_or("");
  EXPECT_FALSE(env.contains("sk-real-provider-key"));
  EXPECT_TRUE(env.contains("PATH=" + bin.dir() + ":")) << "the server's PATH comes first";
  unsetEnv("OPENAI_API_KEY");

  // The slot is free again: a failing run reports the command's failure. The first run lets its
  // slot go when its handler ends, a moment after its processes died: a run refused before then
  // is asked again.
  bin.add("npm", "echo 'npm error 404' >&2; exit 1");
  ASSERT_TRUE(test::eventually([&] {
    events = eventsOf(call("POST", "/api/agents/install", R"({"agent_type":"codex","registry":"npm"})").body);
    return std::none_of(events.begin(), events.end(), [](const std::string& e) { return e.contains("正在进行"); });
  }, std::chrono::minutes(1)));
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 3], R"({"type":"log","line":"npm error 404"})");
  EXPECT_EQ(events[events.size() - 2], R"({"type":"error","error":"安装命令失败","registry_used":"official"})");
  EXPECT_FALSE(readFile(cliInstallCachePath()).has_value()) << "a failed run leaves the cache alone";
}

TEST_F(Installer, ScriptRows) {
  test::FakeBin bin(home_.root() + "/bin");
  // kiro-cli: the function comes from the managed pane shell script.
  ASSERT_TRUE(writeIn(home_.home() + "/.zanu_tmux.conf",
                              "__zanu_install_kiro_cli_with_progress() { echo installing kiro; mkdir -p \"$HOME/.local/bin\";"
                              " printf '#!/bin/sh\\necho kiro 1.0\\n' > \"$HOME/.local/bin/kiro-cli\";"
                              " chmod +x \"$HOME/.local/bin/kiro-cli\"; }\n"));
  auto kiro = eventsOf(call("POST", "/api/agents/install", R"({"agent_type":"kiro"})").body);
  ASSERT_GE(kiro.size(), 8u);
  EXPECT_EQ(kiro[2], R"({"type":"log","line":"使用官方安装脚本"})");
  EXPECT_EQ(kiro[4], R"({"type":"log","line":"installing kiro"})");
  EXPECT_EQ(kiro[kiro.size() - 2], R"({"type":"done","installed":true,"version":"kiro 1.0","cli":"kiro-cli","registry_used":"official"})");

  // cursor: the script is fetched into a file and refused when empty.
  setContainerRuntimeOverride(false);
  bin.add("curl", "out=''; while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; shift; done; : > \"$out\"");
  auto cursor = eventsOf(call("POST", "/api/agents/install", R"({"agent_type":"cursor agent"})").body);
  ASSERT_GE(cursor.size(), 4u);
  EXPECT_EQ(cursor[cursor.size() - 3], R"({"type":"log","line":"install script is empty"})");
  EXPECT_EQ(cursor[cursor.size() - 2], R"({"type":"error","error":"安装命令失败","registry_used":"official"})");
  bool fetched = false;
  for (const auto& c : bin.calls()) fetched = fetched || (c.starts_with("curl --proto =https --tlsv1.2 -fsSL https://cursor.com/install -o "));
  EXPECT_TRUE(fetched) << joinStrings(bin.calls(), "\n");
}

// Lines split per pipe with a final carriage return dropped; a line over 1 MiB is cut there and
// reading goes on; a bash that cannot start is one status line.
TEST(StreamShellInstall, LinesAndStartFailure) {
  test::TempHome home;
  std::vector<std::string> lines;
  auto sink = [&](const std::string& l) { lines.push_back(l); };
  auto never = [] { return false; };
  EXPECT_TRUE(streamShellInstall(sink, "printf 'a\\r\\nb'; head -c 1500000 /dev/zero | tr '\\0' x; echo; echo after >&2",
                                 never));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1].size(), size_t{1} << 20);
  EXPECT_TRUE(lines[1].starts_with("bxxx"));
  EXPECT_EQ(lines[2], "after");

  lines.clear();
  EXPECT_FALSE(streamShellInstall(sink, "exit 7", never));
  EXPECT_TRUE(lines.empty());

  const std::string saved = getEnv("PATH").value_or("");
  setEnv("PATH", home.root());
  EXPECT_FALSE(streamShellInstall(sink, "true", never));
  setEnv("PATH", saved);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("启动失败: exec: \"bash\"")) << lines[0];
}

}  // namespace
}  // namespace zanu
