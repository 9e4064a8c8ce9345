#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/files.h"
#include "core/state_paths.h"
#include "messaging/im_fixture.h"
#include "messaging/tg_texts.h"
#include "support/tmux_cli.h"

namespace zanu {
namespace {

// Presses of the bots' buttons and what they leave in the chat.
class TGButtonsTest : public test::IMRoadTest {
 protected:
  // A press on a message of chat; token names the one bot that gets it (every bot when empty).
  void press(int64_t update, int64_t chat, int64_t messageID, const std::string& data,
             const std::string& id, const std::string& token = "") {
    tg_->pushUpdate(Json{{"update_id", update},
                         {"callback_query",
                          {{"id", id},
                           {"from", {{"id", chat}, {"language_code", "en"}}},
                           {"message", {{"message_id", messageID}, {"chat", {{"id", chat}}}}},
                           {"data", data}}}},
                    token);
  }
  static bool logged(const std::string& line) {
    return test::eventually([&] { return logText().find(line) != std::string::npos; });
  }
  // The last edit of a message, once there is one whose text satisfies want.
  std::optional<test::FakeTelegram::Call> editOf(int64_t messageID, const std::string& want) {
    std::optional<test::FakeTelegram::Call> got;
    test::eventually([&] {
      for (auto& c : tg_->callsWith("editMessageText", "message_id", std::to_string(messageID))) {
        if (c.fields["text"] == want) got = c;
      }
      return got.has_value();
    });
    return got;
  }
  static Json rowsOf(test::FakeTelegram::Call& c) {
    return parseJSONObject(c.fields["reply_markup"])["inline_keyboard"];
  }
};

// The bot of a messaging account bound to a bash pane, chat 111 its owner.
class TGBotTest : public TGButtonsTest {
 protected:
  void SetUp() override {
    TGButtonsTest::SetUp();
    startBash("w-3201");
    addRow("w-3201:main.0", "");
    account_ = addAccount("tok-A", "w-3201:main.0", R"({"chat_id":"111"})");
    imManagerStart();
    ASSERT_TRUE(test::eventually([&] { return sawGetUpdates("tok-A", "timeout=30&offset=0"); }));
  }
  void addAgents(int n) {
    for (int i = 0; i < n; ++i) {
      addRow("w-" + std::to_string(5001 + i) + ":main.0", "claude");
    }
  }
  int64_t account_ = 0;
};

TEST_F(TGBotTest, PublishesItsCommandsInFourLanguages) {
  ASSERT_TRUE(test::eventually([&] { return tg_->calls("setMyCommands").size() == 4; }));
  auto calls = tg_->calls("setMyCommands");
  const char* langs[] = {"", "zh-hans", "ja", "fr"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].contentType, "application/json");
    auto body = parseJSONObject(calls[i].body);
    EXPECT_EQ(body.contains("language_code"), i != 0);
    if (i) {
      EXPECT_EQ(body["language_code"], langs[i]);
    }
    std::vector<std::string> names;
    for (auto& c : body["commands"]) names.push_back(c["command"]);
    EXPECT_EQ(names, (std::vector<std::string>{"help", "start", "agents", "admin", "model", "status"}));
  }
  EXPECT_EQ(parseJSONObject(calls[0].body)["commands"][0]["description"], "Show help");
  EXPECT_EQ(parseJSONObject(calls[1].body)["commands"][0]["description"], "显示帮助信息");
}

TEST_F(TGBotTest, AnswersItsCommandsAndPassesTheRestOn) {
  tg_->pushText(41, 111, "/help@BarsBot");
  ASSERT_TRUE(test::eventually([&] { return !tg_->callsWith("sendMessage", "text", tgT("en", "cmdHelp")).empty(); }));
  tg_->pushText(42, 111, "/HELP");
  tg_->pushText(43, 111, "/help me");
  tg_->pushText(44, 111, "/status");
  ASSERT_TRUE(test::eventually([&] {
    return !tg_->callsWith("sendMessage", "text", "✅ Status OK\n🤖 Bound agent: w-3201\n📡 Platform: Telegram").empty();
  }));
  EXPECT_TRUE(waitForScreen("w-3201:main.0", [](const std::string& s) {
    return s.find("/HELP") != std::string::npos && s.find("/help me") != std::string::npos;
  }));
  // The answered commands never reach the pane.
  EXPECT_EQ(capture("w-3201:main.0").find("/status"), std::string::npos);
  EXPECT_EQ(capture("w-3201:main.0").find("BarsBot"), std::string::npos);
}

TEST_F(TGBotTest, AgentListPagesThroughButtons) {
  addAgents(16);  // with the bound pane: 17 active agents
  tg_->pushText(41, 111, "/agents");
  ASSERT_TRUE(test::eventually([&] { return !tg_->callsWith("sendMessage", "text", "🤖 Select Agent:").empty(); }));
  auto list = tg_->callsWith("sendMessage", "text", "🤖 Select Agent:")[0];
  EXPECT_EQ(list.contentType, "application/json");
  Json rows = rowsOf(list);
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[8], Json::parse(R"([{"text":"1/3","callback_data":"ag_noop"},{"text":"➡️","callback_data":"ag_page:1"}])"));
  EXPECT_EQ(rows[0][0]["callback_data"], "ag_detail:w-3201:0");

  press(42, 111, 77, "ag_page:2", "cb1");
  auto page2 = editOf(77, "🤖 Select Agent:");
  ASSERT_TRUE(page2);
  Json r2 = rowsOf(*page2);
  ASSERT_EQ(r2.size(), 2u);
  EXPECT_EQ(r2[1], Json::parse(R"([{"text":"⬅️","callback_data":"ag_page:1"},{"text":"3/3","callback_data":"ag_noop"}])"));
  EXPECT_FALSE(tg_->callsWith("answerCallbackQuery", "callback_query_id", "cb1").empty());

  press(43, 111, 78, "ag_page:x", "cb2");
  auto page0 = editOf(78, "🤖 Select Agent:");
  ASSERT_TRUE(page0);
  EXPECT_EQ(rowsOf(*page0).size(), 9u);

  press(44, 222, 79, "ag_page:1", "cb3");
  ASSERT_TRUE(test::eventually([&] { return !tg_->callsWith("answerCallbackQuery", "callback_query_id", "cb3").empty(); }));
  // A later press is served; the stranger's never was.
  press(45, 111, 80, "ag_page:1", "cb4");
  ASSERT_TRUE(editOf(80, "🤖 Select Agent:"));
  EXPECT_TRUE(tg_->callsWith("editMessageText", "message_id", "79").empty());
}

TEST_F(TGBotTest, RestartRecreatesThePane) {
  startBash("w-3210");
  addRow("w-3210:main.0", "", dir());
  std::string pid = test::tmuxCli({"display-message", "-p", "-t", "=w-3210:main.0", "#{pane_pid}"}).value_or("");
  ASSERT_FALSE(pid.empty());
  press(41, 111, 90, "ag_restart:w-3210:0", "cb1");
  auto done = editOf(90, "✅ `w-3210` restarted");
  ASSERT_TRUE(done);
  EXPECT_EQ(rowsOf(*done), Json::parse(R"([[{"text":"↩️ Back","callback_data":"ag_detail:w-3210:0"}]])"));
  std::string after = test::tmuxCli({"display-message", "-p", "-t", "=w-3210:main.0", "#{pane_pid}"}).value_or("");
  EXPECT_FALSE(after.empty());
  EXPECT_NE(after, pid);
  // A pane id that is no pane id is only acknowledged.
  press(42, 111, 91, "ag_restart:w-3210;x:0", "cb2");
  ASSERT_TRUE(test::eventually([&] { return !tg_->callsWith("answerCallbackQuery", "callback_query_id", "cb2").empty(); }));
}

TEST_F(TGBotTest, ModelPickerStoresProviderAndModel) {
  const std::string longModel = "vendor/" + std::string(52, 'x') + ":thinking";  // 68 characters
  ASSERT_EQ(longModel.size(), 68u);
  Json global = {{"providers",
                  {{"items", Json::array({{{"key", "fake"}, {"name", "fake"},
                                           {"models", Json::array({"m1", "m2", longModel})}}})}}}};
  ASSERT_TRUE(writeFileAtomic(statePaths().globalJSONPath, toJSON(global)).has_value());

  tg_->pushText(41, 111, "/model");
  const std::string menu = "⚙️ w-3201 — Select Provider\nCurrent: (default) / (default)";
  ASSERT_TRUE(test::eventually([&] { return !tg_->callsWith("sendMessage", "text", menu).empty(); }));
  Json rows = rowsOf(tg_->callsWith("sendMessage", "text", menu)[0]);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0]["callback_data"], "ml_provider:fake:w-3201");

  press(42, 111, 60, "ml_provider:fake:w-3201", "cb1");
  auto models = editOf(60, "⚙️ w-3201 — fake — Select Model");
  ASSERT_TRUE(models);
  Json mrows = rowsOf(*models);
  ASSERT_EQ(mrows.size(), 4u);
  std::string m2Data = mrows[1][0]["callback_data"];
  std::string longData = mrows[2][0]["callback_data"];
  EXPECT_EQ(mrows[2][0]["text"], longModel);

  press(43, 111, 60, m2Data, "cb2");
  ASSERT_TRUE(editOf(60, "✅ Updated `w-3201`\nProvider: fake\nModel: m2"));
  auto row = db()->queryRow("SELECT default_model, config FROM agent_config WHERE pane_id='w-3201:main.0'");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->text(0), "m2");
  EXPECT_EQ(parseJSONObject((*row)->text(1))["runtime_ai"]["provider_name"], "fake");

  press(44, 111, 61, longData, "cb3");
  ASSERT_TRUE(editOf(61, "✅ Updated `w-3201`\nProvider: fake\nModel: " + longModel));
  row = db()->queryRow("SELECT default_model FROM agent_config WHERE pane_id='w-3201:main.0'");
  EXPECT_EQ((*row)->text(0), longModel);

  // Back on the provider menu the chosen provider is marked.
  press(45, 111, 62, "ml_back:w-3201", "cb4");
  auto back = editOf(62, "⚙️ w-3201 — Select Provider\nCurrent: fake / " + longModel);
  ASSERT_TRUE(back);
  EXPECT_EQ(rowsOf(*back)[0][0]["text"], "✅ fake");

  for (auto c : tg_->calls()) {
    if (!c.fields.contains("reply_markup")) continue;
    const Json markup = parseJSONObject(c.fields["reply_markup"]);  // kept alive for the loop
    for (const auto& r : markup["inline_keyboard"]) {
      for (const auto& b : r) EXPECT_LE(b.value("callback_data", "").size(), 64u) << b.dump();
    }
  }
}

TEST_F(TGBotTest, SummaryShowsTheFileTheProgramWrote) {
  std::string bin = home_.root() + "/bin";
  ASSERT_TRUE(mkdirAll(bin, 0755).has_value());
  ASSERT_TRUE(writeFileAtomic(bin + "/quillet",
                        "#!/bin/sh\n"
                        "d=\"$HOME/zanu-ai/workers/$1/.zanu/history/summary\"\n"
                        "mkdir -p \"$d\"\n"
                        "printf 'summary of %s with %s' \"$1\" \"$2\" > \"$d/current.summary.md\"\n"
                        "echo printed\n")
                  .has_value());
  ASSERT_EQ(::chmod((bin + "/quillet").c_str(), 0755), 0);
  std::string oldPath = getEnv("PATH").value_or("");
  setEnv("PATH", bin + ":" + oldPath);
  press(41, 111, 70, "ag_summary:w-3201:0", "cb1");
  EXPECT_TRUE(editOf(70, "⏳ Generating summary, please wait..."));
  auto done = editOf(70, "summary of w-3201 with --ai");
  setEnv("PATH", oldPath);
  ASSERT_TRUE(done);
  EXPECT_EQ(rowsOf(*done), Json::parse(R"([[{"text":"↩️ Back","callback_data":"ag_detail:w-3201:0"}]])"));
}

// Before its owner writes, a bot serves no command and no button of anybody: a stranger who
// finds it first sees no pane and types nothing; the first ordinary message still makes its
// sender the owner.
TEST_F(TGButtonsTest, BotWithoutOwnerServesNoCommandOrButton) {
  startBash("w-3801");
  startBash("w-3802");
  addRow("w-3801:main.0", "");
  addRow("w-3802:main.0", "");
  int64_t id = addAccount("tok-U", "w-3801:main.0");
  imManagerStart();
  ASSERT_TRUE(test::eventually([&] { return sawGetUpdates("tok-U", "timeout=30&offset=0"); }));
  const std::string account = "[im] account=" + std::to_string(id);

  for (const auto& [update, command] : std::vector<std::pair<int64_t, std::string>>{
           {41, "/admin"}, {42, "/agents"}, {43, "/model"}, {44, "/start"}}) {
    tg_->pushText(update, 666, command);
    EXPECT_TRUE(logged(account + " command " + command + " not served: owner chat not known yet")) << command;
  }
  auto acc = imGetAccount(id);
  ASSERT_TRUE(acc);
  EXPECT_EQ(imPeerForAccount(*acc).chatID, "");  // the stranger is not the reply target either
  for (const auto& [update, data] : std::vector<std::pair<int64_t, std::string>>{
           {45, "ag_compact:w-3801:0"}, {46, "ag_compact:w-3802:0"}, {47, "ag_bind:w-3802:0"}}) {
    press(update, 666, 90, data, "cb" + std::to_string(update));
    EXPECT_TRUE(logged(account + " button \"" + data + "\" from chat=666 not served: owner chat not known yet")) << data;
  }
  EXPECT_EQ(config(id, "chat_id"), "");
  EXPECT_EQ(column(id, "bound_pane_id"), "w-3801:main.0");
  for (const char* method : {"sendMessage", "editMessageText"}) EXPECT_TRUE(tg_->calls(method).empty()) << method;

  // The first ordinary message is delivered and captures its chat as the owner's.
  tg_->pushText(48, 111, "echo owner-$((5*5))");
  EXPECT_TRUE(waitForScreen("w-3801:main.0", [](const std::string& s) { return s.find("\nowner-25") != std::string::npos; }));
  EXPECT_EQ(config(id, "chat_id"), "111");
  for (const char* pane : {"w-3801:main.0", "w-3802:main.0"}) {
    EXPECT_EQ(capture(pane).find("/compact"), std::string::npos) << pane;
  }
  // From now on the owner is served.
  tg_->pushText(49, 111, "/start");
  EXPECT_TRUE(test::eventually([&] { return !tg_->callsWith("sendMessage", "text", tgT("en", "cmdHello")).empty(); }));
  for (auto c : tg_->calls()) EXPECT_NE(c.fields["chat_id"], "666") << c.method;
}

// A button acts only on a pane its account serves: its own, one no account is bound to, or one
// of another bot of the same owner; a pane of another owner's bot is shown but never touched.
TEST_F(TGBotTest, ButtonsActOnlyOnPanesTheAccountServes) {
  for (const char* session : {"w-3202", "w-3203", "w-3204"}) {
    startBash(session);
    addRow(std::string(session) + ":main.0", "");
  }
  addAccount("tok-B", "w-3202:main.0", R"({"chat_id":"222"})");  // another owner's bot
  addAccount("tok-C", "w-3204:main.0", R"({"chat_id":"111"})");  // this owner's second bot
  const std::string account = "[im] account=" + std::to_string(account_);
  struct Case {
    std::string pane;
    bool served;
  };
  const std::vector<Case> cases = {{"w-3202", false}, {"w-3203", true}, {"w-3204", true}, {"w-3201", true}};
  int64_t update = 41;
  for (const auto& c : cases) {
    int64_t message = 100 + update;
    press(update, 111, message, "ag_compact:" + c.pane + ":0", "cb" + std::to_string(update), "tok-A");
    update++;
    if (c.served) {
      EXPECT_TRUE(editOf(message, tgT("en", "compactSent"))) << c.pane;
      EXPECT_TRUE(waitForScreen(c.pane + ":main.0", [](const std::string& s) {
        return s.find("/compact") != std::string::npos;
      })) << c.pane;
    } else {
      EXPECT_TRUE(logged(account + " button ag_compact ignored: pane=" + c.pane + " is served by another account"));
    }
  }
  // Nor does the switch bind this owner's bots to the other owner's pane.
  press(update++, 111, 200, "ag_bind:w-3202:0", "cb-bind", "tok-A");
  EXPECT_TRUE(logged(account + " button ag_bind ignored: pane=w-3202 is served by another account"));
  EXPECT_EQ(column(account_, "bound_pane_id"), "w-3201:main.0");
  // The detail is only shown, as the list shows every agent.
  press(update++, 111, 201, "ag_detail:w-3202:0", "cb-detail", "tok-A");
  ASSERT_TRUE(test::eventually([&] { return !tg_->callsWith("editMessageText", "message_id", "201").empty(); }));
  EXPECT_EQ(capture("w-3202:main.0").find("/compact"), std::string::npos);
  EXPECT_TRUE(tg_->callsWith("editMessageText", "message_id", "141").empty());
}

}  // namespace
}  // namespace zanu
