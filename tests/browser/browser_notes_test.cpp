// What the page says is true and where the user is stays in the address, in a real browser
// against the real binary, at desktop and phone width: a notification test that sent nothing
// never says "Sent." and speaks the page's language; a Codex pane's breakdown gives its system
// prompt its share; Workspace, Audit and Providers reopen where the user was after a reload; a
// skill registry that fails is shown failing, whatever another one answers.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "base/process.h"
#include "browser/browser_fixture.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/server_process.h"

namespace zanu::test {
namespace {

class BrowserNotes : public BrowserTest, public ::testing::WithParamInterface<int> {
 protected:
  // Runs app_notes.mjs's part at the test's width against a started server.
  void runPart(AppServer& server, const std::string& part, std::initializer_list<const char*> steps) {
    auto r = runScript(server, "app_notes.mjs", {upstream_.url(), part, std::to_string(GetParam())});
    upstream_.release();
    expectSteps(r, server.log(), steps);
    RecordProperty("steps", r.out);
  }
  AppServer server_;
  std::string log_;
  FakeUpstream upstream_;
};

TEST_P(BrowserNotes, ChannelTestSaysWhatWasSentInThePagesLanguage) {
  ASSERT_TRUE(startAppServer(home_, home_ + "/empty-bin", server_, log_)) << log_;
  // Auditing is read at start-up: switched on, then the server starts again.
  TestRequest req;
  req.method = "POST";
  req.body = R"({"audit_enabled":true,"language":"en"})";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + server_.token}};
  ASSERT_EQ(httpRequest(server_.base + "/api/settings", req).status, 200);
  server_.stop();
  ASSERT_TRUE(server_.startAgain()) << server_.log();
  runPart(server_, "channels", {"no recipient at ", "file mailer at ", "readiness at "});
}

TEST_P(BrowserNotes, CodexBreakdownCountsItsSystemPrompt) {
  upstream_.script({sayingReply({"Fine."})});
  ASSERT_TRUE(startAppServer(home_, home_ + "/empty-bin", server_, log_)) << log_;
  runPart(server_, "codex", {"codex breakdown at "});
}

TEST_P(BrowserNotes, ReloadOpensWhereTheUserWas) {
  ASSERT_TRUE(startAppServer(home_, home_ + "/empty-bin", server_, log_)) << log_;
  runPart(server_, "workspace", {"workspace kept at "});
  runPart(server_, "audit-tab", {"audit tab kept at "});
  runPart(server_, "providers", {"provider saved at ", "default named at "});
}

TEST_P(BrowserNotes, FailingRegistriesAreShownFailing) {
  // The public registry at a closed port: no name is looked up outside.
  const std::map<std::string, std::string> env{{"ZANU_SKILLS_PUBLIC_REGISTRY", "http://127.0.0.1:" + std::to_string(freeLoopbackPort())}};
  ASSERT_TRUE(startAppServer(home_, home_ + "/empty-bin", server_, log_, env)) << log_;
  runPart(server_, "market", {"registry failures at "});
}

INSTANTIATE_TEST_SUITE_P(Widths, BrowserNotes, ::testing::Values(1440, 390),
                         [](const auto& info) { return "At" + std::to_string(info.param); });

}  // namespace
}  // namespace zanu::test
