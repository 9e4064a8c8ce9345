#include <gtest/gtest.h>

#include <dirent.h>

#include "audit/ack.h"
#include "audit/audit_routes.h"
#include "audit/incident.h"
#include "audit/pipeline.h"
#include "audit/queries.h"
#include "audit_test_util.h"
#include "base/strings.h"
#include "smtp_fake.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/route_server.h"

namespace zanu::audit {
namespace response_routes_test {

using test::eventually;

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

class ResponseRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.initDatabase();
    resetInitForTest();
    resetMachineIDForTest();
    resetAckKeyForTest();
    setActiveMailerKind("file");
    setIncidentDispatcher([this](const Event&) { stored++; });
    setBrowserBroadcastHook([this](std::string_view type, const Json& data) {
      std::lock_guard l(mu);
      broadcasts.push_back({std::string(type), data});
    });
    setIncidentHooks({[this](const std::string& text) -> Status {
                        std::lock_guard l(mu);
                        briefs.push_back(text);
                        return {};
                      },
                      {}, {}});
    server = std::make_unique<test::RouteServer>([](Router& r) { registerAuditRoutes(r); });
    setAckLinkBase("http://localhost:" + std::to_string(server->port()));
  }
  void TearDown() override {
    setIncidentDispatcher({});
    setBrowserBroadcastHook({});
    setIncidentHooks({});
    setAckLinkBase("http://localhost:8008");
    resetInitForTest();
    resetMachineIDForTest();
    resetAckKeyForTest();
    setActiveMailerKind("file");
  }
  void startAuditing(const std::string& policy) {
    ASSERT_TRUE(mkdirAll(home.auditRoot(), 0700));
    ASSERT_TRUE(writeFileAtomic(home.auditRoot() + "/policy.json", policy, 0600));
    ASSERT_TRUE(Init());
  }
  // Ingests a body for w-1002 and waits until its event is stored; its id.
  std::string ingestKeyID() {
    int before = stored.load();
    Json j{{"agent_id", "w-1002"}, {"direction", "outbound"}, {"payload", "key=AKIAABCDEFGHIJKLMNOP end"}};
    EXPECT_EQ(server->call("POST", "/api/audit/ingest", toJSON(j)).status, 204);
    EXPECT_TRUE(eventually([&] { return stored.load() > before; }));
    QueryOptions q;
    q.Limit = 1;
    auto r = Query(q);
    return r && !r->events.empty() ? r->events[0].id : "";
  }
  size_t briefCount() {
    std::lock_guard l(mu);
    return briefs.size();
  }
  testutil::AuditHome home;
  std::unique_ptr<test::RouteServer> server;
  std::atomic<int> stored{0};
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> broadcasts;
  std::vector<std::string> briefs;
};

TEST_F(ResponseRoutesTest, AuditingOff) {
  auto r = server->call("GET", "/api/audit/readiness");
  ASSERT_EQ(r.status, 200);
  auto j = parseJSON(r.body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["mailer_kind"], "file");
  EXPECT_EQ((*j)["incident_enabled"], false);
  EXPECT_EQ((*j)["gaps"].size(), 1u);
  for (auto [method, path] : std::initializer_list<std::pair<const char*, const char*>>{
           {"POST", "/api/audit/readiness"}, {"GET", "/api/audit/notify"}, {"post", "/api/audit/notify"},
           {"GET", "/api/audit/channels/test"}, {"GET", "/api/im/wechat/prompt"}}) {
    auto x = server->call(method, path);
    EXPECT_EQ(x.status, 405) << method << " " << path;
    EXPECT_EQ(parseJSON(x.body).value_or(Json())["detail"], "method_not_allowed") << path;
  }
  auto t = server->call("POST", "/api/audit/channels/test", "{}");
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(parseJSON(t.body).value_or(Json()),
            Json::parse(R"({"error":"audit pipeline not initialized","ok":false,"summary":"","channels":[]})"));
  auto n = server->call("POST", "/api/audit/notify", R"({"event_id":"evt_1"})");
  EXPECT_EQ(n.status, 500);
  EXPECT_EQ(parseJSON(n.body).value_or(Json())["detail"], "audit pipeline not initialized");
}

TEST_F(ResponseRoutesTest, ChannelTestAndNotify) {
  startAuditing(R"({"responsible_persons":{"default":["sec@example.com"]}})");
  auto t = server->call("POST", "/api/audit/channels/test", "{}");
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.body, std::string(R"x({"ok":true,"summary":"邮件: 跳过(未给收件人 to)\n微信: 未绑定(跳过)",)x"
                                R"x("channels":[{"channel":"mail","outcome":"skipped"},{"channel":"wechat","outcome":"not_bound"}]})x") +
                        "\n");
  int64_t before = unixNanos(nowTime()) / 1000000000;
  auto t2 = server->call("POST", "/api/audit/channels/test", R"({"to":"sec@example.com"})");
  int64_t after = unixNanos(nowTime()) / 1000000000;
  auto j2 = parseJSON(t2.body).value_or(Json());
  EXPECT_EQ(j2["ok"], true) << t2.body;
  EXPECT_TRUE(getString(j2, "summary").starts_with("邮件(file)→sec@example.com: 已发")) << t2.body;
  bool found = false;
  for (int64_t s = before; s <= after; s++) found = found || fileExists(home.auditRoot() + "/email-out/test-" + std::to_string(s) + ".eml");
  EXPECT_TRUE(found) << joinStrings(listDir(home.auditRoot() + "/email-out"), ",");

  struct Case {
    const char* body;
    int status;
    const char* detail;
  } refusals[] = {
      {R"({"event_id":"  "})", 400, "event_id_required"},
      {"nope", 400, "invalid_json"},
      {R"({"event_id":"evt_missing"})", 500, "event evt_missing not found"},
  };
  for (const auto& c : refusals) {
    auto r = server->call("POST", "/api/audit/notify", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(parseJSON(r.body).value_or(Json())["detail"], c.detail) << c.body;
  }

  std::string id = ingestKeyID();
  ASSERT_FALSE(id.empty());
  auto n = server->call("POST", "/api/audit/notify", toJSON(Json{{"event_id", " " + id + " "}, {"note", "check"}}));
  ASSERT_EQ(n.status, 200) << n.body;
  EXPECT_EQ(parseJSON(n.body).value_or(Json()), (Json{{"event_id", id}, {"ok", true}}));
  auto eml = readFile(home.auditRoot() + "/email-out/" + id + ".eml");
  ASSERT_TRUE(eml);
  EXPECT_NE(eml->find("To: sec@example.com\r\nSubject: [ZANU-AUDIT][HIGH] secret.aws_akid — w-1002\r\n"),
            std::string::npos)
      << *eml;
  EXPECT_NE(eml->find("\r\n\r\n审计顾问 (w-6001) 研判:\ncheck\n\n事故级别: HIGH\n"), std::string::npos) << *eml;
  std::string prefix = "http://localhost:" + std::to_string(server->port()) + "/api/audit/ack?token=";
  auto at = eml->find(prefix);
  ASSERT_NE(at, std::string::npos) << *eml;
  std::string link = eml->substr(at, eml->find('\n', at) - at);
  auto ack = test::httpGet("http://127.0.0.1:" + std::to_string(server->port()) + link.substr(link.find("/api/")));
  EXPECT_EQ(ack.status, 200) << ack.body;
}

// The channel test says per channel what happened: a message the file mailer only wrote, a
// channel skipped or not bound, and a WeChat account that took nothing are never "sent"; the
// summary lines stay as the advisor's tool reads them.
TEST_F(ResponseRoutesTest, ChannelTestSaysWhatEachChannelDid) {
  startAuditing("{}");
  struct Case {
    const char* name;
    const char* mailer;  // the active mailer's kind
    bool bound;
    std::pair<bool, Status> im;  // what the WeChat hook answers
    const char* body;
    bool ok;
    const char* summary;
    const char* channels;
  };
  const std::vector<Case> cases = {
      {"nothing to send", "file", false, {false, {}}, "{}", true, "邮件: 跳过(未给收件人 to)\n微信: 未绑定(跳过)",
       R"([{"channel":"mail","outcome":"skipped"},{"channel":"wechat","outcome":"not_bound"}])"},
      {"file mailer", "file", false, {false, {}}, R"({"to":"a@example.com"})", true,
       "邮件(file)→a@example.com: 已发\n微信: 未绑定(跳过)",
       R"([{"channel":"mail","outcome":"written","mailer":"file","to":"a@example.com"},{"channel":"wechat","outcome":"not_bound"}])"},
      {"wechat delivered", "file", true, {true, {}}, "{}", true, "邮件: 跳过(未给收件人 to)\n微信: 已发",
       R"([{"channel":"mail","outcome":"skipped"},{"channel":"wechat","outcome":"sent"}])"},
      {"wechat took nothing", "file", true, {false, {}}, "{}", true, "邮件: 跳过(未给收件人 to)",
       R"([{"channel":"mail","outcome":"skipped"},{"channel":"wechat","outcome":"not_delivered"}])"},
      {"wechat failed", "file", true, {false, fail("no peer")}, "{}", false, "邮件: 跳过(未给收件人 to)\n微信: 失败 no peer",
       R"([{"channel":"mail","outcome":"skipped"},{"channel":"wechat","outcome":"failed","error":"no peer"}])"},
  };
  for (const auto& c : cases) {
    setIncidentHooks({{}, [&] { return c.bound; }, [&](const std::string&) { return c.im; }});
    setActiveMailerKind(c.mailer);
    auto r = server->call("POST", "/api/audit/channels/test", c.body);
    ASSERT_EQ(r.status, 200) << c.name;
    Json j = parseJSON(r.body).value_or(Json());
    EXPECT_EQ(j["ok"], c.ok) << c.name << ": " << r.body;
    EXPECT_EQ(j["summary"], c.summary) << c.name;
    EXPECT_EQ(j["channels"], Json::parse(c.channels)) << c.name;
  }
}

// "Mail is still sent" is a gap's word only while mail is delivered.
TEST_F(ResponseRoutesTest, WeChatGapFollowsTheMailer) {
  startAuditing("{}");
  auto wechatGap = [&] {
    Json gaps = parseJSON(server->call("GET", "/api/audit/readiness").body).value_or(Json())["gaps"];
    for (const auto& g : gaps) {
      if (g.get<std::string>().starts_with("微信未绑定")) return g.get<std::string>();
    }
    return std::string();
  };
  setActiveMailerKind("file");
  EXPECT_EQ(wechatGap(), "微信未绑定 — 邮件也未真正投递,告警目前送不到任何人;在 IM 面板扫码绑微信可加一路实时告警");
  setActiveMailerKind("smtp");
  EXPECT_EQ(wechatGap(), "微信未绑定 — SMTP 仍默认发;在 IM 面板扫码绑微信可加一路实时告警(可选)");
}

TEST_F(ResponseRoutesTest, WeChatPrompt) {
  auto r = server->call("POST", "/api/im/wechat/prompt", "ignored");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parseJSON(r.body).value_or(Json()), Json::parse(R"({"ok":true})"));
  std::lock_guard l(mu);
  ASSERT_EQ(broadcasts.size(), 1u);
  EXPECT_EQ(broadcasts[0].first, "wechat_bind_request");
  EXPECT_TRUE(broadcasts[0].second.is_null());
}

TEST_F(ResponseRoutesTest, BriefsReachTheAdvisorOncePerCooldown) {
  startAuditing(R"({"incident_response":{"enabled":true,"trigger_min_severity":"high"}})");
  ASSERT_FALSE(ingestKeyID().empty());
  ASSERT_TRUE(eventually([&] { return briefCount() == 1; }));
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(briefs[0].starts_with("【审计告警 · 待处置】\n")) << briefs[0];
    EXPECT_NE(briefs[0].find("  - secret.aws_akid [high/secret] x1  "), std::string::npos) << briefs[0];
  }
  ASSERT_FALSE(ingestKeyID().empty());
  // The dispatch of the second event ran (it is counted after dispatch): it was held back.
  EXPECT_EQ(briefCount(), 1u);
}

TEST_F(ResponseRoutesTest, SmtpCredentialsPickedUpAndUsed) {
  testutil::FakeSMTP smtp;
  ASSERT_TRUE(smtp.ok());
  test::LogCapture logs;
  startAuditing("{}");
  ASSERT_TRUE(mkdirAll(home.stateRoot() + "/db", 0700));
  ASSERT_TRUE(writeFileAtomic(home.stateRoot() + "/db/smtp.json",
                              toJSON(Json{{"host", "127.0.0.1"}, {"port", smtp.port()}, {"from", "bot@x"}}), 0600));
  ASSERT_TRUE(eventually([&] { return logs.contains("[audit] mailer -> SmtpMailer (127.0.0.1, db/smtp.json)"); }));
  EXPECT_EQ(activeMailerKind(), "smtp");
  auto t = server->call("POST", "/api/audit/channels/test", R"({"to":"sec@example.com"})");
  auto j = parseJSON(t.body).value_or(Json());
  EXPECT_EQ(j["ok"], true) << t.body;
  EXPECT_EQ(getString(j, "summary"), "邮件(smtp)→sec@example.com: 已发\n微信: 未绑定(跳过)");
  ASSERT_EQ(smtp.messages().size(), 1u);
  EXPECT_NE(smtp.messages()[0].find("Subject: =?utf-8?q?"), std::string::npos);
  EXPECT_EQ(parseJSON(server->call("GET", "/api/audit/readiness").body).value_or(Json())["mailer_kind"], "smtp");
}

}  // namespace response_routes_test
}  // namespace zanu::audit
