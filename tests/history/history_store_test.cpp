#include <gtest/gtest.h>

#include <filesystem>
#include <SQLiteCpp/SQLiteCpp.h>

#include "history/history_store.h"
#include "support/history_fixture.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

std::vector<int64_t> idsOf(const agentHistoryPage& p) {
  std::vector<int64_t> out;
  if (p.items) {
    for (const auto& it : *p.items) out.push_back(it["history_id"].get<int64_t>());
  }
  return out;
}

TEST(CurrentBodyItems, PagesByHistoryID) {
  test::TempHome home;
  test::writeHistoryFile("w-9002", "current.json", test::historyFixture("f2_current.json"));
  struct Case {
    int64_t limit, before;
    std::vector<int64_t> ids;
    bool hasMore;
    int64_t next;
  };
  const std::vector<Case> cases = {
      {5, 0, {8, 9, 10, 11, 12}, true, 8},
      {5, 8, {3, 4, 5, 6, 7}, true, 3},
      {5, 3, {1, 2}, false, 0},
      {0, 0, {8, 9, 10, 11, 12}, true, 8},
      {500, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, false, 0},
  };
  for (const auto& c : cases) {
    auto page = agentHistoryLoadCurrentItemsPage("w-9002", "", c.limit, c.before);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(idsOf(*page), c.ids) << c.limit << "/" << c.before;
    EXPECT_EQ(page->hasMore, c.hasMore) << c.limit << "/" << c.before;
    EXPECT_EQ(page->nextBefore, c.next) << c.limit << "/" << c.before;
    EXPECT_EQ(page->conversationID, "c1");
  }
  auto none = agentHistoryLoadCurrentItemsPage("w-9002", "", 5, 1);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->items.has_value());
  auto other = agentHistoryLoadCurrentItemsPage("w-9002", "other", 5, 0);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->conversationID, "other");
  EXPECT_FALSE(other->items.has_value());
  auto byOther = agentHistoryLoadCurrentItemByID("w-9002", "other", 3);
  ASSERT_TRUE(byOther);
  EXPECT_FALSE(byOther->item);

  auto item = agentHistoryLoadCurrentItemByID("w-9002", "", 12);
  ASSERT_TRUE(item && item->item);
  EXPECT_EQ((*item->item)["content"], "m12");
  EXPECT_EQ((*item->item)["conversation_id"], "c1");
}

TEST(CurrentBodyItems, MaxIDRulesAndBrokenFiles) {
  test::TempHome home;
  // No max_history_id: the greatest body id; no conversation: no page.
  test::writeHistoryFile("w-1", "current.json",
                         R"({"conversation_id":"c","body":{"messages":[{"id":3,"role":"user","content":"a"},"x",{"id":7.9,"role":"user","content":"b"}]}})");
  auto max = agentHistoryCurrentMaxID("w-1", "");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->maxID, 7);
  test::writeHistoryFile("w-2", "current.json", R"({"max_history_id":2,"body":{"messages":[{"id":1,"role":"user","content":"a"},{"id":2,"role":"user","content":"b"}]}})");
  auto page = agentHistoryLoadCurrentItemsPage("w-2", "", 5, 0);
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->items.has_value());
  auto byID = agentHistoryLoadCurrentItemByID("w-2", "", 1);
  ASSERT_TRUE(byID);
  EXPECT_FALSE(byID->item);
  // Missing file: no error; a broken one: the error.
  auto missing = agentHistoryCurrentMaxID("w-none", "");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->maxID, 0);
  test::writeHistoryFile("w-3", "current.json", "{");
  EXPECT_FALSE(agentHistoryCurrentMaxID("w-3", ""));
  EXPECT_FALSE(agentHistoryLoadCurrentItemsPage("w-3", "", 5, 0));
}

TEST(CurrentBodyItems, Tags) {
  aiGatewayCurrentSnapshot c;
  c.body = Json::parse(R"({"messages":[
    {"role":"user","content":"   [以下是更早对话的压缩摘要,用于保持上下文连续;最近的原始对话紧随其后。]\n\nsummary"},
    {"role":"user","content":[{"type":"text","text":"[以下是更早对话的压缩摘要,用于保持上下文连续;最近的原始对话紧随其后。]"}]},
    {"role":"assistant","content":"（本轮未生成回复：已停止）"},
    {"role":"assistant","content":[{"type":"text","text":"（本轮未生成回复：超时）"}]},
    {"role":"assistant","content":"normal"}]})");
  auto items = agentHistoryCurrentBodyItems(c);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0]["role"], "system");
  EXPECT_EQ(items[1]["role"], "user");
  EXPECT_EQ(items[2]["content"], "已停止生成");
  EXPECT_EQ(items[2]["zanu_outcome"], "cancelled");
  EXPECT_EQ(items[3]["content"], "生成失败");
  EXPECT_EQ(items[3]["zanu_outcome"], "error");
  EXPECT_FALSE(items[4].contains("zanu_outcome"));
  // Input items are not tagged; a single input object is one item.
  c.body = Json::parse(R"({"input":{"role":"assistant","content":"（本轮未生成回复"}})");
  items = agentHistoryCurrentBodyItems(c);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].contains("zanu_outcome"));
}

TEST(HistoryDatabase, CreatedOnFirstReadAndPaged) {
  test::TempHome home;
  auto first = agentHistoryLoadPage("w-9014", "", 5, 0);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->items.has_value());
  EXPECT_TRUE(first->items->empty());
  EXPECT_FALSE(first->hasMore);
  std::string path = agentHistoryDBPath("w-9014");
  ASSERT_TRUE(std::filesystem::exists(path));
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
    for (const char* name : {"conversations", "history_turns", "idx_history_turns_agent_id",
                             "idx_history_turns_conversation_id"}) {
      SQLite::Statement q(db, "SELECT count(*) FROM sqlite_master WHERE name = ?");
      q.bind(1, name);
      ASSERT_TRUE(q.executeStep());
      EXPECT_EQ(q.getColumn(0).getInt(), 1) << name;
    }
    SQLite::Statement ins(db, "INSERT INTO history_turns (conversation_id, turn_key, agent_id, item_json) VALUES (?,?,?,?)");
    const std::vector<std::string> items = {
        R"({"q":"q1","a":"  done ","steps":[]})", "not json", R"({"q":"q3","a":"x","steps":[{"type":"text","text":"kept"}]})",
        R"({"q":"q4"})", R"({"q":"q5"})", R"({"q":"q6"})"};
    for (size_t i = 0; i < items.size(); ++i) {
      ins.bind(1, "c");
      ins.bind(2, "k" + std::to_string(i));
      ins.bind(3, "w-9014");
      ins.bind(4, items[i]);
      ins.exec();
      ins.reset();
    }
    // A duplicate turn key of one conversation is refused.
    EXPECT_THROW(db.exec("INSERT INTO history_turns (conversation_id, turn_key, agent_id, item_json) VALUES ('c','k0','w-9014','{}')"),
                 SQLite::Exception);
  }
  auto page = agentHistoryLoadPage("w-9014", "c", 5, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items->size(), 5u);  // the broken row is skipped and not counted
  EXPECT_FALSE(page->hasMore);
  EXPECT_EQ((*page->items)[0]["a"], "done");
  EXPECT_EQ((*page->items)[0]["steps"], Json::parse(R"([{"type":"text","text":"done"}])"));
  EXPECT_EQ((*page->items)[1]["steps"], Json::parse(R"([{"type":"text","text":"kept"}])"));
  EXPECT_EQ((*page->items)[4]["q"], "q6");

  auto small = agentHistoryLoadPage("w-9014", "", 2, 0);
  ASSERT_TRUE(small);
  ASSERT_EQ(small->items->size(), 2u);
  EXPECT_TRUE(small->hasMore);
  EXPECT_EQ((*small->items)[0]["history_id"], 5);
  EXPECT_EQ(small->nextBefore, 5);
  auto older = agentHistoryLoadPage("w-9014", "", 2, small->nextBefore);
  ASSERT_TRUE(older);
  EXPECT_EQ((*older->items)[1]["history_id"], 4);
  // Another agent's rows are not read.
  auto otherAgent = agentHistoryLoadPage("w-9015", "c", 5, 0);
  ASSERT_TRUE(otherAgent);
  EXPECT_TRUE(otherAgent->items->empty());
  auto newest = agentHistoryNewestStoredTurn("w-9014", "c");
  ASSERT_TRUE(newest);
  EXPECT_EQ((*newest)["q"], "q6");
}

}  // namespace
}  // namespace zanu
