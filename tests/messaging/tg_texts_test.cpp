#include <gtest/gtest.h>

#include "core/db.h"
#include "messaging/im_tg_commands.h"
#include "messaging/tg_texts.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

TEST(TGTextsTest, LanguageChoice) {
  struct Case {
    const char* code;
    const char* lang;
  } cases[] = {{"ZH-HANS", "zh-CN"}, {" zh-TW ", "zh-CN"}, {"zh", "zh-CN"}, {"pt-br", "en"},
               {"", "en"},           {"j", "en"},          {"ja-JP", "ja"},  {"fr-CA", "fr"}};
  for (const auto& c : cases) EXPECT_EQ(tgLang(c.code), c.lang) << c.code;
}

TEST(TGTextsTest, TableHoldsTheExactTexts) {
  EXPECT_EQ(tgTextCount(), 38u);
  EXPECT_EQ(tgT("en", "noSuchKey"), "noSuchKey");
  EXPECT_EQ(tgT("ja", "noSuchKey"), "noSuchKey");
  EXPECT_EQ(tgT("en", "cmdHelp"),
            "📖 Available Commands\n\n/start — Start chatting\n/help — Show this help\n/agents — "
            "List all agents\n/admin — Manage bound agent\n/model — Configure provider & model\n"
            "/status — Check current status\n\nJust send text or voice to chat with the AI.");
  EXPECT_EQ(tgT("zh-hans", "noAgentBound"), "\u26a0\ufe0f 当前未绑定 agent，请先使用 /agents 绑定。");
  EXPECT_EQ(tgT("ja", "selectProvider"), "\u2699\ufe0f %s — プロバイダーを選択\n現在: %s / %s");
  EXPECT_EQ(tgT("fr", "btnBack"), "\u21a9\ufe0f Retour");
  EXPECT_EQ(tgT("en", "restartOK"), "✅ `%s` restarted");
  EXPECT_EQ(tgT("zh", "cmdDescModel"), "配置当前 agent 的供应商和模型");
  EXPECT_EQ(tgFill(tgT("fr", "statusOK"), {tgFill(tgT("fr", "statusBound"), {"w-1002"})}),
            "✅ Statut normal\n🤖 Agent lié : w-1002\n📡 Plateforme : Telegram");
}

TEST(TGButtonDataTest, Parsing) {
  struct Case {
    std::string data;
    bool parsed;
    std::string kind, pane;
    int page;
    std::string provider, model;
  } cases[] = {
      {"ag_noop", false, "", "", 0, "", ""},
      {"ag_page:2", true, "ag_page", "", 2, "", ""},
      {"ag_page:x", true, "ag_page", "", 0, "", ""},
      {"ag_detail:w-1002:3", true, "ag_detail", "w-1002", 3, "", ""},
      {"ag_restart:w-1002", true, "ag_restart", "w-1002", 0, "", ""},
      {"ag_compact:w-1002:-1", true, "ag_compact", "w-1002", -1, "", ""},
      {"ml_provider:fake", false, "", "", 0, "", ""},
      {"ml_provider:fake:w-1002", true, "ml_provider", "w-1002", 0, "fake", ""},
      {"ml_model:fake:1", false, "", "", 0, "", ""},
      {"ml_model:fake:1:w-1002", true, "ml_model", "w-1002", 0, "fake", "1"},
      {"ml_back:w-1002", true, "ml_back", "w-1002", 0, "", ""},
      {"something", false, "", "", 0, "", ""},
  };
  for (const auto& c : cases) {
    auto a = tgParseButtonData(c.data);
    ASSERT_EQ(a.has_value(), c.parsed) << c.data;
    if (!a) continue;
    EXPECT_EQ(a->kind, c.kind) << c.data;
    EXPECT_EQ(a->pane, c.pane) << c.data;
    EXPECT_EQ(a->page, c.page) << c.data;
    EXPECT_EQ(a->provider, c.provider) << c.data;
    EXPECT_EQ(a->model, c.model) << c.data;
  }
  EXPECT_TRUE(tgValidButtonPane("w-1002"));
  for (const char* bad : {"w-", "w-1002/../x", "x-1", "w-1 ", "w-1002:main.0", ""}) {
    EXPECT_FALSE(tgValidButtonPane(bad)) << bad;
  }
}

class TGKeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.initDatabase(); }
  static void addAgents(int n, int from = 5001) {
    for (int i = 0; i < n; ++i) {
      std::string id = "w-" + std::to_string(from + i);
      ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, title, agent_type, termd_port) "
                            "VALUES (?, ?, 'claude', ?)",
                            {id + ":main.0", "T" + std::to_string(i), int64_t(9000 + i)})
                      .has_value());
    }
  }
  static std::vector<std::string> datas(const Json& row) {
    std::vector<std::string> out;
    for (const auto& b : row) out.push_back(b.value("text", "") + "|" + b.value("callback_data", ""));
    return out;
  }
  test::TempHome home_;
};

TEST_F(TGKeyboardTest, SeventeenAgentsPageInThree) {
  addAgents(17);
  auto agents = telegramQueryAgents();
  ASSERT_EQ(agents.size(), 17u);
  struct Case {
    int page;
    size_t agentRows;
    std::vector<std::string> paging;
  } cases[] = {
      {0, 8, {"1/3|ag_noop", "\u27a1\ufe0f|ag_page:1"}},
      {1, 8, {"\u2b05\ufe0f|ag_page:0", "2/3|ag_noop", "\u27a1\ufe0f|ag_page:2"}},
      {2, 1, {"\u2b05\ufe0f|ag_page:1", "3/3|ag_noop"}},
      {5, 8, {"1/3|ag_noop", "\u27a1\ufe0f|ag_page:1"}},
      {-1, 8, {"1/3|ag_noop", "\u27a1\ufe0f|ag_page:1"}},
  };
  for (const auto& c : cases) {
    auto s = telegramAgentsPageKeyboard(agents, c.page, "en");
    EXPECT_EQ(s.text, "🤖 Select Agent:");
    ASSERT_TRUE(s.rows);
    ASSERT_EQ(s.rows->size(), c.agentRows + 1) << c.page;
    EXPECT_EQ(datas(s.rows->back()), c.paging) << c.page;
  }
  auto last = telegramAgentsPageKeyboard(agents, 2, "en");
  EXPECT_EQ(datas((*last.rows)[0]), std::vector<std::string>{"T16 - w-5017 - claude|ag_detail:w-5017:2"});
}

TEST_F(TGKeyboardTest, EightAgentsNeedNoPagingAndEmptyTitlesShowTheId) {
  addAgents(7);
  ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, title, agent_type, termd_port) VALUES "
                        "('w-5100:main.0', '', 'codex', 1)")
                  .has_value());
  auto s = telegramAgentsPageKeyboard(telegramQueryAgents(), 0, "en");
  ASSERT_EQ(s.rows->size(), 8u);
  EXPECT_EQ(datas(s.rows->back()), std::vector<std::string>{"w-5100 - w-5100 - codex|ag_detail:w-5100:0"});
  auto none = telegramAgentsPageKeyboard({}, 0, "fr");
  EXPECT_EQ(none.text, "Aucun agent actif");
  EXPECT_FALSE(none.rows);
}

TEST_F(TGKeyboardTest, DetailButtonsFollowTheTypeAndTheView) {
  ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, title, agent_type, termd_port, use_custom_gateway, "
                        "proxy_enable) VALUES ('w-5200:main.0', 'Gem', 'gemini', 1, 0, 1), "
                        "('w-5201:main.0', 'Cod', 'codex', 2, 0, 0)")
                  .has_value());
  auto gem = telegramAgentDetailKeyboard("w-5200", 1, "en");
  EXPECT_EQ(gem.text, "🤖 Gem\n\nID: w-5200\nTitle: Gem\nType: gemini\nLocal GW: ❌ Off\nProxy: ✅ On");
  ASSERT_EQ(gem.rows->size(), 3u);  // restart, summary+compact, back
  EXPECT_EQ(datas((*gem.rows)[2]), std::vector<std::string>{"\u21a9\ufe0f Back|ag_page:1"});
  auto cod = telegramAgentDetailKeyboard("w-5201", 0, "en");
  ASSERT_EQ(cod.rows->size(), 4u);
  EXPECT_EQ(datas((*cod.rows)[0]), std::vector<std::string>{"💬 Switch to this agent|ag_bind:w-5201:0"});
  auto admin = telegramAgentDetailKeyboard("w-5201", -1, "en");
  ASSERT_EQ(admin.rows->size(), 2u);
  EXPECT_EQ(datas((*admin.rows)[1]),
            (std::vector<std::string>{"📋 Summary|ag_summary:w-5201:-1", "🗜 Compact|ag_compact:w-5201:-1"}));
  auto missing = telegramAgentDetailKeyboard("w-9", 0, "ja");
  EXPECT_EQ(missing.text, "\u26a0\ufe0f エージェントが見つかりません");
  EXPECT_FALSE(missing.rows);
}

}  // namespace
}  // namespace zanu
