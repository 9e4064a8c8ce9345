// The current-reply route of a pane without "context.json", whose context window is looked up
// among Codex's rollout files, with 10 and with 300,000 session files under ~/.codex/sessions
// (spread over two years of dated folders, the newest written last). The rollout cache is
// emptied before each call (not timed), so every call pays for the lookup, as one does every
// 30 seconds per pane. The pane's own rollout is either absent (a miss: every head the lookup
// may read is read) or the newest file (a hit). The two sizes should cost about the same.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/fd.h"
#include "base/files.h"
#include "history/current_reply.h"
#include "net/response_recorder.h"
#include "support/history_fixture.h"
#include "support/temp_home.h"

namespace {

using namespace zanu;

constexpr const char* kMissAgent = "w-9301";
constexpr const char* kHitAgent = "w-9302";

// A home with `files` rollout files: the oldest ones empty (only their names and times count
// until a head is read), the newest 200 with a head naming another workspace, and the hit
// agent's rollout written last.
struct SessionsSetup {
  test::TempHome home;
  explicit SessionsSetup(size_t files) {
    home.initDatabase();
    for (const char* agent : {kMissAgent, kHitAgent}) {
      test::writeHistoryFile(agent, "reply.json", R"({"turn_id":"t","status":"working","models":["gpt-5"]})");
    }
    const std::string sessions = home.home() + "/.codex/sessions";
    constexpr size_t kDays = 2 * 12 * 28;
    const size_t perDay = std::max<size_t>(1, (files + kDays - 1) / kDays);
    const std::string head = R"({"type":"session_meta","payload":{"cwd":")" + home.stateRoot() + "/workers/w-other\"}}\n";
    size_t made = 0;
    std::string dir;
    for (size_t day = 0; made < files; ++day) {
      char rel[32];
      std::snprintf(rel, sizeof rel, "/%04zu/%02zu/%02zu", 2025 + day / (12 * 28), 1 + day / 28 % 12, 1 + day % 28);
      dir = sessions + rel;
      std::filesystem::create_directories(dir);
      for (size_t i = 0; i < perDay && made < files; ++i, ++made) {
        char name[64];
        std::snprintf(name, sizeof name, "/rollout-%08zu.jsonl", made);
        UniqueFd fd(::open((dir + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (files - made <= 200) (void)::write(fd.get(), head.data(), head.size());
      }
    }
    std::string own = R"({"type":"session_meta","payload":{"cwd":")" + home.stateRoot() + "/workers/" + kHitAgent + "\"}}\n";
    own += R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":5000},"model_context_window":100000}}})";
    own += "\n";
    (void)writeFileAtomic(dir + "/rollout-own.jsonl", own);
  }
};

// One home at a time: HOME and the state paths are process-wide. Removed before main returns,
// while the database it opened is still there to close.
std::unique_ptr<SessionsSetup>& madeSetup() {
  static std::unique_ptr<SessionsSetup> made;
  return made;
}
size_t gMadeFiles = 0;

SessionsSetup& setup(size_t files) {
  auto& made = madeSetup();
  if (!made || gMadeFiles != files) {
    made.reset();
    made = std::make_unique<SessionsSetup>(files);
    gMadeFiles = files;
  }
  return *made;
}

std::string serve(const std::string& target) {
  auto req = newInProcessRequest("GET", "http://127.0.0.1" + target, "");
  if (!req) return "";
  ResponseRecorder rec;
  handleAgentCurrentReplyByPane(rec, *req);
  return rec.code == 200 ? rec.body : "";
}

void currentReply(benchmark::State& state, const char* agent, bool wantWindow) {
  setup(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    resetCodexRolloutCache();
    state.ResumeTiming();
    std::string body = serve(std::string("/api/agents/current-reply/") + agent);
    if (body.empty()) return state.SkipWithError("route failed");
    if (wantWindow != (body.find("\"context_window_size\":100000") != std::string::npos)) {
      return state.SkipWithError("unexpected context window");
    }
  }
}

void BM_CurrentReplyCodexMiss(benchmark::State& state) { currentReply(state, kMissAgent, false); }
void BM_CurrentReplyCodexHit(benchmark::State& state) { currentReply(state, kHitAgent, true); }

}  // namespace

// In this order, so that each size's home is made once.
BENCHMARK(BM_CurrentReplyCodexMiss)->Arg(10)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_CurrentReplyCodexHit)->Arg(10)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_CurrentReplyCodexMiss)->Arg(300000)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_CurrentReplyCodexHit)->Arg(300000)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  madeSetup().reset();
  return 0;
}
