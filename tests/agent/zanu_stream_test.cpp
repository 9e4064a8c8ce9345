#include "agent/zanu_stream.h"

#include <gtest/gtest.h>

#include <random>

namespace zanu {
namespace {

std::string ev(const Json& payload) { return "event: x\ndata: " + toJSON(payload) + "\n\n"; }
std::string textDelta(int index, const std::string& text) {
  return ev({{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
}

struct Collected {
  std::vector<Json> events;
  ZanuEmit emit() {
    return [this](const Json& e) { events.push_back(e); };
  }
  std::string deltas() const {
    std::string s;
    for (const auto& e : events) {
      if (e["type"] == "text_delta") s += e["text"].get<std::string>();
    }
    return s;
  }
};

TEST(ZanuSSE, IndexGapsStartsAndStop) {
  std::string body = ev({{"type", "message_start"}}) +
                     ev({{"type", "content_block_start"}, {"index", 2}, {"content_block", {{"type", "tool_use"}, {"id", "t"}, {"name", "n"}}}}) +
                     ev({{"type", "content_block_delta"}, {"index", 2}, {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"a\":"}}}}) +
                     ev({{"type", "content_block_delta"}, {"index", 2}, {"delta", {{"type", "input_json_delta"}, {"partial_json", "1}"}}}}) +
                     ev({{"type", "content_block_delta"}, {"index", 3.7}, {"delta", {{"type", "input_json_delta"}, {"partial_json", "{bad"}}}}) +
                     ev({{"type", "content_block_start"}, {"index", 3}, {"content_block", {{"type", "tool_use"}, {"id", "u"}, {"name", "m"}}}}) +
                     ev({{"type", "content_block_delta"}, {"index", 1025}, {"delta", {{"type", "text_delta"}, {"text", "lost"}}}}) +
                     ev({{"type", "content_block_delta"}, {"index", -1}, {"delta", {{"type", "text_delta"}, {"text", "lost"}}}}) +
                     "data: not json\n" + "data: [DONE]\n";
  Collected c;
  auto got = zanuAssembleSSE(body, c.emit());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->reply, Json::parse(R"({"content":[{"type":"tool_use","id":"t","name":"n","input":{"a":1}},
                                                   {"type":"tool_use","id":"u","name":"m","input":{}}],"stop_reason":""})"));
  EXPECT_FALSE(got->streamed);
  EXPECT_TRUE(c.events.empty());
}

TEST(ZanuSSE, TextWithoutStartStreamsAndEnds) {
  std::string body = textDelta(0, "Hel") + textDelta(0, "lo") + ev({{"type", "content_block_stop"}, {"index", 0}}) +
                     ev({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}}) +
                     ev({{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "thinking"}}}}) +
                     ev({{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "signature_delta"}, {"signature", "s"}}}});
  Collected c;
  auto got = zanuAssembleSSE(body, c.emit());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->reply, Json::parse(R"({"content":[{"type":"text","text":"Hello"}],"stop_reason":"end_turn"})"));
  EXPECT_TRUE(got->streamed);
  ASSERT_EQ(c.events.size(), 3u);
  EXPECT_EQ(c.events[0], Json::parse(R"({"type":"text_delta","text":"Hel"})"));
  EXPECT_EQ(c.events[2], Json::parse(R"({"type":"text_end"})"));
  // Without a sink the reply is the same.
  auto quiet = zanuAssembleSSE(body, nullptr);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->reply, got->reply);
  EXPECT_FALSE(quiet->streamed);
}

TEST(ZanuSSE, ErrorEventsAndLongLines) {
  auto a = zanuAssembleSSE(ev({{"type", "error"}, {"error", {{"type", "overloaded"}, {"message", " busy "}}}}), nullptr);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message, "gateway stream error: busy");
  std::string raw = R"({"type":"error","error":{}})";
  auto b = zanuAssembleSSE("data: " + raw + "\n", nullptr);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message, "gateway stream error: " + raw);
  ZanuSSEAssembler big(nullptr);
  std::string chunk(1 << 20, 'x');
  Status st;
  for (int i = 0; i < 9 && st; ++i) st = big.feed(chunk);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message.rfind("gateway stream read failed", 0), 0u);
}

TEST(ZanuSSE, DSMLMarkerStopsStreaming) {
  Collected c;
  std::string body = textDelta(0, "Checking. ") + textDelta(0, "Now <||DSML||invoke name=\"x\">") +
                     textDelta(0, "more") + ev({{"type", "content_block_stop"}, {"index", 0}});
  auto got = zanuAssembleSSE(body, c.emit());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(c.deltas(), "Checking. Now ");
  EXPECT_EQ(c.events.back(), Json::parse(R"({"type":"text_end"})"));
  // A first piece that begins with the marker streams nothing.
  Collected d;
  auto g2 = zanuAssembleSSE(textDelta(0, "<｜｜DSML｜｜invoke") + textDelta(0, " more"), d.emit());
  ASSERT_TRUE(g2.has_value());
  EXPECT_TRUE(d.events.empty());
  EXPECT_FALSE(g2->streamed);
}

// Searching only the new piece and the bytes a marker could reach back streams exactly what a
// search over the whole text after every piece streams, however the text is cut.
TEST(ZanuSSE, IncrementalMarkerSearchMatchesWholeSearch) {
  std::mt19937 rng(7);
  const std::vector<std::string> alphabet = {"a", "<", "|", "｜", "D", "S", "M", "L", "<||DSML||", "<｜｜DSML｜｜", "é"};
  for (int trial = 0; trial < 400; ++trial) {
    std::string text;
    int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) text += alphabet[rng() % alphabet.size()];
    // Cut between arbitrary characters (a piece travels as a JSON string: whole characters).
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    std::string body;
    std::vector<std::string> pieces;
    size_t k = 0;
    while (k < starts.size()) {
      size_t next = std::min(starts.size(), k + 1 + rng() % 6);
      size_t end = next < starts.size() ? starts[next] : text.size();
      pieces.push_back(text.substr(starts[k], end - starts[k]));
      body += textDelta(0, pieces.back());
      k = next;
    }
    // The reference: the whole text searched after every piece.
    std::string want, seen;
    for (const auto& piece : pieces) {
      size_t before = seen.size();
      seen += piece;
      long m = zanuDSMLMarkerIndex(seen);
      if (m < 0) {
        want += piece;
        continue;
      }
      if (before < static_cast<size_t>(m)) want += seen.substr(before, static_cast<size_t>(m) - before);
      break;
    }
    Collected c;
    auto got = zanuAssembleSSE(body, c.emit());
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(c.deltas(), want) << text;
  }
}

// The resumable scan, fed byte cuts of long texts (markers across the 16-byte blocks and cut
// anywhere, bars split mid-character), reports the first marker at the same position and after
// the same piece as a search over the whole text seen so far.
TEST(ZanuDSML, ResumableScanMatchesWholeSearch) {
  std::mt19937 rng(11);
  // The last two entries (whole markers) are left out of two trials in three.
  const std::vector<std::string> alphabet = {"abc", "<", "<|", "|", "｜", "DSML", "<||DSM", "<｜｜DS",
                                             "x<y", "é", "<||DSML||", "<｜｜DSML｜｜"};
  for (int trial = 0; trial < 600; ++trial) {
    std::string text;
    int n = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) text += alphabet[rng() % (trial % 3 == 0 ? alphabet.size() : alphabet.size() - 2)];
    size_t resume = 0, before = 0, at = 0;
    long got = -1, want = -1;
    size_t gotPiece = 0, wantPiece = 0, piece = 0;
    while (at < text.size() && (got < 0 || want < 0)) {
      at = std::min(text.size(), at + 1 + rng() % 20);
      std::string_view seen = std::string_view(text).substr(0, at);
      if (got < 0 && (got = zanuDSMLMarkerScan(seen, std::min(resume, before), &resume)) >= 0) gotPiece = piece;
      if (want < 0 && (want = zanuDSMLMarkerIndex(seen)) >= 0) wantPiece = piece;
      before = at;
      ++piece;
    }
    ASSERT_EQ(got, want) << text;
    ASSERT_EQ(gotPiece, wantPiece) << text;
  }
  EXPECT_EQ(zanuDSMLMarkerIndex(std::string(40, 'a') + "<｜｜DSML｜｜" + "<||DSML||"), 40);
  EXPECT_EQ(zanuDSMLMarkerIndex(std::string(40, '<') + "||DSML|"), -1);
}

TEST(ZanuDSML, RescueTable) {
  std::string wide =
      "<｜｜DSML｜｜invoke name=\"todo_list\">\n<｜｜DSML｜｜parameter name=\"status\" string=\"true\">done</｜｜DSML｜｜parameter>\n"
      "</｜｜DSML｜｜invoke>";
  Json blocks = Json::array({Json{{"type", "thinking"}, {"thinking", "x"}}, Json{{"type", "text"}, {"text", "  Sure. " + wide}}});
  auto [out, found] = zanuRescueDSML(blocks, 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(out, Json::parse(R"([{"type":"thinking","thinking":"x"},{"type":"text","text":"Sure."},
      {"type":"tool_use","id":"dsml_rescue_0_1_0","name":"todo_list","input":{"status":"done"}}])"));

  std::string params =
      "<||DSML||invoke name=\"a\"><||DSML||parameter name=\"n\" string=\"false\">40</||DSML||parameter>"
      "<||DSML||parameter name=\"s\" string=\"false\">abc</||DSML||parameter>"
      "<||DSML||parameter name=\"n\" string=\"false\"> 41 </||DSML||parameter></||DSML||invoke> tail "
      "<||DSML||invoke name=\"b\"></||DSML||invoke>";
  auto [out2, found2] = zanuRescueDSML(Json::array({Json{{"type", "text"}, {"text", params}}}), 3);
  ASSERT_TRUE(found2);
  EXPECT_EQ(out2, Json::parse(R"([{"type":"tool_use","id":"dsml_rescue_3_0_0","name":"a","input":{"n":41,"s":"abc"}},
                                  {"type":"tool_use","id":"dsml_rescue_3_0_1","name":"b","input":{}}])"));

  // A marker without a complete invocation keeps the whole text.
  Json partial = Json::array({Json{{"type", "text"}, {"text", "x <||DSML||invoke name=\"a\">"}}});
  auto [out3, found3] = zanuRescueDSML(partial, 0);
  EXPECT_FALSE(found3);
  EXPECT_EQ(out3, partial);
}

}  // namespace
}  // namespace zanu
