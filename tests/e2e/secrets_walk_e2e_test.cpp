// Every secret the running server keeps on disk, found by walking its home: refused to a
// token without the master's rights through each file route (directly and through links
// planted in a workspace), readable with the master token; and no private file the server
// writes is missing from the list of secrets or of files known to hold none.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/db.h"
#include "core/secret_paths.h"
#include "core/state_paths.h"
#include "messaging/wechat_client.h"
#include "support/eventually.h"
#include "support/fake_telegram.h"
#include "support/fake_wechat.h"
#include "support/http_test_client.h"
#include "support/server_process.h"

namespace zanu::test {
namespace {

namespace fs = std::filesystem;

// Private files (mode 0600 or tighter) that hold no secret, by their path below the home
// ("*" stands for one element).
const std::vector<std::string> kPrivateButNoSecret = {
    // The send trace: what was typed into panes, which a terminal reader sees on screen.
    "logs/tmux-send.log",
    "logs/tmux-client-trace.log",
    // A pane's start-up script: it reads the pane's secrets from its run/ file, holds none.
    "zanu-ai/workers/*/.zanu/boot.sh",
    "ws/.zanu/boot.sh",
};

bool matchesElements(const std::string& pattern, const std::string& rel) {
  auto pe = splitString(pattern, "/"), re = splitString(rel, "/");
  if (pe.size() != re.size()) return false;
  for (size_t i = 0; i < pe.size(); i++) {
    if (pe[i] != "*" && pe[i] != re[i]) return false;
  }
  return true;
}

class SecretsWalkE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zanu-secrets-e2e-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    seedSSHKeyPair(home_);
    oldHome_ = getenv("HOME") ? getenv("HOME") : "";
  }
  void TearDown() override {
    server_.reset();
    killPrivateTmux(serverTmuxDir(home_));
    resetDBForTests();
    ::setenv("HOME", oldHome_.c_str(), 1);
    removeTestDir(home_);
  }

  TestResponse call(const std::string& method, const std::string& target, const std::string& token,
                    const std::string& body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
    TestRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    req.headers = std::move(headers);
    req.headers.push_back({"Authorization", "Bearer " + token});
    return httpRequest("http://127.0.0.1:" + std::to_string(port_) + target, req);
  }

  std::string home_, oldHome_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(SecretsWalkE2E, EverySecretOnDiskIsRefusedToLesserTokens) {
  FakeTelegram telegram;
  FakeWeChat wechat;
  // The state the server starts from, made with its own code under this home: settings with
  // auditing on, a workspace pane, two lesser tokens, a Telegram and a signed-in WeChat
  // account, the autonomy loop's configuration with its model key.
  ::setenv("HOME", home_.c_str(), 1);
  initStatePaths();
  initDB();
  Migrate();
  const std::string ws = home_ + "/ws";
  ASSERT_TRUE(mkdirAll(ws));
  ASSERT_TRUE(db()->run("INSERT OR REPLACE INTO global_vars (key_name, value) VALUES ('global_settings', ?)",
                        {SqlValue(std::string(R"({"audit_enabled":true})"))}));
  ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, workspace) VALUES ('w-5002:main.0', 1, ?)",
                        {SqlValue(ws)}));
  const std::string reader = std::string(64, 'a'), writer = std::string(64, 'b');
  ASSERT_TRUE(db()->run("INSERT INTO tokens (token, perms, note) VALUES (?, 'termd_read', '')", {SqlValue(reader)}));
  ASSERT_TRUE(db()->run("INSERT INTO tokens (token, perms, note) VALUES (?, 'termd_write', '')", {SqlValue(writer)}));
  ASSERT_TRUE(db()->run(
      "INSERT INTO im_accounts (platform, name, secret, config, enabled, bound_pane_id) VALUES "
      "('telegram', 'tg', '123456:telegram-bot-token', '{}', 1, 'w-5002:main.0')"));
  auto wx = db()->queryRow(
      "INSERT INTO im_accounts (platform, name, secret, config, enabled, bound_pane_id) VALUES "
      "('wechat', 'wx', ?, '{}', 1, 'w-5002:main.0') RETURNING id",
      {SqlValue(std::string(kWeChatStateMarker))});
  ASSERT_TRUE(wx && *wx);
  weChatSaveState((**wx).integer(0), weChatState{"wechat-bot-token", wechat.baseURL(), "user@im", "bot@im", ""});
  ASSERT_TRUE(mkdirAll(home_ + "/zanu-ai/autonomy", 0700));
  ASSERT_TRUE(writeFileAtomic(home_ + "/zanu-ai/autonomy/autonomy.json",
                              R"({"enabled":true,"interval":"1h","llm":{"endpoint":"http://127.0.0.1:9/v1",)"
                              R"("model":"m","api_key":"sk-autonomy-key"}})" "\n",
                              0600));

  std::map<std::string, std::string> env = {{"REDIS_PORT", std::to_string(freeLoopbackPort())},
                                            {"ZANU_MITM_HTTP_PORT", std::to_string(freeLoopbackPort())},
                                            {"ZANU_TELEGRAM_API", telegram.baseURL()},
                                            {"ZANU_WECHAT_API", wechat.baseURL()},
                                            {"TMUX_TMPDIR", serverTmuxDir(home_)}};
  ASSERT_TRUE(startOnFreePort(server_, port_, home_, {}, env)) << (server_ ? server_->stderrText() : "");
  // Running: a pane's environment, the proxy's key, the audit store, the accounts' workers.
  const std::string z = home_ + "/zanu-ai";
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    bool env = false;
    for (auto it = fs::directory_iterator(z + "/run", ec); !ec && it != fs::directory_iterator(); ++it) {
      env = env || it->path().string().ends_with(".env");
    }
    return env && fileExists(z + "/mitm/proxy.key") && fileExists(z + "/audit/machine_id") &&
           !wechat.calls("ilink/bot/getupdates").empty() && !telegram.calls().empty();
  }, std::chrono::seconds(90)))
      << server_->stderrText();
  const std::string master = trimSpace(getString(parseJSON(readFile(z + "/global.json").value_or("")).value_or(Json()),
                                                 "api_token"));
  ASSERT_FALSE(master.empty());

  // The walk.
  const SecretPaths secrets = SecretPaths::current();
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string p = it->path().string();
    if (p == serverTmuxDir(home_)) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string rel = p.substr(home_.size() + 1);
    if (secrets.covers(p)) {
      // A writer's temporary file may be renamed away before the requests below reach it.
      if (pathBase(rel).find(".tmp") == std::string::npos) found.push_back(rel);
      continue;
    }
    if ((st.st_mode & 077) == 0) {
      bool known = false;
      for (const auto& k : kPrivateButNoSecret) known = known || matchesElements(k, rel);
      EXPECT_TRUE(known) << rel << " is private (mode " << std::oct << (st.st_mode & 0777)
                         << ") but on neither the list of secrets nor of files known to hold none";
    }
  }
  // What the pieces started above keep.
  for (const std::string& want : std::vector<std::string>{"zanu-ai/global.json", "zanu-ai/db/data.db", "zanu-ai/mitm/proxy.key",
                                  "zanu-ai/db/im-wechat-" + std::to_string((**wx).integer(0)) + ".json",
                                  "zanu-ai/autonomy/autonomy.json", "zanu-ai/audit/machine_id", ".ssh/id_rsa"}) {
    EXPECT_NE(std::find(found.begin(), found.end(), want), found.end()) << want;
  }
  bool paneEnv = false;
  for (const auto& f : found) paneEnv = paneEnv || (f.starts_with("zanu-ai/run/") && f.ends_with(".env"));
  EXPECT_TRUE(paneEnv);

  const std::string a = "agent_id=w-5002";
  const std::string mp = "multipart/form-data; boundary=BB";
  auto form = [](const std::string& name) {
    return "--BB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n\r\nx\r\n--BB--\r\n";
  };
  int n = 0;
  for (const auto& rel : found) {
    SCOPED_TRACE(rel);
    n++;
    // Planted in the workspace: a link to the file and one to its folder.
    const std::string fileLink = "leak-" + std::to_string(n), dirLink = "dir-" + std::to_string(n);
    ASSERT_EQ(::symlink((home_ + "/" + rel).c_str(), (ws + "/" + fileLink).c_str()), 0);
    ASSERT_EQ(::symlink(pathDir(home_ + "/" + rel).c_str(), (ws + "/" + dirLink).c_str()), 0);
    const std::string viaDir = dirLink + "/" + pathBase(rel);
    struct Form {
      std::string root, path;  // the root the path is named in
    };
    const std::vector<Form> reads = {{"home", rel}, {"workspace", fileLink}, {"workspace", viaDir}};
    const std::vector<Form> writes = {{"home", rel}, {"workspace", viaDir}};
    for (const std::string* token : {&reader, &writer}) {
      for (const auto& f : reads) {
        const std::string q = a + "&root=" + f.root + "&path=" + queryEscape(f.path);
        const std::string dirQ = a + "&dir=" + queryEscape(f.root == "home" ? "~/" + f.path : f.path);
        for (const std::string& target :
             {"/api/fs/read?" + q, "/api/fs/stat?" + q, "/api/fs/download?" + q, "/api/fs/list?" + q,
              "/api/fs/diff?" + a + "&base=mtime&path=" + queryEscape(f.root == "home" ? "~/" + f.path : f.path),
              "/api/fs/grep?" + dirQ + "&q=a", "/api/fs/search?" + dirQ + "&q=a"}) {
          auto r = call("GET", target, *token);
          EXPECT_EQ(r.status, 403) << target << " -> " << r.status << " " << r.body.substr(0, 200);
        }
      }
      for (const auto& f : writes) {
        const std::string q = a + "&root=" + f.root;
        const Json p = Json{{"path", f.path}};
        struct Call {
          std::string target, body, type;
        };
        std::vector<Call> calls = {
            {"/api/fs/write?" + q, toJSON(Json{{"path", f.path}, {"content", "x"}}), ""},
            {"/api/fs/upload?" + q + "&overwrite=1&path=" + queryEscape(f.path), form("x"), mp},
            {"/api/fs/rename?" + q, toJSON(Json{{"from", f.path}, {"to", "moved-" + std::to_string(n)}}), ""},
            {"/api/fs/delete?" + q, toJSON(Json{{"path", f.path}, {"recursive", true}}), ""},
            {"/api/fs/mkdir?" + q, toJSON(p), ""},
            {"/api/fs/touch?" + q, toJSON(p), ""}};
        // The folder holding it, unless that is the root itself (never renamed, for anyone).
        if (pathDir(f.path) != ".") {
          calls.push_back({"/api/fs/rename?" + q,
                           toJSON(Json{{"from", pathDir(f.path)}, {"to", "moved-dir-" + std::to_string(n)}}), ""});
        }
        for (const Call& c : calls) {
          auto r = call("POST", c.target, *token, c.body,
                        c.type.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                       : std::vector<std::pair<std::string, std::string>>{{"Content-Type", c.type}});
          EXPECT_EQ(r.status, 403) << c.target << " " << c.body.substr(0, 200) << " -> " << r.status << " "
                                   << r.body.substr(0, 200);
        }
      }
    }
    // The master token reads it, directly and through the link.
    for (const std::string& target : {"/api/fs/read?" + a + "&root=home&path=" + queryEscape(rel),
                                      "/api/fs/stat?" + a + "&path=" + fileLink}) {
      auto r = call("GET", target, master);
      const bool tooLarge = r.status == 413 && r.body.find("file_too_large") != std::string::npos;
      EXPECT_TRUE(r.status == 200 || tooLarge) << target << " -> " << r.status << " " << r.body.substr(0, 200);
    }
  }
  // Nothing was moved or made by the refused requests.
  for (const std::string kept : {"zanu-ai/global.json", "zanu-ai/mitm/proxy.key", "zanu-ai/autonomy/autonomy.json",
                                  ".ssh/id_rsa"}) {
    EXPECT_TRUE(fileExists(home_ + "/" + kept)) << kept;
  }
  for (int i = 1; i <= n; i++) {
    EXPECT_FALSE(fileExists(home_ + "/moved-" + std::to_string(i)));
    EXPECT_FALSE(fileExists(ws + "/moved-" + std::to_string(i)));
    EXPECT_FALSE(fileExists(home_ + "/moved-dir-" + std::to_string(i)));
  }
}

}  // namespace
}  // namespace zanu::test
