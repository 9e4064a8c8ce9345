#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "core/db.h"
#include "core/state_paths.h"
#include "gateway/history_files.h"
#include "gateway/status_map.h"
#include "support/paths.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
  auto text = readFile(std::string(test::sourceRootPath()) + "/tests/fixtures/gateway/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

std::string linkText(const std::string& path) {
  std::error_code ec;
  auto target = fs::read_symlink(path, ec);
  return ec ? "" : target.string();
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

// Every entry below a folder, relative, sorted: what a write left behind.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

aiGatewayCurrentSnapshot sampleCurrent() {
  aiGatewayCurrentSnapshot c;
  c.turn_id = "turn-1";
  c.agent_id = "w-1001";
  c.conversation_id = "conv.1/2";
  c.request_id = "req-1";
  c.provider = "anthropic";
  c.model = "claude-opus-4-7";
  c.url = "https://up.example/v1/messages";
  c.method = "POST";
  c.headers = {{"X-Api-Key", {"***"}}, {"Content-Type", {"application/json"}}};
  c.body = Json::parse(R"({"model":"claude-opus-4-7","history":[1],"system":"s <b>",
      "messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"yo"}],"max_tokens":1024})");
  c.timestamp = "2026-12-14T12:00:00Z";
  c.status = "thinking";
  c.started_at = "2026-12-14T12:00:00Z";
  c.updated_at = "2026-12-14T12:00:01Z";
  c.request_ids = {"req-1"};
  c.active_request_ids = {"req-1"};
  c.conversation_ids = {"conv.1/2"};
  return c;
}

aiGatewayReplySnapshot sampleReply() {
  aiGatewayReplySnapshot r;
  r.turn_id = "turn-1";
  r.conversation_id = "conv.1/2";
  r.history_id = 3;
  r.status = "completed";
  r.started_at = "2026-12-14T12:00:00Z";
  r.updated_at = "2026-12-14T12:00:05Z";
  r.thinking = "hmm";
  r.answer = "done";
  r.tool_calls = {{"call_1", "Read", R"({"path":"a"})"}};
  r.items = {Json::parse(R"({"type":"thinking","thinking":"hmm","id":1})"),
             Json::parse(R"({"type":"tool_use","tool_id":"call_1","name":"Read","input":{"path":"a"},"id":2})"),
             Json::parse(R"({"type":"text","text":"done","id":3})")};
  aiGatewayRequestSpan s;
  s.turn_id = "turn-1";
  s.request_id = "req-1";
  s.model = "claude-opus-4-7";
  s.status = "completed";
  s.status_code = 200;
  s.latency_ms = 5000;
  s.usage = Json::parse(R"({"output_tokens":20,"input_tokens":100})");
  r.http_requests = {s};
  r.usage = s.usage;
  r.input_tokens = 100;
  r.output_tokens = 20;
  r.cache_read_input_tokens = 50;
  r.total_tokens = 120;
  r.cost_credit = 0.0015;
  r.last_usage = s.usage;
  r.last_input_tokens = 100;
  r.models = {" ", "later-model"};
  r.request_count = 1;
  r.status_map = aiGatewayBuildStatusMap({}, r);
  r.last_stop_reason = "end_turn";
  return r;
}

// The files' bytes are written straight from the records' fields; they must be the bytes of
// writing the records' Json forms, whatever the fields hold.
TEST(HistoryRecords, FileBytesAreThoseOfTheRecordsJson) {
  std::vector<aiGatewayCurrentSnapshot> currents;
  currents.push_back(sampleCurrent());
  {
    auto c = sampleCurrent();
    c.body = Json("not json <at all>\xff");
    c.headers = {};
    c.request_ids = {};
    c.active_request_ids = {};
    c.max_history_id = 0;
    currents.push_back(c);
  }
  {
    auto c = sampleCurrent();
    c.body = Json::object();
    c.headers = {{"A", {}}, {"B", {"1", "2\u2028"}}, {"\xc3\xa9", {""}}};
    c.max_history_id = -3;
    c.turn_id = "t\"\\\n";
    currents.push_back(c);
  }
  for (Json body : {Json(nullptr), Json(1.5e300), Json::array({Json{{"b", 1}, {"a", Json::array()}}}),
                    Json{{"z", Json{{"y", Json::object()}, {"x", -0.0}}}, {"a", std::numeric_limits<int64_t>::min()}}}) {
    auto c = sampleCurrent();
    c.body = body;
    c.max_history_id = 7;
    currents.push_back(c);
  }
  for (const auto& c : currents) EXPECT_EQ(c.toIndentedJSON(), toJSONIndent(c.toJson(), true)) << toJSON(c.body);

  // The completion's bytes made around the start's body member are the bytes the finished
  // record writes, whether its fields around the body grew, shrank or kept their length.
  for (const auto& start : currents) {
    size_t from = 0, to = 0;
    const std::string earlier = start.toIndentedJSON(from, to, 64);
    ASSERT_LT(from, to);
    EXPECT_EQ(earlier, start.toIndentedJSON());
    auto longer = start;
    longer.headers["X-Forwarded-For"] = {"127.0.0.1"};
    longer.url += "/v1/messages?beta=true";
    longer.status = "";
    longer.updated_at = "2026-12-16T09:00:00Z";
    longer.active_request_ids = {};
    auto shorter = start;
    shorter.headers = {};
    shorter.method = "";
    shorter.request_ids = {"r", "s", "t"};
    for (const auto& done : {longer, shorter, start}) {
      EXPECT_EQ(done.toIndentedJSONAround(earlier, from, to), toJSONIndent(done.toJson(), true)) << toJSON(done.body);
    }
  }

  std::vector<aiGatewayReplySnapshot> replies;
  replies.push_back(sampleReply());
  {
    aiGatewayReplySnapshot r;  // every optional field left out, no items
    replies.push_back(r);
  }
  {
    auto r = sampleReply();
    r.items.push_back(Json{{"z", Json::array({Json{{"b", 1}, {"a", 2}}})}, {"id", 4}, {"e", Json::object()}});
    r.items.push_back(Json("odd item"));
    r.cost_credit = 1e-7;
    r.input_tokens = -1;
    r.last_stop_reason = "tool_use <x>";
    r.conversation_id = "\xff";
    replies.push_back(r);
  }
  for (const auto& r : replies) {
    for (const std::string& model : std::vector<std::string>{"", "m<1>", aiGatewayReplyPrimaryModel(r)}) {
      EXPECT_EQ(r.toLiteIndentedJSON(model), toJSONIndent(r.toLiteJson(model), true)) << r.turn_id << " " << model;
    }
  }
}

// Whether two values are the same down to member order and floating versus whole numbers.
bool sameShape(const Json& a, const Json& b) {
  if (a.is_number_float() != b.is_number_float() || a.is_structured() != b.is_structured()) return false;
  if (toJSON(a) != toJSON(b)) return false;
  if (a.is_object()) {
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (!sameShape(ia.value(), ib.value())) return false;
    }
  }
  if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (!sameShape(a[i], b[i])) return false;
    }
  }
  return true;
}

// A reply just written is read back without decoding the file again: what the reader returns
// must be what decoding the file gives.
TEST(HistoryFiles, ReplyReadBackEqualsDecodingTheFile) {
  test::TempHome home;
  std::vector<std::pair<std::string, aiGatewayReplySnapshot>> cases;
  cases.emplace_back("sample", sampleReply());
  cases.emplace_back("empty", aiGatewayReplySnapshot{});
  {
    auto r = sampleReply();
    r.items.push_back(Json{{"z", Json::array({Json{{"b", 1}, {"a", -2}}})}, {"id", 4}, {"e", Json::object()},
                           {"u", std::numeric_limits<uint64_t>::max()}, {"t", "<\u2028\n"}});
    r.items.push_back(Json("not an object"));
    r.items.push_back(Json::array({1}));
    r.cost_credit = 1e-7;
    r.last_stop_reason = "tool_use";
    cases.emplace_back("odd items", r);
  }
  {
    auto r = sampleReply();
    r.items.push_back(Json{{"id", 4}, {"type", "tool_use"}, {"input", Json{{"x", 2.0}, {"y", 0.5}}}});
    cases.emplace_back("floating numbers in an item", r);
  }
  {
    auto r = sampleReply();
    r.items.push_back(Json{{"id", 4}, {"type", "text"}, {"text", "bad \xff byte"}});
    cases.emplace_back("text that is not UTF-8 in an item", r);
  }
  {
    auto r = sampleReply();
    r.status = "st\xc3";
    cases.emplace_back("a field that is not UTF-8", r);
  }
  {
    auto r = sampleReply();
    r.cost_credit = std::numeric_limits<double>::infinity();
    r.history_id = 0;
    r.conversation_id = "";
    cases.emplace_back("a cost that cannot be written", r);
  }
  for (const auto& [name, reply] : cases) {
    ASSERT_TRUE(aiGatewayWriteReplySnapshot("w-1001", reply).has_value()) << name;
    const std::string file = aiGatewayHistoryDir("w-1001") + "/reply.json";
    auto decoded = parseJSON(readFile(file).value_or(""));
    ASSERT_TRUE(decoded.has_value()) << name;
    aiGatewayReplySnapshot want = aiGatewayReplySnapshot::fromJson(*decoded);
    auto got = aiGatewayReadReplySnapshotFile("w-1001");
    ASSERT_FALSE(got.err.has_value()) << name;
    EXPECT_EQ(toJSON(got.record.toJson()), toJSON(want.toJson())) << name;
    ASSERT_EQ(got.record.items.size(), want.items.size()) << name;
    for (size_t i = 0; i < want.items.size(); ++i) EXPECT_TRUE(sameShape(got.record.items[i], want.items[i])) << name << " item " << i;
  }
}

TEST(ConversationFolder, Names) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "_nil"}, {"  ", "_nil"}, {"conv.1/2", "conv_1_2"}, {"é-x", "_-x"}, {" A_b-9 ", "A_b-9"},
      {"日本", "__"}, {std::string("a\xff" "b"), "a_b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeConvID(in), want) << in;
}

TEST(HistoryFiles, CurrentAndReplyFilesMatchGoldenFiles) {
  test::TempHome home;
  auto current = sampleCurrent();
  ASSERT_TRUE(aiGatewayWriteCurrentSnapshot("w-1001", current).has_value());
  EXPECT_EQ(current.max_history_id, 2);  // the caller's record carries the numbered body
  EXPECT_FALSE(current.body.contains("history"));

  std::string h = aiGatewayHistoryDir("w-1001");
  EXPECT_EQ(h, home.stateRoot() + "/workers/w-1001/.zanu/history");
  EXPECT_EQ(linkText(h + "/current.json"), "chat/conv_1_2/current.json");
  EXPECT_EQ(readFile(h + "/chat/conv_1_2/current.json").value_or(""), fixture("current_golden.json"));

  ASSERT_TRUE(aiGatewayWriteReplySnapshot("w-1001", sampleReply()).has_value());
  EXPECT_EQ(linkText(h + "/reply.json"), "chat/conv_1_2/reply.json");
  EXPECT_EQ(readFile(h + "/reply.json").value_or(""), fixture("reply_golden.json"));

  // Read back: only the light fields, "model" being the primary model of the spans.
  auto back = aiGatewayReadReplySnapshotFile("w-1001");
  ASSERT_FALSE(back.err.has_value());
  EXPECT_EQ(back.record.model, "claude-opus-4-7");
  EXPECT_EQ(back.record.items.size(), 3u);
  EXPECT_TRUE(back.record.http_requests.empty());
  EXPECT_TRUE(back.record.tool_calls.empty());
  EXPECT_EQ(back.record.answer, "");
  auto cur = aiGatewayReadCurrentSnapshot("w-1001");
  ASSERT_FALSE(cur.err.has_value());
  EXPECT_EQ(cur.record.toJson(), current.toJson());
}

TEST(HistoryFiles, LinksAndOlderPlainFiles) {
  test::TempHome home;
  std::string h = aiGatewayHistoryDir("w-7");
  ASSERT_TRUE(aiGatewayWriteSnapshotFile("w-7", "current.json", "a", Json{{"n", 1}}).has_value());
  ino_t first = inodeOf(h + "/current.json");
  ASSERT_TRUE(aiGatewayWriteSnapshotFile("w-7", "current.json", "a", Json{{"n", 2}}).has_value());
  EXPECT_EQ(inodeOf(h + "/current.json"), first);  // the link is left alone
  EXPECT_EQ(readFile(h + "/current.json").value_or(""), "{\n  \"n\": 2\n}\n");
  ASSERT_TRUE(aiGatewayWriteSnapshotFile("w-7", "current.json", "b", Json{{"n", 3}}).has_value());
  EXPECT_EQ(linkText(h + "/current.json"), "chat/b/current.json");
  EXPECT_EQ(readFile(h + "/chat/a/current.json").value_or(""), "{\n  \"n\": 2\n}\n");

  // An older plain top-level file of conversation X moves into chat/X only when X lacks one.
  ::unlink((h + "/current.json").c_str());
  ASSERT_TRUE(writeFileDirect(h + "/current.json", R"({"conversation_id":"X","v":"old"})", 0644, false).has_value());
  ASSERT_TRUE(aiGatewayWriteSnapshotFile("w-7", "current.json", "b", Json{{"n", 4}}).has_value());
  EXPECT_EQ(readFile(h + "/chat/X/current.json").value_or(""), R"({"conversation_id":"X","v":"old"})");
  EXPECT_EQ(linkText(h + "/current.json"), "chat/b/current.json");

  ::unlink((h + "/current.json").c_str());
  ASSERT_TRUE(writeFileDirect(h + "/current.json", R"({"conversation_id":"X","v":"newer"})", 0644, false).has_value());
  ASSERT_TRUE(aiGatewayWriteSnapshotFile("w-7", "current.json", "b", Json{{"n", 5}}).has_value());
  EXPECT_EQ(readFile(h + "/chat/X/current.json").value_or(""), R"({"conversation_id":"X","v":"old"})");

  // No temporary file is left behind.
  for (const auto& entry : tree(h)) EXPECT_EQ(entry.find("tmp"), std::string::npos) << entry;
}

TEST(HistoryFiles, SameBytesLeaveTheFileAloneOtherBytesReplaceIt) {
  test::TempHome home;
  const std::string dir = home.root() + "/snap";
  const std::string path = dir + "/reply.json";
  const std::string two = "{\n  \"n\": 2\n}\n";
  ASSERT_TRUE(aiGatewayWriteJSONAtomic(path, Json{{"n", 1}}).has_value());
  ino_t first = inodeOf(path);
  ASSERT_TRUE(aiGatewayWriteJSONAtomic(path, Json{{"n", 1}}).has_value());
  EXPECT_EQ(inodeOf(path), first);  // not replaced

  // Same size, other bytes: replaced by a whole new file.
  ASSERT_TRUE(aiGatewayWriteJSONAtomic(path, Json{{"n", 2}}).has_value());
  EXPECT_EQ(readFile(path).value_or(""), two);
  EXPECT_NE(inodeOf(path), first);

  // Someone else rewrote it in place with the same length: the write still lands.
  ASSERT_TRUE(writeFileDirect(path, "{\n  \"n\": 3\n}\n", 0644, false).has_value());
  ASSERT_TRUE(aiGatewayWriteJSONAtomic(path, Json{{"n", 2}}).has_value());
  EXPECT_EQ(readFile(path).value_or(""), two);
  ASSERT_TRUE(aiGatewayWriteJSONAtomic(path, Json{{"n", 12345}}).has_value());
  EXPECT_EQ(readFile(path).value_or(""), "{\n  \"n\": 12345\n}\n");

  // A link in the file's place is replaced by the file, its target left as it was.
  ASSERT_TRUE(writeFileDirect(dir + "/other.json", "other", 0644, false).has_value());
  ::unlink(path.c_str());
  ASSERT_EQ(::symlink("other.json", path.c_str()), 0);
  ASSERT_TRUE(aiGatewayWriteJSONAtomic(path, Json{{"n", 2}}).has_value());
  EXPECT_EQ(linkText(path), "");
  EXPECT_EQ(readFile(path).value_or(""), two);
  EXPECT_EQ(readFile(dir + "/other.json").value_or(""), "other");

  // Only the two files remain: every swapped-out old file and temporary is gone.
  EXPECT_EQ(tree(dir), (std::vector<std::string>{"other.json", "reply.json"}));
}

TEST(HistoryFiles, WritersOfOneFileAtOnceEachLeaveAWholeFileAndTheLastBytesWin) {
  test::TempHome home;
  const std::string dir = home.root() + "/snap";
  const std::string path = dir + "/reply.json";
  constexpr int kThreads = 8, kWrites = 40;
  // A caller whose bytes a later one replaced may return before any write of the crowd has
  // landed: the file is there before the crowd comes.
  ASSERT_TRUE(aiGatewayWriteJSONAtomic(path, Json{{"writer", "first"}}).has_value());
  std::atomic<int> failures{0}, torn{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int k = 0; k < kWrites; ++k) {
        // Sizes vary, so a file read while another is swapped in would show torn.
        Json value{{"writer", t}, {"k", k}, {"pad", std::string(static_cast<size_t>(k * 37 % 900), 'x')}};
        if (!aiGatewayWriteJSONAtomic(path, value)) ++failures;
        auto back = parseJSON(readFile(path).value_or(""));
        if (!back || !back->is_object() || !back->contains("writer")) ++torn;
      }
    });
  }
  for (auto& th : writers) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  // The bytes handed in last are some writer's last: with every writer returned, they are in.
  auto settled = parseJSON(readFile(path).value_or(""));
  ASSERT_TRUE(settled && settled->is_object() && settled->contains("k"));
  EXPECT_EQ((*settled)["k"], kWrites - 1);
  // A write after the crowd lands whole, and no temporary is left behind.
  ASSERT_TRUE(aiGatewayWriteJSONAtomic(path, Json{{"writer", "last"}}).has_value());
  EXPECT_EQ(readFile(path).value_or(""), "{\n  \"writer\": \"last\"\n}\n");
  EXPECT_EQ(tree(dir), (std::vector<std::string>{"reply.json"}));
}

// A writer that hands in its bytes while another write of the file is under way waits for
// its own: when the long write ends, the file is replaced once more before the second writer
// returns.
TEST(HistoryFiles, AWriterArrivingDuringAnotherWriteReturnsWithItsOwnBytesIn) {
  test::TempHome home;
  const std::string dir = home.root() + "/snap";
  const std::string path = dir + "/reply.json";
  ASSERT_TRUE(aiGatewayWriteJSONAtomic(path, Json{{"who", "first"}}).has_value());
  std::thread big([&] {
    EXPECT_TRUE(aiGatewayWriteJSONAtomic(path, Json{{"who", "big"}, {"pad", std::string(48u << 20, 'x')}}).has_value());
  });
  // The long write is under way once its temporary file shows.
  auto writing = [&] {
    for (const auto& name : tree(dir)) {
      if (name.starts_with("reply.json.tmp.")) return true;
    }
    return false;
  };
  for (int i = 0; i < 20000 && !writing(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  ASSERT_TRUE(aiGatewayWriteJSONAtomic(path, Json{{"who", "small"}}).has_value());
  EXPECT_EQ(readFile(path).value_or(""), "{\n  \"who\": \"small\"\n}\n");
  big.join();
  EXPECT_EQ(readFile(path).value_or(""), "{\n  \"who\": \"small\"\n}\n");
}

TEST(HistoryFiles, ReplyWriteFailsButTheLiveStoreHoldsTheWholeReply) {
  test::TempHome home;
  std::string h = aiGatewayHistoryDir("w-8");
  ASSERT_TRUE(mkdirAll(h).has_value());
  ASSERT_TRUE(writeFileDirect(h + "/chat", "in the way", 0644, false).has_value());
  auto reply = sampleReply();
  EXPECT_FALSE(aiGatewayWriteReplySnapshot("w-8", reply).has_value());
  auto live = aiGatewayGetLiveReplySnapshot(" w-8 ");
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->http_requests.size(), 1u);
  EXPECT_EQ(live->status_map, reply.status_map);
  EXPECT_EQ(live->toJson(), reply.toJson());
  // A copy handed out shares nothing with the stored entry.
  live->items[0]["thinking"] = "changed";
  EXPECT_EQ(aiGatewayGetLiveReplySnapshot("w-8")->items[0]["thinking"], "hmm");
  EXPECT_FALSE(aiGatewayGetLiveReplySnapshot("  ").has_value());
  EXPECT_FALSE(aiGatewayGetLiveReplySnapshot("w-unknown").has_value());
}

TEST(HistoryFiles, Readers) {
  test::TempHome home;
  auto missing = aiGatewayReadCurrentSnapshot("w-9");
  EXPECT_TRUE(missing.err.has_value());
  EXPECT_TRUE(missing.notExist);
  EXPECT_TRUE(missing.record.turn_id.empty());

  std::string h = aiGatewayHistoryDir("w-9");
  ASSERT_TRUE(mkdirAll(h).has_value());
  ASSERT_TRUE(writeFileDirect(h + "/current.json", " \n ", 0644, false).has_value());
  auto blank = aiGatewayReadCurrentSnapshot("w-9");
  EXPECT_FALSE(blank.err.has_value());
  EXPECT_TRUE(blank.record.turn_id.empty());

  ASSERT_TRUE(writeFileDirect(h + "/current.json", R"({"turn_id":"t","status":"th)", 0644, false).has_value());
  auto broken = aiGatewayReadCurrentSnapshot("w-9");
  EXPECT_TRUE(broken.err.has_value());
  EXPECT_FALSE(broken.notExist);
  EXPECT_TRUE(broken.record.turn_id.empty());

  // Members of the wrong type read as absent.
  ASSERT_TRUE(writeFileDirect(h + "/reply.json", R"({"turn_id":7,"status":"done","items":"x","models":[" ","m2"],
      "http_requests":[{"model":" span-model "}],"input_tokens":12.9})", 0644, false).has_value());
  auto lenient = aiGatewayReadReplySnapshotFile("w-9");
  ASSERT_FALSE(lenient.err.has_value());
  EXPECT_EQ(lenient.record.turn_id, "");
  EXPECT_EQ(lenient.record.status, "done");
  EXPECT_EQ(lenient.record.input_tokens, 12);
  EXPECT_EQ(aiGatewayReplyPrimaryModel(lenient.record), "span-model");
}

TEST(HistoryFiles, PrimaryModel) {
  aiGatewayReplySnapshot r;
  EXPECT_EQ(aiGatewayReplyPrimaryModel(r), "");
  r.model = " own ";
  EXPECT_EQ(aiGatewayReplyPrimaryModel(r), "own");
  r.http_requests.resize(2);
  r.http_requests[1].model = "second";
  EXPECT_EQ(aiGatewayReplyPrimaryModel(r), "second");
  r.models = {" first ", "x"};
  EXPECT_EQ(aiGatewayReplyPrimaryModel(r), "first");
  r.models = {"", "x"};
  EXPECT_EQ(aiGatewayReplyPrimaryModel(r), "second");
}

TEST(HistoryDir, MovesAndCopiesFromOlderLayouts) {
  test::TempHome home;
  const std::string workers = home.stateRoot() + "/workers";
  // Database closed: the workers folder, and nothing is created by the lookup.
  EXPECT_EQ(aiGatewayHistoryDir("w-1001"), workers + "/w-1001/.zanu/history");
  EXPECT_FALSE(fileExists(workers + "/w-1001"));

  home.initDatabase();
  const std::string ws = home.root() + "/ws";
  ASSERT_TRUE(db()->exec("INSERT INTO agent_config (pane_id, termd_port, workspace) VALUES ('w-1001:main.0', 1001, ?)",
                         {"  " + ws + " "})
                  .has_value());
  ASSERT_TRUE(mkdirAll(workers + "/w-1001/.zanu/history").has_value());
  ASSERT_TRUE(writeFileDirect(workers + "/w-1001/.zanu/history/reply.json", "{}", 0644, false).has_value());
  ASSERT_TRUE(mkdirAll(workers + "/w-1001/.history").has_value());
  ASSERT_TRUE(writeFileDirect(workers + "/w-1001/.history/current.json", "old-current", 0644, false).has_value());
  ASSERT_TRUE(writeFileDirect(workers + "/w-1001/.history/system_prompt.txt", "old-prompt", 0644, false).has_value());
  ASSERT_TRUE(mkdirAll(workers + "/w-1001/history").has_value());
  ASSERT_TRUE(writeFileDirect(workers + "/w-1001/history/current.json", "older-current", 0644, false).has_value());

  std::string h = aiGatewayHistoryDir("w-1001");
  EXPECT_EQ(h, ws + "/.zanu/history");
  EXPECT_EQ(readFile(h + "/reply.json").value_or(""), "{}");  // moved
  EXPECT_FALSE(fileExists(workers + "/w-1001/.zanu/history"));
  EXPECT_EQ(readFile(h + "/current.json").value_or(""), "old-current");  // the first older place wins
  EXPECT_EQ(readFile(h + "/system_prompt.txt").value_or(""), "old-prompt");
  EXPECT_EQ(aiGatewaySystemPromptPath("w-1001"), h + "/system_prompt.txt");
  EXPECT_EQ(aiGatewayReplySnapshotPath("w-1001"), h + "/reply.json");

  // A pane without a workspace keeps the workers folder.
  EXPECT_EQ(aiGatewayHistoryDir("w-1002"), workers + "/w-1002/.zanu/history");
}

// The worker folder is an agent's place: a ".zanu" there that is a link to another folder
// never has that folder's "history" carried into the workspace.
TEST(HistoryDir, MovesNothingThroughALinkInTheWorkerFolder) {
  test::TempHome home;
  home.initDatabase();
  const std::string workers = home.stateRoot() + "/workers";
  const std::string ws = home.root() + "/ws", outside = home.root() + "/outside";
  ASSERT_TRUE(db()->exec("INSERT INTO agent_config (pane_id, termd_port, workspace) VALUES ('w-1003:main.0', 1003, ?)",
                         {ws})
                  .has_value());
  ASSERT_TRUE(mkdirAll(outside + "/history").has_value());
  ASSERT_TRUE(writeFileDirect(outside + "/history/notes.txt", "elsewhere", 0644, false).has_value());
  ASSERT_TRUE(mkdirAll(workers + "/w-1003").has_value());
  ASSERT_EQ(::symlink(outside.c_str(), (workers + "/w-1003/.zanu").c_str()), 0);

  EXPECT_EQ(aiGatewayHistoryDir("w-1003"), ws + "/.zanu/history");
  EXPECT_EQ(readFile(outside + "/history/notes.txt").value_or(""), "elsewhere");
  EXPECT_FALSE(fileExists(ws + "/.zanu/history/notes.txt"));
}

TEST(HistoryDir, AgentIDsThatAreNotPlainNamesReachNoFile) {
  test::TempHome home;
  auto before = tree(home.root());
  const std::vector<std::string> ids = {"../x", "..", ".", "", "  ", "a/b", "a\\b", std::string("a\0b", 3)};
  for (const auto& id : ids) {
    EXPECT_EQ(aiGatewayHistoryDir(id), "") << id;
    EXPECT_EQ(aiGatewayConversationDir(id, "c"), "") << id;
    auto current = sampleCurrent();
    auto st = aiGatewayWriteCurrentSnapshot(id, current);
    ASSERT_FALSE(st.has_value()) << id;
    EXPECT_EQ(st.error().message, "invalid agent id");
    EXPECT_FALSE(aiGatewayWriteReplySnapshot(id, sampleReply()).has_value()) << id;
    EXPECT_TRUE(aiGatewayReadCurrentSnapshot(id).record.turn_id.empty());
  }
  EXPECT_EQ(tree(home.root()), before);
  EXPECT_FALSE(fileExists(home.stateRoot() + "/x"));
}

}  // namespace
}  // namespace zanu
