#include "panes/send_trace.h"

#include <cstring>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <re2/re2.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "net/http.h"
#include "support/file_mode.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

using ::testing::HasSubstr;

class FakeWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (code == 0) code = s;
  }
  size_t write(std::string_view b) override {
    if (code == 0) code = 200;
    body += b;
    return b.size();
  }
  void flush() override {}
  Result<std::unique_ptr<Conn>> hijack() override { return fail("not supported"); }
  int status() const override { return code; }

  Headers headers;
  int code = 0;
  std::string body;
};

class SendTrace : public ::testing::Test {
 protected:
  std::string sendLog() const { return readFile(home.home() + "/logs/tmux-send.log").value_or(""); }
  std::string clientLog() const {
    return readFile(home.home() + "/logs/tmux-client-trace.log").value_or("");
  }

  test::TempHome home;
  test::LogCapture logs;
};

// The file's bytes with every "ts" value replaced by TS, after checking its form.
std::string maskTimes(std::string bytes) {
  static const RE2 ts(R"re("ts":"([^"]*)")re");
  static const RE2 rfc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d))");
  re2::StringPiece rest(bytes);
  std::string value;
  while (RE2::FindAndConsume(&rest, ts, &value)) EXPECT_TRUE(RE2::FullMatch(value, rfc)) << value;
  RE2::GlobalReplace(&bytes, ts, R"("ts":"TS")");
  return bytes;
}

TEST_F(SendTrace, RecordBytes) {
  EXPECT_FALSE(isDirectory(home.home() + "/logs"));
  tmuxSendTrace t = newTmuxSendTrace("w-1001", "Claude-Code");
  struct Case {
    const char* step;
    Json fields;
    std::string text;
    std::string want;  // with "<id>" for the trace id
  };
  const std::vector<Case> cases = {
      {"request", Json{{"rune_count", 11}, {"line_count", 2}}, "hello\nworld",
       R"({"agent_type":"claude","line_count":2,"pane_id":"w-1001","rune_count":11,"step":"request","trace_id":"<id>","ts":"TS"})"
       "\n<<<\nhello\nworld\n>>>\n"},
      {"ready-wait-confirmed", nullptr, "❯ \n",
       R"({"agent_type":"claude","pane_id":"w-1001","step":"ready-wait-confirmed","trace_id":"<id>","ts":"TS"})"
       "\n<<<\n❯ \n>>>\n"},
      // The step's own "step" and "pane_id" are overwritten; markup characters are escaped.
      {"send-text-error", Json{{"step", "x"}, {"pane_id", "y"}, {"error", "<a&b>"}}, "",
       R"({"agent_type":"claude","error":"\u003ca\u0026b\u003e","pane_id":"w-1001","step":"send-text-error","trace_id":"<id>","ts":"TS"})"
       "\n"},
      {"submit-enter", Json{{"attempt", 1}, {"ok", true}}, "",
       R"({"agent_type":"claude","attempt":1,"ok":true,"pane_id":"w-1001","step":"submit-enter","trace_id":"<id>","ts":"TS"})"
       "\n"},
  };
  std::string want;
  for (const auto& c : cases) {
    logStep(&t, c.step, c.fields, c.text);
    want += replaceAll(c.want, "<id>", t.ID);
  }
  logStep(nullptr, "request", Json::object(), "lost");
  EXPECT_EQ(maskTimes(sendLog()), want);

  // The folder and file are owner-only: they hold prompts and screens.
  EXPECT_EQ(test::fileMode(home.home() + "/logs"), 0700u);
  EXPECT_EQ(test::fileMode(home.home() + "/logs/tmux-send.log"), 0600u);
  EXPECT_THAT(logs.text(), HasSubstr("[tmux-send-trace] id=\"" + t.ID + "\" pane=\"w-1001\" step=request\n"));
}

TEST_F(SendTrace, TraceIDs) {
  struct Case {
    const char* pane;
    const char* type;
    const char* paneID;
    const char* suffix;
    const char* agentType;
  };
  const std::vector<Case> cases = {
      {"w-1001", "claude", "w-1001:main.0", "-w-1001", "claude"},
      {"w-1001:main.0", "OpenAI", "w-1001:main.0", "-w-1001", "codex"},
      {"w-1001:1.0", "", "w-1001:1.0", "-w-1001_1.0", ""},
      {"w-1001:main.0:x", "unknown", "w-1001:main.0:x", "-w-1001_x", ""},
  };
  for (const auto& c : cases) {
    int64_t before = unixNanos(nowTime());
    tmuxSendTrace t = newTmuxSendTrace(c.pane, c.type);
    int64_t after = unixNanos(nowTime());
    EXPECT_EQ(t.PaneID, c.paneID);
    EXPECT_EQ(t.AgentType, c.agentType);
    ASSERT_TRUE(t.ID.ends_with(c.suffix)) << t.ID;
    auto parsed = parseInt64(t.ID.substr(0, t.ID.size() - std::strlen(c.suffix)));
    ASSERT_TRUE(parsed) << t.ID;
    int64_t ns = *parsed;
    EXPECT_GE(ns, before);
    EXPECT_LE(ns, after);
  }
}

TEST_F(SendTrace, ParallelWritersLeaveWholeRecords) {
  constexpr int kThreads = 8, kRecords = 200;
  std::vector<tmuxSendTrace> traces;
  for (int i = 0; i < kThreads; ++i) {
    traces.push_back(newTmuxSendTrace("w-" + std::to_string(2001 + i), "codex"));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kRecords; ++n) {
        // Every other record carries a multi-line text of a few kilobytes.
        std::string text;
        if (n % 2) {
          text.assign(3000, static_cast<char>('a' + i));
          text += '\n';
          text += std::to_string(n);
        }
        logStep(&traces[i], "post-submit-capture", Json{{"attempt", n}}, text);
      }
    });
  }
  for (auto& t : threads) t.join();

  std::map<std::string, int> next;  // trace id -> next expected attempt
  auto lines = splitString(sendLog(), "\n");
  ASSERT_EQ(lines.back(), "");
  lines.pop_back();
  int records = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto rec = parseJSON(lines[i]);
    ASSERT_TRUE(rec && rec->is_object()) << "line " << i << ": " << lines[i].substr(0, 80);
    std::string id = getString(*rec, "trace_id");
    int attempt = static_cast<int>(getInt(*rec, "attempt", -1));
    EXPECT_EQ(attempt, next[id]++) << id;
    if (attempt % 2) {
      ASSERT_LT(i + 4, lines.size());
      EXPECT_EQ(lines[i + 1], "<<<");
      EXPECT_EQ(lines[i + 2].size(), 3000u);
      EXPECT_EQ(lines[i + 3], std::to_string(attempt));
      EXPECT_EQ(lines[i + 4], ">>>");
      i += 4;
    }
    ++records;
  }
  EXPECT_EQ(records, kThreads * kRecords);
  ASSERT_EQ(next.size(), static_cast<size_t>(kThreads));
  for (const auto& [id, n] : next) EXPECT_EQ(n, kRecords) << id;
}

TEST_F(SendTrace, OpenFailureIsOnlyLogged) {
  // "logs" taken by a file: the folder cannot be made and the record is lost.
  ASSERT_TRUE(writeFileAtomic(home.home() + "/logs", "not a folder"));
  tmuxSendTrace t = newTmuxSendTrace("w-1002", "claude");
  logStep(&t, "request", Json::object(), "text");
  appendTmuxClientTrace(Json{{"a", 1}});
  const std::string logged = logs.text();
  EXPECT_THAT(logged, HasSubstr("[tmux-send-trace] id=\"" + t.ID + "\" step=request log-open-error="));
  EXPECT_THAT(logged, HasSubstr("[tmux-client-trace] log-open-error="));
  EXPECT_EQ(readFile(home.home() + "/logs").value_or(""), "not a folder");
}

TEST_F(SendTrace, ClientTraceRoute) {
  Request post;
  post.method = "POST";
  post.path = "/api/tmux/client-trace";
  post.remoteAddr = "127.0.0.1:54321";
  post.header.set("User-Agent", "Mozilla/5.0 <test>");
  post.body = R"({"a":1,"remote_addr":"spoofed"})";
  FakeWriter w;
  handleTmuxClientTrace(w, post);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(parseJSON(w.body), Json({{"success", true}}));

  std::string bytes = clientLog();
  ASSERT_TRUE(bytes.ends_with("\n"));
  ASSERT_EQ(splitString(bytes, "\n").size(), 2u) << bytes;  // one line
  EXPECT_EQ(maskTimes(replaceAll(bytes, "ts_server", "ts")),
            R"({"a":1,"remote_addr":"127.0.0.1:54321","ts":"TS","user_agent":"Mozilla/5.0 \u003ctest\u003e"})"
            "\n");
  EXPECT_EQ(test::fileMode(home.home() + "/logs/tmux-client-trace.log"), 0600u);

  // No User-Agent header: an empty user agent.
  Request bare = post;
  bare.header = Headers();
  bare.body = "{}";
  FakeWriter w2;
  handleTmuxClientTrace(w2, bare);
  EXPECT_EQ(w2.status(), 200);
  auto second = parseJSON(splitString(clientLog(), "\n")[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(getString(*second, "user_agent", "absent"), "");

  struct Refused {
    const char* method;
    const char* body;
    int status;
    const char* detail;
  };
  const std::vector<Refused> refused = {
      {"GET", "", 405, "method not allowed"},
      {"PUT", R"({"a":1})", 405, "method not allowed"},
      {"POST", "", 400, "invalid JSON object"},
      {"POST", "{bad", 400, "invalid JSON object"},
      {"POST", "[1,2]", 400, "invalid JSON object"},
      {"POST", "null", 400, "invalid JSON object"},
      {"POST", "\"text\"", 400, "invalid JSON object"},
  };
  const std::string tooBig = "{\"a\":\"" + std::string(kClientTraceRecordLimit, 'x') + "\"}";
  std::string before = clientLog();
  for (const auto& c : refused) {
    Request r = post;
    r.method = c.method;
    r.body = c.body;
    FakeWriter fw;
    handleTmuxClientTrace(fw, r);
    EXPECT_EQ(fw.status(), c.status) << c.method << " " << c.body;
    EXPECT_EQ(parseJSON(fw.body), Json({{"detail", c.detail}})) << c.method << " " << c.body;
  }
  Request big = post;
  big.body = tooBig;
  FakeWriter bw;
  handleTmuxClientTrace(bw, big);
  EXPECT_EQ(bw.status(), 413);
  EXPECT_EQ(clientLog(), before);
}

TEST_F(SendTrace, FullFilesStartAfreshKeepingOnePrevious) {
  setTraceFileLimit(300);
  tmuxSendTrace t = newTmuxSendTrace("w-1001", "claude");
  const std::string path = tmuxSendTraceLogPath();
  auto records = [](const std::string& bytes) {
    size_t n = 0;
    for (const auto& line : splitString(bytes, "\n")) n += line.starts_with("{") ? 1 : 0;
    return n;
  };
  size_t written = 0;
  for (; written < 40 && !fileExists(path + ".1"); ++written) {
    logStep(&t, "request", Json{{"n", written}}, "some text");
  }
  ASSERT_TRUE(fileExists(path + ".1"));
  std::string first = readFile(path + ".1").value_or("");
  EXPECT_GE(first.size(), 300u);
  // Rotation happens between records: nothing is lost or split.
  EXPECT_EQ(records(first) + records(readFile(path).value_or("")), written);
  for (int i = 0; i < 40; ++i) logStep(&t, "request", Json{{"n", i}}, "more text");
  // Still one previous file, and the current one stays near the limit.
  EXPECT_FALSE(fileExists(path + ".2"));
  EXPECT_NE(readFile(path + ".1").value_or(""), first);
  EXPECT_LT(readFile(path).value_or("").size(), 600u);
  setTraceFileLimit(kTraceFileLimit);
}

}  // namespace
}  // namespace zanu
