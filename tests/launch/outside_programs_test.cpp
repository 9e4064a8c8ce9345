// The outside programs prepared at start-up: mihomo through its wrapper, the interception
// root in the trust store, CJK fonts and the built-in skills; every outside program is a fake.
#include "launch/cjk_fonts.h"
#include "launch/mitm_trust.h"
#include "launch/outside_programs.h"

#include <cstdlib>
#include <unistd.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/env.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/container_runtime.h"
#include "fake_bin.h"
#include "net/frame.h"
#include "skills/registry_server.h"
#include "skills/skill_pack.h"
#include "skills/skill_sources.h"
#include "skills/skill_state.h"
#include "support/eventually.h"
#include "support/fake_peer.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace zanu {
namespace {

using test::writeIn;

// A registry of this system on a free port, named by ZANU_SKILLS_REGISTRY while it lives.
class LocalSkillRegistry {
 public:
  explicit LocalSkillRegistry(std::string dataDir)
      : data_(std::move(dataDir)),
        server_(skillcmd::regHandler(skillcmd::newRegServer(skillcmd::RegStore(data_), "", "", ""))) {
    setEnv("ZANU_SKILLS_REGISTRY", server_.url());
  }
  ~LocalSkillRegistry() { unsetEnv("ZANU_SKILLS_REGISTRY"); }
  // Publishes a skill whose entry bin/<name> is a shell script.
  void publish(const std::string& name, const std::string& scratch) {
    std::string dir = scratch + "/" + name;
    ASSERT_TRUE(writeIn(dir + "/manifest.json", "{\"name\":\"" + name + "\",\"version\":\"1.0.0\",\"title\":\"" + name +
                                                     "\",\"entry\":\"bin/" + name + "\"}"));
    ASSERT_TRUE(writeIn(dir + "/bin/" + name, "#!/bin/sh\necho " + name + "\n"));
    auto published = skillcmd::PublishToDir(data_, dir);
    ASSERT_TRUE(published) << published.error().message;
  }

 private:
  std::string data_;
  test::TestServer server_;
};

int countContaining(const std::vector<std::string>& lines, std::string_view needle) {
  int n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// A home with the mihomo wrapper installed. "start" notes whether the pid file was still
// there and when it ran, then writes the pid file as a real start would.
class MihomoStart : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_.add("node", "exec \"$@\"");  // the wrapper is run through node when one is found
    const std::string pid = home_.home() + "/.local/state/zanu-skills/mihomo/pid";
    bin_.addAt(wrapper(), "zanu-mihomo",
               "case \"$1\" in\n"
               "start)\n"
               "  if [ -e " + pid + " ]; then echo pid-present >> " + bin_.dir() + "/calls.log;"
               "  else echo pid-absent >> " + bin_.dir() + "/calls.log; fi\n"
               "  date +%s%N >> " + bin_.dir() + "/starts\n"
               "  mkdir -p " + pathDir(pid) + " && echo 1 > " + pid + " ;;\n"
               "install) echo 'fetching mihomo' ;;\n"
               "esac\nexit 0");
    ASSERT_TRUE(mkdirAll(pathDir(pid), 0755).has_value());
    ASSERT_TRUE(writeIn(pid, "1"));
    setMihomoStartWaits({std::chrono::milliseconds(50), std::chrono::milliseconds(300)});
  }
  void TearDown() override {
    setMihomoStartWaits({});
    unsetEnv("ZANU_MIHOMO_CONTROLLER");
  }
  std::string wrapper() const { return home_.home() + "/.local/bin/zanu-mihomo"; }
  std::vector<std::string> wrapperCalls() const {
    std::vector<std::string> out;
    for (const auto& c : bin_.calls()) {
      if (c.starts_with("zanu-mihomo ") || c.starts_with("pid-")) out.push_back(c);
    }
    return out;
  }

  test::TempHome home_;
  test::FakeBin bin_{home_.root() + "/bin"};
  test::LogCapture log_;
};

TEST_F(MihomoStart, ControllerAnsweringStartsNothing) {
  test::TestServer controller([](ResponseWriter& w, Request& r) {
    if (r.path == "/version") J(w, Json{{"version", "v1.19"}});
    else httpErr(w, 404, "not found");
  });
  setEnv("ZANU_MIHOMO_CONTROLLER", controller.url("/"));
  setMihomoStartWaits({std::chrono::seconds(30), std::chrono::milliseconds(300)});  // answers at the first try
  // A current runtime version with an executable binary: nothing to install either.
  ASSERT_TRUE(writeIn(home_.stateRoot() + "/runtime/versions.json", R"({"mihomo":{"current":"1.19.0"}})"));
  ASSERT_TRUE(writeIn(home_.stateRoot() + "/runtime/mihomo/1.19.0/mihomo.exe", "", 0755));

  startZanuMihomoIfNeeded();
  EXPECT_TRUE(wrapperCalls().empty()) << joinStrings(wrapperCalls(), "\n");
  EXPECT_EQ(countContaining(log_.lines(), "[startup]"), 0) << log_.text();
}

// A controller that never answers: three starts, each after the pid file's removal and at least
// the after-start wait apart, then the failure line; gen-config only without mihomo.yaml.
TEST_F(MihomoStart, SilentControllerThreeStarts) {
  for (bool haveConfig : {false, true}) {
    SCOPED_TRACE(haveConfig ? "mihomo.yaml present" : "no mihomo.yaml");
    ::unlink((bin_.dir() + "/calls.log").c_str());
    ::unlink((bin_.dir() + "/starts").c_str());
    log_.clear();
    const std::string yaml = home_.stateRoot() + "/db/mihomo.yaml";
    if (haveConfig) ASSERT_TRUE(writeIn(yaml, "mixed-port: 9001\n"));
    else ::unlink(yaml.c_str());
    setEnv("ZANU_MIHOMO_CONTROLLER", "http://127.0.0.1:1/");

    startZanuMihomoIfNeeded();

    std::vector<std::string> want = {"zanu-mihomo install"};
    if (!haveConfig) want.push_back("zanu-mihomo gen-config");
    for (int i = 0; i < 3; ++i) {
      want.push_back("zanu-mihomo start");
      want.push_back("pid-absent");
    }
    EXPECT_EQ(wrapperCalls(), want);
    auto starts = splitFields(readFile(bin_.dir() + "/starts").value_or(""));
    ASSERT_EQ(starts.size(), 3u);
    for (size_t i = 1; i < starts.size(); ++i) {
      EXPECT_GE(std::stoll(starts[i]) - std::stoll(starts[i - 1]), 300'000'000LL) << i;
    }
    auto lines = log_.lines();
    for (int a = 1; a <= 3; ++a) {
      EXPECT_EQ(countContaining(lines, "zanu-mihomo not up after start attempt " + std::to_string(a) + "/3; retrying"), 1);
    }
    EXPECT_EQ(countContaining(lines, "[startup] zanu-mihomo failed to come up after 3 attempts"), 1);
    EXPECT_EQ(countContaining(lines, "[startup] running zanu-mihomo install (npm)"), 1);
    std::string installLog = readFile(home_.home() + "/logs/zanu-skills-install.log").value_or("");
    EXPECT_TRUE(installLog.contains("] running zanu-mihomo install (npm)\nfetching mihomo\n")) << installLog;
  }
}

TEST_F(MihomoStart, MissingWrapperTheRegistryLacksIsReported) {
  LocalSkillRegistry registry(home_.root() + "/registry");
  ::unlink(wrapper().c_str());
  startZanuMihomoIfNeeded();
  EXPECT_TRUE(wrapperCalls().empty());
  EXPECT_TRUE(log_.contains("[startup] zanu-mihomo wrapper missing \u2014 installing skill synchronously"));
  EXPECT_TRUE(log_.contains("[startup] zanu-mihomo install failed: skill \"zanu-mihomo\" not found in any registry: "
                            "registry error: NOT_FOUND \u2014 skill not found: zanu-mihomo \u2014 proxy-using workers "
                            "may fail."));
}

TEST_F(MihomoStart, MissingWrapperIsInstalledAndLinked) {
  LocalSkillRegistry registry(home_.root() + "/registry");
  registry.publish("zanu-mihomo", home_.root() + "/src");
  ::unlink(wrapper().c_str());
  startZanuMihomoIfNeeded();
  EXPECT_FALSE(log_.contains("wrapper still missing")) << log_.text();
  char target[4096] = {};
  ASSERT_GT(::readlink(wrapper().c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), home_.home() + "/zanu-ai/skills/private/zanu-mihomo/bin/zanu-mihomo");
}

TEST(MihomoBinary, Resolvable) {
  test::TempHome home;
  test::FakeBin bin(home.root() + "/bin");
  const std::string h = home.home();
  const std::string direct = h + "/.local/bin/mihomo.exe";
  const std::string versions = h + "/zanu-ai/runtime/versions.json";
  const std::string current = h + "/zanu-ai/runtime/mihomo/1.2/mihomo.exe";
  EXPECT_FALSE(mihomoBinaryResolvable(h, direct));
  ASSERT_TRUE(writeIn(versions, R"({"mihomo":{"current":"1.2"}})"));
  ASSERT_TRUE(writeIn(current, "", 0644));
  EXPECT_FALSE(mihomoBinaryResolvable(h, direct)) << "no execute bit";
  ASSERT_EQ(::chmod(current.c_str(), 0700), 0);
  EXPECT_TRUE(mihomoBinaryResolvable(h, direct));
  ASSERT_TRUE(writeIn(versions, R"({"mihomo":{"current":""}})"));
  EXPECT_FALSE(mihomoBinaryResolvable(h, direct));
  ASSERT_TRUE(writeIn(direct, "", 0755));
  EXPECT_TRUE(mihomoBinaryResolvable(h, direct));
  ::unlink(direct.c_str());
  bin.add("mihomo");
  EXPECT_TRUE(mihomoBinaryResolvable(h, direct));
}

// The root certificate reaches the trust store only with the owner's consent.
TEST(MITMTrust, OnlyWithConsent) {
  test::TempHome home;
  test::FakeBin bin(home.root() + "/bin");
  bin.add("update-ca-certificates");
  const std::string caDir = home.root() + "/ca-certificates";
  setEnv("ZANU_LOCAL_CA_DIR", caDir);
  const std::string pem = "-----BEGIN CERTIFICATE-----\n" + base64Encode("not really a certificate") +
                          "\n-----END CERTIFICATE-----\n";
  ASSERT_TRUE(writeIn(home.stateRoot() + "/db/mitm-ca.crt", pem));
  const std::string consent = home.stateRoot() + "/mitm/ca-trust-consent.json";
  test::LogCapture log;

  for (const char* record : {"", "{not json", R"({"consent": false})"}) {
    SCOPED_TRACE(record);
    if (*record) {
      ASSERT_TRUE(writeIn(consent, record));
    }
    ensureMITMCAInSystemTrust();
    EXPECT_FALSE(fileExists(caDir));
    EXPECT_TRUE(bin.calls().empty());
  }
  EXPECT_FALSE(log.contains("[mitm]"));

  ASSERT_TRUE(writeIn(consent, "{\n  \"consent\": true,\n  \"source\": \"cli\"\n}\n"));
  ensureMITMCAInSystemTrust();
  if (::geteuid() == 0) {
    EXPECT_EQ(bin.calls(), std::vector<std::string>{"update-ca-certificates "});
    EXPECT_TRUE(log.contains("[mitm] installed MITM CA into " + caDir + " (thumbprint "));
    ensureMITMCAInSystemTrust();  // already there: the store is left alone
    EXPECT_EQ(bin.calls().size(), 1u);
    uninstallMITMCAOSTrust();
    EXPECT_EQ(bin.calls().size(), 2u);
  } else {
    EXPECT_TRUE(log.contains("[mitm] system-trust refresh skipped: need_elevation: "));
    EXPECT_TRUE(bin.calls().empty());
  }
  unsetEnv("ZANU_LOCAL_CA_DIR");
}

TEST(CJKFonts, Detection) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"你好", true},          {"\u1100", true},       {"\u11FF", true},     {"\u1200", false},
      {"カタカナ", true},      {"한국어", true},       {"\u3400", true},     {"abc", false},
      {"\U0001F600", false},   {"", false},            {"\xff\xfe", false},  {"a\xff\xe4\xbd\xa0", true},
      {"Ünïcödé", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(containsCJK(text), want) << text;
}

class CJKInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    setContainerRuntimeOverride(false);
    bin_.add("sudo", "[ \"$1\" = -n ] && shift; exec \"$@\"");
    bin_.add("apt-get");
    bin_.add("fc-cache");
  }
  void TearDown() override { setContainerRuntimeOverride(std::nullopt); }
  int aptRuns() const {
    int n = 0;
    for (const auto& c : bin_.calls()) n += c.starts_with("apt-get ") ? 1 : 0;
    return n;
  }
  test::TempHome home_;
  test::FakeBin bin_{home_.root() + "/bin"};
  test::LogCapture log_;
};

TEST_F(CJKInstall, OncePerProcessThroughSudo) {
  bin_.add("fc-list", "echo '/usr/share/fonts/dejavu/DejaVuSans.ttf: DejaVu Sans:style=Book'");
  MaybeEnsureCJKFontsForBytes("abc");
  MaybeEnsureCJKFontsForBytes("");
  MaybeEnsureCJKFontsForBytes("{\"title\":\"你好\"}");
  ASSERT_TRUE(test::eventually([&] { return log_.contains("[ai-gateway] CJK fonts installed"); }, std::chrono::minutes(1)));
  MaybeEnsureCJKFontsForBytes("你好");
  EXPECT_EQ(aptRuns(), 1);
  EXPECT_EQ(countContaining(bin_.calls(),
                            "sudo -n apt-get install -y --no-install-recommends fonts-wqy-microhei fontconfig"),
            1);
  EXPECT_EQ(countContaining(bin_.calls(), "fc-cache -f"), 1);
}

TEST_F(CJKInstall, PresentFontOrContainerInstallsNothing) {
  bin_.add("fc-list", "echo '/usr/share/fonts/wqy/wqy-microhei.ttc: WenQuanYi Micro Hei'");
  ensureCJKFonts();
  setContainerRuntimeOverride(true);
  bin_.add("fc-list");
  ensureCJKFonts();
  EXPECT_EQ(aptRuns(), 0);
  EXPECT_FALSE(log_.contains("[ai-gateway]"));
}

TEST(PreinstalledSkills, EachTriedInOrderAndMissingOnesReported) {
  test::TempHome home;
  LocalSkillRegistry registry(home.root() + "/registry");
  registry.publish("varnel", home.root() + "/src");
  registry.publish("zanu-git", home.root() + "/src");
  ASSERT_TRUE(writeIn(skillcmd::agentsJSONPath(),
                      R"({"schema_version":1,"agents":[{"id":"claude","skills_dir":"~/.claude/skills"}]})"));
  test::LogCapture log;
  ensurePreinstalledSkills();
  std::vector<std::string> want;
  for (const auto& name : preinstalledSkillNames()) {
    want.push_back("[startup] pre-installing skill: " + name);
    if (name == "varnel" || name == "zanu-git") {
      want.push_back("[startup] skill " + name + " installed");
    } else {
      want.push_back("[startup] skill " + name + " install failed: skill \"" + name +
                     "\" not found in any registry: registry error: NOT_FOUND \u2014 skill not found: " + name);
    }
  }

  std::vector<std::string> got;
  for (const auto& l : log.lines()) {
    if (size_t at = l.find("[startup]"); at != std::string::npos) got.push_back(trimSpace(l.substr(at)));
  }
  EXPECT_EQ(got, want);
  auto installed = skillcmd::InstalledSkills();
  ASSERT_TRUE(installed);
  ASSERT_EQ(installed->skills.size(), 2u);
  EXPECT_EQ(installed->skills[0].name, "varnel");
  EXPECT_TRUE(fileExists(home.home() + "/.local/bin/zanu-git"));
  EXPECT_TRUE(isDirectory(home.home() + "/.claude/skills/varnel"));

  // A second start finds both installed and asks only for the others.
  test::LogCapture again;
  ensurePreinstalledSkills();
  int tried = 0;
  for (const auto& l : again.lines()) tried += l.find("pre-installing skill:") != std::string::npos ? 1 : 0;
  EXPECT_EQ(tried, 10);
  ASSERT_EQ(preinstalledSkillNames().size(), 12u);
  EXPECT_EQ(preinstalledSkillNames()[0], "zanu-mihomo");
}

}  // namespace
}  // namespace zanu

namespace zanu {
namespace {

// A registry whose every answer is nested half a million deep: each pre-installed skill's
// install fails with a line of its own, and start-up goes on to the repairs.
TEST(PreinstalledSkills, DeepRegistryAnswersFailEachInstallSoftly) {
  test::TempHome home;
  test::FakePeer reg;
  reg.answer(200, "{\"ok\":true,\"data\":" + std::string(500000, '[') + std::string(500000, ']') + "}");
  setEnv("ZANU_SKILLS_REGISTRY", reg.url());
  test::LogCapture log;
  ensurePreinstalledSkills();
  unsetEnv("ZANU_SKILLS_REGISTRY");
  int failed = 0;
  for (const auto& l : log.lines()) {
    if (l.find("install failed:") != std::string::npos) {
      ++failed;
      EXPECT_NE(l.find("nesting deeper than 64"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(failed, static_cast<int>(preinstalledSkillNames().size()));
  EXPECT_TRUE(skillcmd::InstalledSkills()->skills.empty());
}

}  // namespace
}  // namespace zanu

namespace zanu {
namespace {

// A registry of this system on a free port that no environment variable names.
class QuietRegistry {
 public:
  explicit QuietRegistry(std::string dataDir)
      : data_(std::move(dataDir)),
        server_(skillcmd::regHandler(skillcmd::newRegServer(skillcmd::RegStore(data_), "", "", ""))) {}
  std::string url() const { return server_.url(); }
  // Publishes a skill whose entry bin/<name> is a shell script, with the aliases given.
  void publish(const std::string& name, const std::string& aliasesJSON, const std::string& scratch) {
    std::string dir = scratch + "/" + name;
    ASSERT_TRUE(writeIn(dir + "/manifest.json", "{\"name\":\"" + name + "\",\"version\":\"1.0.0\",\"title\":\"" + name +
                                                     "\",\"entry\":\"bin/" + name + "\",\"bin_aliases\":" + aliasesJSON + "}"));
    ASSERT_TRUE(writeIn(dir + "/bin/" + name, "#!/bin/sh\necho " + name + "\n"));
    auto published = skillcmd::PublishToDir(data_, dir);
    ASSERT_TRUE(published) << published.error().message;
  }

 private:
  std::string data_;
  test::TestServer server_;
};

// A registry source added later that offers a pre-installed skill's name is never asked at
// start-up: the pre-installed skills come from the registry the system ships with alone.
TEST(PreinstalledSkills, OnlyTheShippedRegistryServesThem) {
  test::TempHome home;
  QuietRegistry shipped(home.root() + "/shipped");
  QuietRegistry added(home.root() + "/added");
  setEnv("ZANU_SKILLS_PUBLIC_REGISTRY", shipped.url());
  added.publish("zanu-git", R"(["zanu-g"])", home.root() + "/src-added");
  ASSERT_TRUE(skillcmd::AddSource("team", added.url(), ""));
  test::LogCapture log;
  ensurePreinstalledSkills();
  EXPECT_TRUE(skillcmd::InstalledSkills()->skills.empty()) << log.text();
  EXPECT_FALSE(fileExists(home.home() + "/.local/bin/zanu-git"));
  EXPECT_FALSE(fileExists(home.home() + "/.local/bin/zanu-g"));
  EXPECT_TRUE(log.contains("[startup] skill zanu-git install failed: skill \"zanu-git\" not found in any registry"));

  shipped.publish("zanu-git", "[]", home.root() + "/src-shipped");
  ensurePreinstalledSkills();
  auto installed = skillcmd::InstalledSkills();
  ASSERT_TRUE(installed);
  ASSERT_EQ(installed->skills.size(), 1u);
  EXPECT_EQ(installed->skills[0].name, "zanu-git");
  EXPECT_EQ(installed->skills[0].source.registry_url, shipped.url());
  EXPECT_FALSE(fileExists(home.home() + "/.local/bin/zanu-g"));
  unsetEnv("ZANU_SKILLS_PUBLIC_REGISTRY");
}

}  // namespace
}  // namespace zanu
