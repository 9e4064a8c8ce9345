#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "audit/mailer.h"
#include "audit/policy.h"
#include "audit_test_util.h"
#include "base/base64.h"
#include "base/env.h"
#include "base/fd.h"
#include "base/process.h"
#include "base/strings.h"
#include "smtp_fake.h"
#include "support/file_mode.h"
#include "support/log_capture.h"
#include "support/test_server.h"

namespace zanu::audit {
namespace mailer_test {

std::string dropGeneratedAt(std::string t) {
  auto at = t.find("X-Zanu-Audit-Generated-At: ");
  if (at == std::string::npos) return t;
  return t.erase(at, t.find("\r\n", at) + 2 - at);
}

TEST(Mailers, EMLFileGolden) {
  testutil::AuditHome home;
  FileMailer m(home.auditRoot() + "/email-out");
  EmailMessage msg{{"a@x", "b@x"}, "[ZANU-AUDIT][HIGH] 中文\r\nBcc: evil@x", "body line", "evt_1", "w-1\n", "high"};
  ASSERT_TRUE(m.Send(msg));
  auto text = readFile(home.auditRoot() + "/email-out/evt_1.eml");
  ASSERT_TRUE(text);
  EXPECT_EQ(test::fileMode(home.auditRoot() + "/email-out/evt_1.eml"), 0600);
  EXPECT_NE(text->find("X-Zanu-Audit-Generated-At: 20"), std::string::npos);
  EXPECT_EQ(dropGeneratedAt(*text),
            "To: a@x, b@x\r\nSubject: [ZANU-AUDIT][HIGH] 中文Bcc: evil@x\r\nX-Zanu-Audit-Event: evt_1\r\n"
            "X-Zanu-Audit-Agent: w-1\r\nX-Zanu-Audit-Severity: high\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nbody line\n");
  // Ids from captured traffic never name a path.
  msg.EventID = "../evil";
  EXPECT_FALSE(m.Send(msg));
  EXPECT_FALSE(fileExists(home.auditRoot() + "/evil.eml"));
}

TEST(Mailers, RFC822AndSubjectEncoding) {
  EXPECT_EQ(encodeSubject("plain [x] subject"), "plain [x] subject");
  EXPECT_EQ(encodeSubject("中 a_b=?"), "=?utf-8?q?=E4=B8=AD_a=5Fb=3D=3F?=");
  std::string longSubject;
  for (int i = 0; i < 30; i++) longSubject += "审";
  std::string enc = encodeSubject(longSubject);
  for (auto& word : splitString(enc, " ")) {
    EXPECT_LE(word.size(), 75u);
    EXPECT_TRUE(word.starts_with("=?utf-8?q?") && word.ends_with("?="));
    EXPECT_EQ(word.size() % 9, (std::string("=?utf-8?q?").size() + 2) % 9);  // whole characters only
  }
  EXPECT_EQ(buildRFC822("f@x", {"a@x"}, "S\n", "no newline", "e", "w", "low"),
            "From: f@x\r\nTo: a@x\r\nSubject: S\r\nX-Zanu-Audit-Event: e\r\nX-Zanu-Audit-Agent: w\r\n"
            "X-Zanu-Audit-Severity: low\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n\r\nno newline\r\n");
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto v : {"ZANU_RESEND_API_KEY", "ZANU_RESEND_FROM", "ZANU_RESEND_REPLY_TO", "ZANU_GOOGLE_OAUTH_CLIENT_ID",
                   "ZANU_GOOGLE_OAUTH_CLIENT_SECRET"})
      unsetEnv(v);
    ASSERT_TRUE(mkdirAll(db(), 0700));
  }
  void TearDown() override { SetUp(); }
  std::string db() const { return home.stateRoot() + "/db"; }
  void put(const std::string& name, const std::string& text) {
    ASSERT_TRUE(writeFileAtomic(db() + "/" + name, text, 0600));
  }
  testutil::AuditHome home;
};

TEST_F(LoaderTest, Smtp) {
  struct Case {
    const char* file;
    bool loads;
    const char* mode;
  } cases[] = {
      {R"({"host":"h","port":465,"username":"u"})", true, "implicit"},
      {R"({"host":"h","port":587,"from":"f"})", true, "starttls"},
      {R"({"host":"h","port":587,"from":"f","tls":"IMPLICIT "})", true, "implicit"},
      {R"({"host":"h","port":587})", false, ""},
      {R"({"host":" ","port":587,"from":"f"})", false, ""},
      {R"({"host":"h","from":"f"})", false, ""},
      {"not json", false, ""},
  };
  for (const auto& c : cases) {
    put("smtp.json", c.file);
    auto s = loadSmtpCredentials();
    EXPECT_EQ(s.has_value(), c.loads) << c.file;
    if (s) { EXPECT_EQ(NewSmtpMailer(*s)->dialer().mode(), c.mode) << c.file; }
  }
  put("smtp.json", R"({"host":"::1","port":25,"username":" u ","from":""})");
  auto s = loadSmtpCredentials();
  ASSERT_TRUE(s);
  EXPECT_EQ(NewSmtpMailer(*s)->dialer().address(), "[::1]:25");
}

TEST_F(LoaderTest, ResendAndChoice) {
  test::LogCapture logs;
  put("email.json", R"({"api_key":"  "})");
  EXPECT_FALSE(loadResendCredentials());
  EXPECT_FALSE(logs.contains("parse"));
  put("email.json", "{broken");
  EXPECT_FALSE(loadResendCredentials());
  EXPECT_TRUE(logs.contains("[audit] parse " + db() + "/email.json failed: "));
  put("email.json", R"({"api_key":"k","from_address":" file@x "})");
  auto f = loadResendCredentials();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->second, "file");

  setEnv("ZANU_RESEND_API_KEY", "envkey");
  auto e = loadResendCredentials();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->second, "env");
  EXPECT_EQ(e->first.api_key, "envkey");
  // No From anywhere: Resend is not chosen and start-up says so.
  auto none = chooseMailer(nullptr, true);
  EXPECT_FALSE(none.mailer);
  EXPECT_TRUE(logs.contains("resend credentials present but no From address"));
  setEnv("ZANU_RESEND_FROM", "env@x");
  auto pol = decodePolicy(R"({"incident_response":{"email_from":" policy@x "}})");
  ASSERT_TRUE(pol);
  auto chosen = chooseMailer(&*pol, false);
  ASSERT_TRUE(chosen.mailer);
  EXPECT_EQ(chosen.kind, "resend");
  EXPECT_EQ(chosen.reloadLine, "[audit] mailer -> ResendMailer from=policy@x src=env");

  unsetEnv("ZANU_RESEND_API_KEY");
  ::unlink((db() + "/email.json").c_str());
  put("smtp.json", R"({"host":"127.0.0.1","port":2525,"from":"f@x"})");
  auto smtp = chooseMailer(nullptr, false);
  EXPECT_EQ(smtp.kind, "smtp");
  EXPECT_EQ(smtp.reloadLine, "[audit] mailer -> SmtpMailer (127.0.0.1, db/smtp.json)");
}

TEST_F(LoaderTest, Gmail) {
  put("google.json", R"({"refresh_token":"r","authorized_email":"me@x"})");
  EXPECT_FALSE(loadGmailFromDB(db()));  // no client id or secret anywhere
  put("google_oauth_client.json", R"({"installed":{"client_id":"cid","client_secret":"sec"}})");
  auto g = loadGmailFromDB(db());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->ClientID, "cid");
  EXPECT_EQ(g->From, "me@x");
  put("google_oauth_client.json", R"({"client_id":"top","client_secret":"s2"})");
  put("google.json", R"({"refresh_token":"r","client_id":" own "})");
  g = loadGmailFromDB(db());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->ClientID, "own");
  EXPECT_EQ(g->ClientSecret, "s2");
  setEnv("ZANU_GOOGLE_OAUTH_CLIENT_SECRET", "envsec");
  EXPECT_EQ(loadGmailFromDB(db())->ClientSecret, "envsec");
  put("google.json", R"({"refresh_token":" "})");
  EXPECT_FALSE(loadGmailFromDB(db()));
}

// The Resend, OAuth and Gmail services in one fake.
struct FakeServices {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;  // path, body
  std::string lastAuth;
  test::TestServer server{[this](ResponseWriter& w, Request& r) -> size_t {
    {
      std::lock_guard l(mu);
      calls.push_back({r.path, r.body});
      lastAuth = r.header.get("Authorization");
    }
    w.header().set("Content-Type", "application/json");
    if (r.path == "/token") return w.write(R"({"access_token":"at1","expires_in":3600})");
    if (r.path == "/gmail/v1/users/me/profile") return w.write(R"({"emailAddress":"profile@x"})");
    if (r.path == "/gmail/v1/users/me/messages/send") return w.write(R"({"id":"g1"})");
    if (r.path == "/emails") return w.write(R"({"id":"r1"})");
    w.writeHeader(404);
    return 0;
  }};
  int count(const std::string& path) {
    std::lock_guard l(mu);
    int n = 0;
    for (auto& c : calls) n += c.first == path;
    return n;
  }
};

TEST(Mailers, ResendAndGmailOverFakes) {
  FakeServices fake;
  setEnv("ZANU_RESEND_API", fake.server.url());
  setEnv("ZANU_GOOGLE_OAUTH_BASE", fake.server.url());
  setEnv("ZANU_GMAIL_API", fake.server.url());
  test::LogCapture logs;
  EmailMessage m{{"a@x"}, "中文 subject", "body", "evt_9", "w-1", "high"};

  ResendMailer resend(newResendClient("rk"), "from@x", "reply@x");
  ASSERT_TRUE(resend.Send(m));
  auto sent = parseJSON(fake.calls.back().second);
  ASSERT_TRUE(sent);
  EXPECT_EQ(fake.lastAuth, "Bearer rk");
  EXPECT_EQ((*sent)["from"], "from@x");
  EXPECT_EQ((*sent)["reply_to"], "reply@x");
  EXPECT_EQ((*sent)["headers"]["X-Zanu-Audit-Event"], "evt_9");
  EXPECT_TRUE(logs.contains("[audit] resend message_id=r1 event=evt_9 recipients=1"));
  EXPECT_EQ(ResendMailer(newResendClient("rk"), "", "").Send(m).error().message, "resend: From address required");

  // A stored address: the profile is never asked; one token serves two sends.
  GmailMailer gmail(std::make_shared<gmailHTTPClient>(gmailCredentials{"cid", "sec", "rt", "me@x"}));
  ASSERT_TRUE(gmail.Send(m));
  ASSERT_TRUE(gmail.Send(m));
  EXPECT_EQ(fake.count("/token"), 1);
  EXPECT_EQ(fake.count("/gmail/v1/users/me/profile"), 0);
  EXPECT_EQ(fake.count("/gmail/v1/users/me/messages/send"), 2);
  EXPECT_EQ(fake.lastAuth, "Bearer at1");
  std::string raw = getString(*parseJSON(fake.calls.back().second), "raw");
  for (char& c : raw) c = c == '-' ? '+' : c == '_' ? '/' : c;
  auto decoded = base64Decode(raw);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->starts_with("From: me@x\r\nTo: a@x\r\nSubject: =?utf-8?q?=E4=B8=AD=E6=96=87_subject?=\r\n"));
  // Without a stored address the profile names the sender once.
  GmailMailer asks(std::make_shared<gmailHTTPClient>(gmailCredentials{"cid", "sec", "rt", ""}));
  ASSERT_TRUE(asks.Send(m));
  ASSERT_TRUE(asks.Send(m));
  EXPECT_EQ(fake.count("/gmail/v1/users/me/profile"), 1);
  for (auto v : {"ZANU_RESEND_API", "ZANU_GOOGLE_OAUTH_BASE", "ZANU_GMAIL_API"}) unsetEnv(v);
}

TEST(Mailers, SmtpPlainLoopbackWithAuth) {
  for (bool v6 : {false, true}) {
    testutil::FakeSMTP server(v6);
    ASSERT_TRUE(server.ok());
    smtpCredentials c{v6 ? "::1" : "127.0.0.1", server.port(), "bot@x", "pw", "", ""};
    auto mailer = NewSmtpMailer(c);
    auto st = mailer->Send({{"a@x", "b@x"}, "审计 alert", "line1\nline2", "evt_3", "w-1", "high"});
    ASSERT_TRUE(st) << (v6 ? "v6: " : "v4: ") << st.error().message;
    auto cmds = server.commands();
    auto has = [&](const std::string& s) { return std::find(cmds.begin(), cmds.end(), s) != cmds.end(); };
    EXPECT_TRUE(has("AUTH PLAIN " + base64Encode(std::string("\0bot@x\0pw", 9)))) << joinStrings(cmds, "|");
    EXPECT_TRUE(has("MAIL FROM:<bot@x>"));
    EXPECT_TRUE(has("RCPT TO:<a@x>") && has("RCPT TO:<b@x>"));
    auto msgs = server.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(msgs[0].starts_with("From: bot@x\r\nTo: a@x, b@x\r\nSubject: =?utf-8?q?"));
    EXPECT_NE(msgs[0].find("X-Zanu-Audit-Event: evt_3\r\n"), std::string::npos);
    EXPECT_TRUE(msgs[0].ends_with("\r\n\r\nline1\r\nline2\r\n")) << quoteQ(msgs[0]);
  }
}

// Implicit TLS (port 465's default) and STARTTLS, with the server's certificate trusted.
TEST(Mailers, SmtpOverTLS) {
  testutil::AuditHome home;
  const std::string cert = home.stateRoot() + "/c.pem", key = home.stateRoot() + "/k.pem";
  ASSERT_TRUE(mkdirAll(home.stateRoot(), 0700));
  auto made = runProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                          "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                          "subjectAltName=IP:127.0.0.1"},
                         {.timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(made.ok()) << made.err;
  using TLS = testutil::FakeSMTP::TLS;
  for (TLS mode : {TLS::Implicit, TLS::StartTLS}) {
    testutil::FakeSMTP server(false, false, mode, cert, key);
    ASSERT_TRUE(server.ok());
    smtpDialer d{"127.0.0.1", server.port(), "bot@x", "pw", mode == TLS::Implicit ? "implicit" : ""};
    d.caFile = cert;
    auto st = d.send("bot@x", {"a@x"}, "Subject: x\r\n\r\nbody\r\n");
    ASSERT_TRUE(st) << st.error().message;
    ASSERT_EQ(server.overTLS(), std::vector<bool>{true});
    auto cmds = server.commands();
    if (mode == TLS::StartTLS) { EXPECT_NE(std::find(cmds.begin(), cmds.end(), "STARTTLS"), cmds.end()); }
    // An untrusted certificate fails the dial.
    smtpDialer untrusted{"127.0.0.1", server.port(), "", "", mode == TLS::Implicit ? "implicit" : "starttls"};
    untrusted.caFile = "/nonexistent";
    EXPECT_FALSE(untrusted.send("bot@x", {"a@x"}, "x"));
  }
}

// The connection to the mail server closes on exec, as every descriptor of the server: the
// test's listener holds it open without a greeting until its flags were read.
TEST(Mailers, SmtpConnectionClosesOnExec) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  smtpDialer d{"127.0.0.1", ntohs(a.sin_port), "", "", "none"};
  auto sending = std::async(std::launch::async, [&] { return d.send("f@x", {"a@x"}, "x"); });
  UniqueFd served(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(served);
  // The client's end: the descriptor of this process whose local address is the served peer.
  sockaddr_in peer{};
  len = sizeof peer;
  ASSERT_EQ(::getpeername(served.get(), reinterpret_cast<sockaddr*>(&peer), &len), 0);
  int client = -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in local{};
    socklen_t n = sizeof local;
    if (fd != served.get() && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) == 0 &&
        local.sin_family == AF_INET && local.sin_port == peer.sin_port && local.sin_addr.s_addr == peer.sin_addr.s_addr) {
      client = fd;
    }
  }
  ASSERT_GE(client, 0);
  EXPECT_NE(::fcntl(client, F_GETFD) & FD_CLOEXEC, 0);
  served.reset();  // no greeting: the send fails at once
  EXPECT_FALSE(sending.get());
}

TEST(Mailers, SmtpRefusesClearTextAwayFromLoopbackAndTimesOut) {
  testutil::FakeSMTP server;
  ASSERT_TRUE(server.ok());
  // 0.0.0.0 reaches this machine but is not a loopback name: STARTTLS is required there.
  smtpDialer d{"0.0.0.0", server.port(), "", "", "starttls"};
  auto st = d.send("f@x", {"a@x"}, "Subject: x\r\n\r\nbody\r\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "smtp: server does not offer STARTTLS");
  EXPECT_TRUE(server.messages().empty());
  smtpDialer plain{"0.0.0.0", server.port(), "", "", "none"};
  EXPECT_TRUE(plain.send("f@x", {"a@x"}, "Subject: x\r\n\r\nbody\r\n"));
  smtpDialer withUser{"0.0.0.0", server.port(), "u", "p", "none"};
  EXPECT_EQ(withUser.send("f@x", {"a@x"}, "x").error().message, "smtp auth: unencrypted connection");

  testutil::FakeSMTP silent(false, true);
  smtpDialer slow{"127.0.0.1", silent.port(), "", "", ""};
  slow.replyTimeout = std::chrono::seconds(1);
  auto t = slow.send("f@x", {"a@x"}, "x");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, ErrorKind::Timeout) << t.error().message;
}

}  // namespace mailer_test
}  // namespace zanu::audit
