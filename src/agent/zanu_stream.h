#pragma once
// Turns the gateway's server-sent Messages stream into the reply's content blocks and stop
// reason, streaming reply text to the event sink as it arrives, and rescues tool calls that a
// model wrote as DSML markup instead of tool-use blocks.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/zanu_events.h"
#include "base/error.h"
#include "base/json.h"

namespace zanu {

inline constexpr size_t kZanuMaxSSELine = 8u << 20;

// Fed with the body's bytes as they arrive.
class ZanuSSEAssembler {
 public:
  explicit ZanuSSEAssembler(ZanuEmit emit) : emit_(std::move(emit)) {}
  // An error ends the assembly: a stream "error" event or a line over 8 MiB.
  Status feed(std::string_view bytes);
  // At the clean end of the body: {"content": blocks, "stop_reason": text}.
  Result<Json> finish();
  bool streamed() const { return streamed_; }

 private:
  struct blockBuf {
    std::string typ, id, name, text, inputJSON;
    bool suppressed = false;
    size_t scanFrom = 0;  // where the next marker search starts (see zanuDSMLMarkerScan)
  };
  Status handleLine(std::string_view line);
  blockBuf* blockAt(const Json& payload);
  void onTextDelta(blockBuf& b, std::string_view piece);

  ZanuEmit emit_;
  std::vector<blockBuf> blocks_;
  std::string stopReason_;
  std::string line_;
  bool streamed_ = false;
  bool failed_ = false;
};

struct ZanuAssembled {
  Json reply;
  bool streamed = false;
};
// The whole body at once.
Result<ZanuAssembled> zanuAssembleSSE(std::string_view body, const ZanuEmit& emit);

// Byte position of the earliest DSML marker ("<||DSML||" or its fullwidth-bar form); -1 when none.
long zanuDSMLMarkerIndex(std::string_view text);
// The earliest marker at or after `from`, or -1. `resume` (when given) receives where the next
// search must start once more text is appended: the first '<' at the end whose tail is a
// marker cut short, else the text's length. `from` must not exceed the text's length.
long zanuDSMLMarkerScan(std::string_view text, size_t from, size_t* resume);

// Appends a streamed piece to a block's text. The buffer starts at kZanuStreamTextStart and grows
// fourfold: a long reply arrives in thousands of small pieces, and growing by doubling from a few
// bytes copies it over and over.
inline constexpr size_t kZanuStreamTextStart = 256;
void zanuAppendStreamText(std::string& text, std::string_view piece);

// (blocks with DSML invocations as tool-use blocks, true), or (the blocks unchanged, false).
std::pair<Json, bool> zanuRescueDSML(const Json& blocks, int round);

}  // namespace zanu
