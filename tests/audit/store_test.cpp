#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <thread>

#include "audit/line_reader.h"
#include "audit/verify.h"
#include "audit_test_util.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "support/file_mode.h"
#include "support/log_capture.h"

namespace zanu::audit {
namespace store_test {

using testutil::AuditHome;
using testutil::sampleEvent;

std::vector<std::string> fileLines(const std::string& path) {
  auto text = readFile(path);
  if (!text) return {};
  auto lines = splitString(*text, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

class StoreTest : public ::testing::Test {
 protected:
  void TearDown() override {
    setAuditClockForTest({});
    setEventIDSourceForTest({});
  }
  AuditHome home;
};

TEST_F(StoreTest, CanonicalBytesMatchAnIndependentEncoding) {
  Envelope env;
  env.AgentID = "w-1002";
  env.AgentType = "claude";
  env.SourceChannel = "mitm";
  env.Provider = "anthropic";
  env.Model = "m<1>";
  env.Direction = "outbound";
  env.Payload = "hello";
  env.submitWallNs = 1778832062500000000;
  env.submitMonoNs = 12345;
  env.eventID = "evt_1";
  Event e = buildEvent("host_0123456789abcdef", "sha256:DEFAULT", env);
  e.findings.push_back({"secret.jwt", "1", "high", "secret", 1, {{0, 3, "a&b\xE2\x80\xA8", "", ""}}});
  e.decision = {false, true, "notify", true, "open"};

  const std::string expected =
      R"({"id":"evt_1","schema_version":"1","rules_version":"2026.05.15-skeleton","ts":"2026-05-15T08:01:02.5Z",)"
      R"("ts_monotonic":12345,"prev_hash":"sha256:GENESIS","self_hash":"","identity":{"machine_id":)"
      R"("host_0123456789abcdef","agent_id":"w-1002","agent_type":"claude","user_id":"","session_id":"",)"
      R"("source_channel":"mitm"},"subject":{"turn_id":"","conversation_id":"","provider":"anthropic",)"
      R"("model":"m\u003c1\u003e","direction":"outbound","payload_size":5,"payload_ref":"","payload_sha256":)"
      R"("sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},"findings":[{"rule_id":)"
      R"("secret.jwt","rule_version":"1","severity":"high","category":"secret","match_count":1,"spans":)"
      R"([{"start":0,"end":3,"preview":"a\u0026b\u2028"}]}],"decision":{"evaluated_inline":false,)"
      R"("evaluated_async":true,"action":"notify","applied":true,"fail_mode":"open"},"meta":)"
      R"({"scanner_duration_ms":0,"pipeline_error":"","policy_hash":"sha256:DEFAULT"}})";

  auto store = home.openStore();
  auto linked = store->Append(e);
  ASSERT_TRUE(linked) << linked.error().message;
  std::string self = "sha256:" + sha256Hex(expected);
  EXPECT_EQ(linked->self_hash, self);
  auto lines = fileLines(agentAuditPath(home.workersRoot(), "w-1002"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], replaceAll(expected, R"("self_hash":"")", R"("self_hash":")" + self + "\""));

  // Null and empty lists hash alike; the stored self hash never counts, prev_hash does.
  auto parsed = parseEventLine(replaceAll(lines[0], R"("spans":[{"start":0,"end":3,"preview":"a\u0026b\u2028"}])",
                                          R"("spans":null)"));
  ASSERT_TRUE(parsed);
  Event noSpans = e;
  noSpans.findings[0].spans.clear();
  noSpans.prev_hash = std::string(kGenesisHash);
  EXPECT_EQ(*ComputeSelfHash(*parsed), *ComputeSelfHash(noSpans));
  noSpans.self_hash = "sha256:whatever";
  EXPECT_EQ(*ComputeSelfHash(*parsed), *ComputeSelfHash(noSpans));
  noSpans.prev_hash = "sha256:other";
  EXPECT_NE(*ComputeSelfHash(*parsed), *ComputeSelfHash(noSpans));
}

TEST_F(StoreTest, ThreeEventsMakeTwoChainsWithStateFilesAndPrivateModes) {
  auto store = home.openStore();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(store->Append(sampleEvent("w-1002", "a&b\xE2\x80\xA8")));
  std::string agentFile = agentAuditPath(home.workersRoot(), "w-1002");
  auto lines = fileLines(agentFile);
  ASSERT_EQ(lines.size(), 3u);
  auto first = parseEventLine(lines[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->prev_hash, "sha256:GENESIS");
  auto last = parseEventLine(lines[2]);
  auto state = readFile(agentChainStatePath(home.workersRoot(), "w-1002"));
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, "{\n  \"last_hash\": \"" + last->self_hash + "\",\n  \"last_event_id\": \"" + last->id +
                        "\",\n  \"count\": 3\n}\n");
  auto index = fileLines(indexPathForDay(home.auditRoot(), nowTime()));
  ASSERT_EQ(index.size(), 3u);
  auto idx0 = parseEventLine(index[0]);
  EXPECT_EQ(idx0->id, first->id);
  EXPECT_EQ(idx0->prev_hash, "sha256:GENESIS");
  EXPECT_EQ(parseEventLine(index[1])->prev_hash, idx0->self_hash);

  EXPECT_EQ(test::fileMode(agentFile), 0600u);
  EXPECT_EQ(test::fileMode(agentChainStatePath(home.workersRoot(), "w-1002")), 0600u);
  EXPECT_EQ(test::fileMode(pathDir(agentFile)), 0700u);
  EXPECT_EQ(test::fileMode(home.auditRoot() + "/index"), 0700u);
  EXPECT_EQ(test::fileMode(home.auditRoot() + "/chain-state.json"), 0600u);

  auto reps = VerifyAll(home.auditRoot(), home.workersRoot());
  ASSERT_TRUE(reps);
  ASSERT_EQ(reps->size(), 2u);
  for (auto& r : *reps) EXPECT_TRUE(r.Errors.empty()) << r.Path << ": " << r.Errors[0].Kind;
}

TEST_F(StoreTest, MachineIDIsMadeOnceAndReplacesABlankFile) {
  resetMachineIDForTest();
  std::string dir = home.auditRoot();
  ASSERT_TRUE(mkdirAll(dir, 0700));
  ASSERT_TRUE(writeFileAtomic(dir + "/machine_id", "  \n", 0600));
  auto id = MachineID(dir);
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::regex_match(*readFile(dir + "/machine_id"), std::regex("host_[0-9a-f]{16}\n")));
  EXPECT_EQ(test::fileMode(dir + "/machine_id"), 0600u);
  EXPECT_EQ(*MachineID(home.root() + "/elsewhere"), *id);
  resetMachineIDForTest();
  EXPECT_EQ(*MachineID(dir), *id);  // read back from the file
  resetMachineIDForTest();
}

TEST_F(StoreTest, AgentIDsThatAreNotOneFolderAreRefusedAndCreateNothing) {
  auto store = home.openStore();
  for (std::string id : {std::string(""), std::string(".."), std::string("a/b"), std::string("a\\b"),
                         std::string("a\0b", 3), std::string("."), std::string("a\nb")}) {
    auto r = store->Append(sampleEvent(id));
    ASSERT_FALSE(r) << quoteQ(id);
    if (id.empty()) {
      EXPECT_EQ(r.error().message, "audit: empty agent_id");
    }
  }
  EXPECT_FALSE(fileExists(home.workersRoot()));
  EXPECT_TRUE(fileLines(indexPathForDay(home.auditRoot(), nowTime())).empty());
}

TEST_F(StoreTest, IndexFilesAcrossMidnightVerifyAsOneChain) {
  TimePoint t = fromUnixNanos(1778889599900000000);  // 2026-05-15T23:59:59.9Z
  setAuditClockForTest([&] { return t; });
  auto store = home.openStore();
  ASSERT_TRUE(store->Append(sampleEvent("w-1002")));
  t = fromUnixNanos(1778889600100000000);  // 2026-05-16T00:00:00.1Z
  ASSERT_TRUE(store->Append(sampleEvent("w-1003")));
  auto day1 = fileLines(home.auditRoot() + "/index/2026-05-15.ndjson");
  auto day2 = fileLines(home.auditRoot() + "/index/2026-05-16.ndjson");
  ASSERT_EQ(day1.size(), 1u);
  ASSERT_EQ(day2.size(), 1u);
  EXPECT_EQ(parseEventLine(day2[0])->prev_hash, parseEventLine(day1[0])->self_hash);
  auto reps = VerifyAll(home.auditRoot(), home.workersRoot());
  ASSERT_TRUE(reps);
  ASSERT_EQ(reps->size(), 4u);
  for (auto& r : *reps) EXPECT_TRUE(r.Errors.empty()) << r.Path;

  // The newest index line lost: the index state is ahead of the files.
  ASSERT_TRUE(writeFileAtomic(home.auditRoot() + "/index/2026-05-16.ndjson", "", 0600));
  reps = VerifyAll(home.auditRoot(), home.workersRoot());
  ASSERT_TRUE(reps);
  ASSERT_FALSE((*reps)[1].Errors.empty());
  EXPECT_EQ((*reps)[1].Errors[0].Kind, "state_mismatch");
}

TEST_F(StoreTest, AFailedLineWriteChangesNothingAndTheNextEventLinksCleanly) {
  auto store = home.openStore();
  ASSERT_TRUE(store->Append(sampleEvent("w-1002")));
  std::string statePath = agentChainStatePath(home.workersRoot(), "w-1002");
  std::string before = *readFile(statePath);
  std::string fileBefore = *readFile(agentAuditPath(home.workersRoot(), "w-1002"));
  store->setLineWriterForTest([](const std::string&, std::string_view) -> Status { return fail("disk full"); });
  auto r = store->Append(sampleEvent("w-1002"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "audit: append agent ndjson: disk full");
  EXPECT_EQ(*readFile(statePath), before);
  EXPECT_EQ(*readFile(agentAuditPath(home.workersRoot(), "w-1002")), fileBefore);
  store->setLineWriterForTest({});
  ASSERT_TRUE(store->Append(sampleEvent("w-1002")));
  auto reps = VerifyAll(home.auditRoot(), home.workersRoot());
  ASSERT_TRUE(reps);
  for (auto& rep : *reps) EXPECT_TRUE(rep.Errors.empty()) << rep.Path << " " << rep.Errors[0].Detail;
}

TEST_F(StoreTest, AStateBehindItsFileIsRecoveredAtOpen) {
  std::string statePath = agentChainStatePath(home.workersRoot(), "w-1002");
  std::string behind;
  {
    auto store = home.openStore();
    ASSERT_TRUE(store->Append(sampleEvent("w-1002")));
    behind = *readFile(statePath);
    ASSERT_TRUE(store->Append(sampleEvent("w-1002")));
  }
  ASSERT_TRUE(writeFileAtomic(statePath, behind, 0600));  // as if the process died between the writes
  test::LogCapture logs;
  auto store = home.openStore();
  ASSERT_TRUE(store->Append(sampleEvent("w-1002")));
  EXPECT_TRUE(logs.contains("[audit] chain state behind its file, recovered " + statePath));
  auto rep = VerifyFile(agentAuditPath(home.workersRoot(), "w-1002"), statePath);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->EventCount, 3);
  EXPECT_TRUE(rep->Errors.empty());
}

TEST_F(StoreTest, AMissingStateBesideEventsIsABreakNotARecovery) {
  // The last two of five lines cut and the state removed: the three left would pass for a
  // whole chain if the state were rebuilt from them.
  std::string statePath = agentChainStatePath(home.workersRoot(), "w-1002");
  std::string file = agentAuditPath(home.workersRoot(), "w-1002");
  {
    auto store = home.openStore();
    for (int i = 0; i < 5; i++) ASSERT_TRUE(store->Append(sampleEvent("w-1002")));
  }
  auto ls = splitString(*readFile(file), "\n");
  ASSERT_TRUE(writeFileAtomic(file, ls[0] + "\n" + ls[1] + "\n" + ls[2] + "\n", 0600));
  ASSERT_EQ(::unlink(statePath.c_str()), 0);
  test::LogCapture logs;
  auto store = home.openStore();
  auto e = store->Append(sampleEvent("w-1002"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->prev_hash, kGenesisHash);
  EXPECT_TRUE(logs.contains("[audit] chain state missing beside a log that holds events, next event links from "
                            "genesis (a chain break): " + statePath));
  EXPECT_FALSE(logs.contains("recovered"));
  auto rep = VerifyFile(file, statePath);
  ASSERT_TRUE(rep);
  ASSERT_FALSE(rep->Errors.empty());
  EXPECT_EQ(rep->Errors[0].Kind, "chain_break");
  EXPECT_EQ(rep->Errors[0].LineNum, 4);
}

TEST_F(StoreTest, ConcurrentAppendsOfOneAgentKeepLinkOrder) {
  auto store = home.openStore();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 10; i++) ASSERT_TRUE(store->Append(sampleEvent("w-1002")));
    });
  for (auto& t : ts) t.join();
  auto reps = VerifyAll(home.auditRoot(), home.workersRoot());
  ASSERT_TRUE(reps);
  int64_t events = 0;
  for (auto& r : *reps) {
    EXPECT_TRUE(r.Errors.empty()) << r.Path;
    events += r.EventCount;
  }
  EXPECT_EQ(events, 80);
}

TEST_F(StoreTest, AnUnparsableStateMakesTheAgentsAppendsFail) {
  std::string statePath = agentChainStatePath(home.workersRoot(), "w-1002");
  ASSERT_TRUE(mkdirAll(pathDir(statePath), 0700));
  ASSERT_TRUE(writeFileAtomic(statePath, "not json", 0600));
  auto store = home.openStore();
  auto r = store->Append(sampleEvent("w-1002"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("audit: parse chain state " + statePath + ": "))
      << r.error().message;
  EXPECT_TRUE(store->Append(sampleEvent("w-1003")));
}

TEST(LineReaderTest, KeepsBytesAndReportsAMissingLastLineEnd) {
  test::TempHome home;
  std::string path = home.root() + "/f";
  ASSERT_TRUE(writeFileAtomic(path, std::string("a\0b\n\n c \nlast", 13), 0600));
  auto r = LineReader::open(path);
  ASSERT_TRUE(r);
  std::string line;
  std::vector<std::pair<std::string, bool>> got;
  while (*r->next(line)) got.push_back({line, r->lineEnded()});
  std::vector<std::pair<std::string, bool>> want{
      {std::string("a\0b", 3), true}, {"", true}, {" c ", true}, {"last", false}};
  EXPECT_EQ(got, want);
}

// Lines across the reader's 1 MiB reads: one ending right at a read's end, one of several
// reads, one at the 8 MiB limit; a line past the limit fails, the lines before it stand.
TEST(LineReaderTest, LinesAcrossReadsAndTheLimit) {
  test::TempHome home;
  const size_t mib = 1 << 20;
  const std::vector<std::string> lines = {std::string(mib - 1, 'a'), std::string(3 * mib + 7, 'b'), "c",
                                          std::string(kMaxLineBytes, 'd'), ""};
  std::string path = home.root() + "/f";
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  ASSERT_TRUE(writeFileAtomic(path, text + std::string(kMaxLineBytes + 1, 'e') + "\nnever", 0600));
  auto r = LineReader::open(path);
  ASSERT_TRUE(r);
  std::string_view line;
  for (const auto& want : lines) {
    auto more = r->next(line);
    ASSERT_TRUE(more && *more);
    EXPECT_EQ(line.size(), want.size());
    EXPECT_TRUE(line == want);
  }
  auto more = r->next(line);
  ASSERT_FALSE(more);
  EXPECT_NE(more.error().message.find("line longer than 8 MiB"), std::string::npos);
}

}  // namespace store_test
}  // namespace zanu::audit
