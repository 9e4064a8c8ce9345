#pragma once
// Helpers shared by the dialect bridge tests: fixture files, running a converter over a
// recorded stream in chunks, and reading its output back as events.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "gateway/adapt_messages.h"
#include "gateway/adapt_responses.h"
#include "support/paths.h"

namespace zanu::test {

inline std::string adapterFixturePath(const std::string& rel) {
  return std::string(sourceRootPath()) + "/tests/fixtures/gateway/adapters/" + rel;
}

inline std::string readAdapterFixture(const std::string& rel) {
  std::ifstream in(adapterFixturePath(rel), std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << rel;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

enum class Dialect { Responses, Messages };

inline const char* dialectName(Dialect d) { return d == Dialect::Responses ? "responses" : "messages"; }

inline std::unique_ptr<ChatStreamConverter> newConverter(Dialect d, std::string model = "req-model") {
  if (d == Dialect::Responses) return newChatCompletionsToResponsesConverter(std::move(model));
  return newChatCompletionsToMessagesConverter(std::move(model));
}

// Feeds the stream in chunks of the given size (0: all at once) and finishes it.
inline std::string convertInChunks(Dialect d, const std::string& stream, size_t chunk) {
  auto conv = newConverter(d);
  std::string out;
  if (chunk == 0) chunk = stream.size() + 1;
  for (size_t at = 0; at < stream.size(); at += chunk) out += conv->feed(std::string_view(stream).substr(at, chunk));
  out += conv->finish();
  return out;
}

// Ids taken from the clock ("resp_", "rs_", "msg_", "fc_" and decimal nanoseconds, maybe
// with a counter) with the nanoseconds replaced by "NS". Fails the test when one shown
// form stands for two different ids, i.e. an item's id changed between its events.
inline std::string normalizeClockIDs(const std::string& out) {
  static const RE2 idRe(R"(((?:resp|rs|msg|fc)_\d{9,}(?:_\d+)?))");
  static const RE2 nsRe(R"(_\d{9,})");
  std::map<std::string, std::string> rawFor;
  re2::StringPiece rest(out);
  std::string id;
  while (RE2::FindAndConsume(&rest, idRe, &id)) {
    std::string shown = id;
    RE2::Replace(&shown, nsRe, "_NS");
    auto [it, inserted] = rawFor.emplace(shown, id);
    EXPECT_TRUE(inserted || it->second == id) << shown << " stands for " << it->second << " and " << id;
  }
  std::string norm = out;
  RE2::GlobalReplace(&norm, R"(((?:resp|rs|msg|fc))_\d{9,})", R"(\1_NS)");
  return norm;
}

struct SseEvent {
  std::string name;  // "" for the closing "data: [DONE]"
  Json data;
  std::string raw;  // the event's bytes without the empty line
};

// Splits converter output into events; every event must be "event: <name>\ndata: <json>"
// with "type" equal to the name and keys in lexical order at every level.
inline std::vector<SseEvent> parseSseEvents(const std::string& out) {
  std::vector<SseEvent> events;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find("\n\n", at);
    EXPECT_NE(end, std::string::npos) << "unterminated event at byte " << at;
    if (end == std::string::npos) break;
    SseEvent ev;
    ev.raw = out.substr(at, end - at);
    at = end + 2;
    if (ev.raw == "data: [DONE]") {
      events.push_back(std::move(ev));
      continue;
    }
    size_t nl = ev.raw.find('\n');
    EXPECT_TRUE(ev.raw.starts_with("event: ") && nl != std::string::npos) << ev.raw;
    if (nl == std::string::npos) break;
    ev.name = ev.raw.substr(7, nl - 7);
    std::string dataLine = ev.raw.substr(nl + 1);
    EXPECT_TRUE(dataLine.starts_with("data: ")) << ev.raw;
    std::string json = dataLine.substr(6);
    auto parsed = parseJSON(json);
    EXPECT_TRUE(parsed && parsed->is_object()) << ev.raw;
    if (!parsed) break;
    ev.data = *parsed;
    EXPECT_EQ(getString(ev.data, "type"), ev.name) << ev.raw;
    EXPECT_EQ(toJSON(sortedKeys(ev.data)), json) << "keys out of order or not compact: " << ev.raw;
    events.push_back(std::move(ev));
  }
  return events;
}

inline std::vector<std::string> eventNames(const std::vector<SseEvent>& events) {
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e.name.empty() ? "[DONE]" : e.name);
  return names;
}

}  // namespace zanu::test
