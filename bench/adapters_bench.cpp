// Throughput of the dialect converters on one recorded-style Chat Completions stream of
// 16,000 deltas (reasoning, answer text, four tool calls streamed in fragments, usage),
// handed over in 4096-byte chunks as the relay does. The baseline cuts the same bytes into
// lines and nothing else, so the difference is the converters' own cost.
// Figures: "events/s" converted events written, "deltas/s" upstream deltas read.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "base/json.h"
#include "gateway/adapt_messages.h"
#include "gateway/adapt_responses.h"

namespace {

using namespace zanu;

constexpr int kDeltas = 16000;
constexpr size_t kChunk = 4096;

std::string payload(const Json& delta, const Json& finish = nullptr) {
  Json p{{"id", "chatcmpl-bench"},
         {"object", "chat.completion.chunk"},
         {"created", 1765700000},
         {"model", "deepseek-chat"},
         {"system_fingerprint", "fp_bench"},
         {"choices", Json::array({Json{{"index", 0}, {"delta", delta}, {"logprobs", nullptr}, {"finish_reason", finish}}})}};
  return "data: " + toJSON(p) + "\n\n";
}

// 2,000 reasoning deltas, 12,000 text deltas, then 4 calls of 500 fragments each.
const std::string& recordedStream() {
  static const std::string stream = [] {
    std::string s;
    int n = 0;
    for (; n < 2000; ++n) s += payload(Json{{"reasoning_content", "Consider step " + std::to_string(n) + ". "}});
    for (; n < 14000; ++n) s += payload(Json{{"content", "word" + std::to_string(n) + " "}});
    for (int call = 0; call < 4; ++call) {
      for (int k = 0; k < 500; ++k, ++n) {
        Json fn = Json::object();
        if (k == 0) fn["name"] = "tool_" + std::to_string(call);
        fn["arguments"] = k == 0 ? "{\"text\":\"" : "part" + std::to_string(k) + " ";
        Json tc{{"index", call}, {"function", fn}};
        if (k == 0) {
          tc["id"] = "call_" + std::to_string(call);
          tc["type"] = "function";
        }
        s += payload(Json{{"tool_calls", Json::array({tc})}});
      }
    }
    s += payload(Json::object(), "tool_calls");
    s += "data: {\"id\":\"chatcmpl-bench\",\"choices\":[],\"usage\":{\"prompt_tokens\":1000,"
         "\"completion_tokens\":16000,\"total_tokens\":17000,\"prompt_tokens_details\":{\"cached_tokens\":600}}}\n\n";
    s += "data: [DONE]\n\n";
    return s;
  }();
  return stream;
}

size_t countEvents(std::string_view out) {
  size_t n = 0;
  for (size_t at = out.find("event: "); at != std::string_view::npos; at = out.find("\nevent: ", at + 1)) ++n;
  return n;
}

void report(benchmark::State& state, size_t eventsPerRun) {
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(eventsPerRun) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["deltas/s"] =
      benchmark::Counter(static_cast<double>(kDeltas) * state.iterations(), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(recordedStream().size()) * state.iterations());
}

// Baseline: the same bytes cut into lines, with the "data:" test of the converters.
void BM_LineSplitOnly(benchmark::State& state) {
  const std::string& stream = recordedStream();
  size_t lines = 0;
  for (auto _ : state) {
    std::string pending;
    lines = 0;
    for (size_t at = 0; at < stream.size(); at += kChunk) {
      pending += std::string_view(stream).substr(at, kChunk);
      size_t start = 0;
      for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
        std::string_view line(pending.data() + start, nl - start);
        if (line.starts_with("data:")) ++lines;
        start = nl + 1;
      }
      pending.erase(0, start);
    }
    benchmark::DoNotOptimize(lines);
  }
  report(state, lines);
}

template <typename Converter>
void runConverter(benchmark::State& state) {
  const std::string& stream = recordedStream();
  size_t events = 0;
  for (auto _ : state) {
    Converter conv("bench-model");
    events = 0;
    for (size_t at = 0; at < stream.size(); at += kChunk) {
      std::string out = conv.feed(std::string_view(stream).substr(at, kChunk));
      events += countEvents(out);
      benchmark::DoNotOptimize(out.data());
    }
    events += countEvents(conv.finish());
  }
  report(state, events);
}

void BM_ChatToResponses(benchmark::State& state) { runConverter<ChatCompletionsToResponsesConverter>(state); }
void BM_ChatToMessages(benchmark::State& state) { runConverter<ChatCompletionsToMessagesConverter>(state); }

BENCHMARK(BM_LineSplitOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatToResponses)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatToMessages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
