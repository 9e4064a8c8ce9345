#include "panes/send_worker.h"

#include <cstdlib>
#include <algorithm>
#include <future>
#include <thread>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "panes/send_pane_fixture.h"
#include "panes/send_routes.h"
#include "support/http_test_client.h"
#include "support/test_server.h"

namespace zanu {
namespace {

using test::SendPaneTest;

TEST(SendWorkerPure, MergeJoinsTextsWithOneLineFeed) {
  auto reqs = [](std::vector<std::string> texts) {
    std::vector<paneSendRequest> out;
    for (auto& t : texts) out.push_back({t, nullptr});
    return out;
  };
  EXPECT_EQ(mergePaneSendBatch({}), "");
  EXPECT_EQ(mergePaneSendBatch(reqs({"a"})), "a");
  EXPECT_EQ(mergePaneSendBatch(reqs({"a", "b"})), "a\nb");
  // Blank texts keep their place: a merged blank becomes an empty line.
  EXPECT_EQ(mergePaneSendBatch(reqs({"a", "", "c\n"})), "a\n\nc\n");
}

TEST(SendWorkerPure, TakeBatchTakesEverythingWaitingInOrder) {
  paneSendWorker worker(4);
  for (const char* t : {"1", "2", "3"}) worker.put({t, nullptr});
  auto batch = worker.takeBatch();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(mergePaneSendBatch(batch), "1\n2\n3");
  EXPECT_EQ(worker.waiting(), 0u);
}

TEST_F(SendPaneTest, RequestsWaitingDuringADeliveryArriveAsOnePrompt) {
  const std::string readyFile = dir() + "/ready";
  startSession("w-1002", fakeAgentCommand("claude", "agent",
                                          "--busy 2 --ready-file " + shellQuote(readyFile)));
  addRow("w-1002:main.0", "claude");
  test::TestServer server(handleSend);
  auto post = [&](const std::string& text) {
    return std::async(std::launch::async, [&server, text] {
      return test::httpPost(server.url("/api/tmux/send"),
                            toJSON(Json{{"win_id", "w-1002"}, {"text", text}}));
    });
  };

  // The first delivery waits for the agent; meanwhile "b" and "c" queue up behind it.
  auto a = post("a");
  ASSERT_TRUE(test::eventually([] { return hasStep("ready-wait-start"); }));
  auto found = getPaneSendWorker("w-1002");
  ASSERT_TRUE(found.has_value());
  auto worker = *found;
  auto b = post("b");
  ASSERT_TRUE(test::eventually([&] { return worker->waiting() == 1; }));
  auto c = post("c");
  ASSERT_TRUE(test::eventually([&] { return worker->waiting() == 2; }));
  ASSERT_TRUE(writeFileAtomic(readyFile, "").has_value());

  for (auto* f : {&a, &b, &c}) {
    auto resp = f->get();
    EXPECT_EQ(resp.status, 200) << resp.body << resp.error;
    EXPECT_EQ(resp.body, "{\"success\":true,\"win_id\":\"w-1002\"}\n");
  }
  auto requests = traceStep("request");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].text, "a");
  EXPECT_EQ(requests[1].text, "b\nc");
  auto sends = traceStep("send-text");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(getString(sends[1].fields, "mode"), "bracketed-paste");
  EXPECT_NE(logText().find("[tmux-send-queue] pane=\"w-1002\" merged=2 line_count=2 rune_count=3"),
            std::string::npos);
  const std::string want = "a\r\x1b[200~b\nc\x1b[201~\r";
  EXPECT_EQ(waitRecorded("agent", want), want);
}

TEST_F(SendPaneTest, BlankSubmittedTextAloneIsRefused) {
  auto r = sendTextToPane("w-1002", " \n\t", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().StatusCode, 400);
  EXPECT_EQ(r.error().Message, "text required");
  EXPECT_TRUE(r.error().RestoreInput);
  EXPECT_FALSE(r.error().PaneUpdated);
}

// A tmux that hangs on typing: every caller still gets an answer, and the worker lives on.
TEST_F(SendPaneTest, HungTmuxFailsTheSendInsteadOfBlockingTheCaller) {
  startSession("w-1002", fakeAgentCommand("plain", "agent"));
  const std::string realTmux = lookPath("tmux");
  ASSERT_FALSE(realTmux.empty());
  const std::string binDir = dir() + "/bin";
  ASSERT_TRUE(mkdirAll(binDir).has_value());
  const std::string wrapper = binDir + "/tmux";
  ASSERT_TRUE(writeFileAtomic(wrapper,
                              "#!/bin/sh\n"
                              "if [ \"$1\" = send-keys ]; then sleep 60; fi\n"
                              "exec " + shellQuote(realTmux) + " \"$@\"\n",
                              0755)
                  .has_value());
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (binDir + ":" + oldPath).c_str(), 1);
  SendTimings t = test::fastSendTimings();
  t.tmuxTimeout = std::chrono::milliseconds(300);
  setSendTimings(t);

  for (int i = 0; i < 2; ++i) {
    auto r = sendTextToPane("w-1002", "hi", true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().StatusCode, 500);
    EXPECT_TRUE(r.error().Message.starts_with("failed to send text: tmux timed out"))
        << r.error().Message;
  }
  auto direct = sendTextToPane("w-1002", "hi", false);
  ASSERT_FALSE(direct.has_value());
  EXPECT_TRUE(direct.error().Message.starts_with("failed to send text without submit: "))
      << direct.error().Message;
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(recorded("agent"), "");
}

TEST_F(SendPaneTest, IdleWorkerEndsAndALaterSendGetsAFreshOne) {
  startSession("w-1002", fakeAgentCommand("plain", "agent"));
  SendTimings t = test::fastSendTimings();
  t.workerIdle = std::chrono::milliseconds(100);
  setSendTimings(t);
  const size_t before = livePaneSendWorkers();
  ASSERT_TRUE(sendTextToPane("w-1002", "one", true).has_value());
  // The send went through a worker for the pane, which leaves the registry once it has had
  // nothing to do (on a busy machine it may have left before the send returned).
  ASSERT_TRUE(test::eventually([&] { return livePaneSendWorkers() == before; }));
  ASSERT_TRUE(sendTextToPane("w-1002", "two", true).has_value());
  EXPECT_EQ(waitRecorded("agent", "one\rtwo\r"), "one\rtwo\r");
  // Many sends racing the worker's end are all delivered.
  std::vector<std::future<SendResult>> sends;
  for (int i = 0; i < 20; ++i) {
    if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sends.push_back(
        std::async(std::launch::async, [] { return sendTextToPane("w-1002", "x", true); }));
  }
  for (auto& f : sends) EXPECT_TRUE(f.get().has_value());
  EXPECT_TRUE(test::eventually([&] {
    std::string got = recorded("agent");
    return std::count(got.begin(), got.end(), 'x') == 20;
  }));
}

TEST_F(SendPaneTest, WorkersBeyondTheLimitAreRefused) {
  EXPECT_EQ(SendTimings{}.workerLimit, 256u);
  // Room for three more workers than earlier tests of this process left behind.
  SendTimings t = test::fastSendTimings();
  t.workerLimit = livePaneSendWorkers() + 3;
  setSendTimings(t);
  // Each made-up pane leaves a worker behind until it has been idle long enough.
  std::vector<std::future<SendResult>> sends;
  for (int i = 0; i < 3; ++i) {
    sends.push_back(std::async(std::launch::async, [i] {
      return sendTextToPane("w-made-up-" + std::to_string(i), "x", true);
    }));
  }
  for (auto& f : sends) {
    auto r = f.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().StatusCode, 503) << r.error().Message;
  }
  auto refused = sendTextToPane("w-one-more", "x", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().StatusCode, 503);
  EXPECT_EQ(refused.error().Message, "send worker unavailable");
  // A pane that already has a worker is still served.
  auto again = sendTextToPane("w-made-up-0", "x", true);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().StatusCode, 503);
}

}  // namespace
}  // namespace zanu
