#include "agent/zanu_stream.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <re2/re2.h>

#include "agent/zanu_conversation.h"
#include "base/strings.h"

namespace zanu {

namespace {

constexpr std::string_view kDSMLAscii = "<||DSML||";
constexpr std::string_view kDSMLWide = "<｜｜DSML｜｜";

std::string sseStringField(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? getMember(obj, key) : nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

const RE2& dsmlInvocationRE() {
  static const RE2 re(R"re((?s)<\|\|DSML\|\|invoke name="([^"]+)">(.*?)</\|\|DSML\|\|invoke>)re");
  return re;
}

const RE2& dsmlParameterRE() {
  static const RE2 re(
      R"re((?s)<\|\|DSML\|\|parameter name="([^"]+)"(?:\s+string="(true|false)")?>(.*?)</\|\|DSML\|\|parameter>)re");
  return re;
}

}  // namespace

long zanuDSMLMarkerScan(std::string_view text, size_t from, size_t* resume) {
  // Both markers begin with '<': one walk over the '<'s finds either and notes the first '<'
  // whose tail is a marker cut short by the end of the text. Pieces are short and '<' is common
  // in code, so the walk tests 16 bytes at a time without a call per '<'.
  const size_t n = text.size();
  size_t partial = n;
  auto isMarker = [&](size_t p) {
    std::string_view rest = text.substr(p);
    if (rest.starts_with(kDSMLAscii) || rest.starts_with(kDSMLWide)) return true;
    if (partial == n && (kDSMLAscii.starts_with(rest) || kDSMLWide.starts_with(rest))) partial = p;
    return false;
  };
  const char* d = text.data();
  size_t pos = from;
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  while (n >= 16 && pos < n) {
    // The last block ends at the text's end and overlaps bytes already tested: they are masked off.
    size_t at = pos + 16 <= n ? pos : n - 16;
    auto bits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at)), lt)));
    bits &= ~0u << (pos - at);
    for (; bits != 0; bits &= bits - 1) {
      size_t p = at + static_cast<size_t>(__builtin_ctz(bits));
      if (isMarker(p)) {
        if (resume != nullptr) *resume = p;
        return static_cast<long>(p);
      }
    }
    pos = at + 16;
  }
#endif
  for (; pos < n; ++pos) {
    if (d[pos] == '<' && isMarker(pos)) {
      if (resume != nullptr) *resume = pos;
      return static_cast<long>(pos);
    }
  }
  if (resume != nullptr) *resume = partial;
  return -1;
}

long zanuDSMLMarkerIndex(std::string_view text) { return zanuDSMLMarkerScan(text, 0, nullptr); }

void zanuAppendStreamText(std::string& text, std::string_view piece) {
  if (text.capacity() - text.size() < piece.size()) {
    text.reserve(std::max<size_t>(kZanuStreamTextStart, 4 * (text.size() + piece.size())));
  }
  text.append(piece);
}

namespace {

// The text taken out of its buffer; room left over from the growth above is given back when it
// is more than the text itself (the text lives on in the conversation).
std::string takeStreamText(std::string& text) {
  if (text.capacity() > 2 * text.size()) text.shrink_to_fit();
  return std::move(text);
}

}  // namespace

ZanuSSEAssembler::blockBuf* ZanuSSEAssembler::blockAt(const Json& payload) {
  const Json* idx = getMember(payload, "index");
  if (idx == nullptr || !idx->is_number()) return nullptr;
  double v = idx->get<double>();
  if (!(v >= 0 && v <= 1024)) return nullptr;
  auto i = static_cast<size_t>(std::floor(v));
  if (i >= blocks_.size()) blocks_.resize(i + 1);
  return &blocks_[i];
}

void ZanuSSEAssembler::onTextDelta(blockBuf& b, std::string_view piece) {
  size_t before = b.text.size();
  zanuAppendStreamText(b.text, piece);
  if (!emit_ || piece.empty() || b.suppressed) return;
  // No marker lies wholly before this piece (the block would be suppressed): only a marker
  // that ends inside the piece can be new, and it starts in the piece or at a marker prefix
  // the last scan left at the end of the text.
  long m = zanuDSMLMarkerScan(b.text, std::min(b.scanFrom, before), &b.scanFrom);
  if (m < 0) {
    emit_(Json{{"type", "text_delta"}, {"text", std::string(piece)}});
    streamed_ = true;
    return;
  }
  b.suppressed = true;
  auto mm = static_cast<size_t>(m);
  if (before < mm) {
    emit_(Json{{"type", "text_delta"}, {"text", b.text.substr(before, mm - before)}});
    streamed_ = true;
  }
}

Status ZanuSSEAssembler::handleLine(std::string_view raw) {
  std::string line = trimSpace(raw);
  if (!line.starts_with("data:")) return {};
  std::string payloadText = trimSpace(std::string_view(line).substr(5));
  if (payloadText.empty() || payloadText == "[DONE]") return {};
  auto parsed = parseJSON(payloadText);
  if (!parsed || !parsed->is_object()) return {};
  const Json& payload = *parsed;
  const Json* typeV = getMember(payload, "type");
  if (typeV == nullptr || !typeV->is_string()) return {};
  const std::string& type = typeV->get_ref<const std::string&>();

  if (type == "content_block_start") {
    blockBuf* b = blockAt(payload);
    if (b == nullptr) return {};
    const Json* cb = getMember(payload, "content_block");
    Json block = cb != nullptr && cb->is_object() ? *cb : Json::object();
    b->typ = sseStringField(block, "type");
    b->id = sseStringField(block, "id");
    b->name = sseStringField(block, "name");
    const Json* text = getMember(block, "text");
    if (text != nullptr && text->is_string()) b->text.append(text->get<std::string>());
  } else if (type == "content_block_delta") {
    blockBuf* b = blockAt(payload);
    if (b == nullptr) return {};
    const Json* d = getMember(payload, "delta");
    if (d == nullptr || !d->is_object()) return {};
    std::string dt = sseStringField(*d, "type");
    if (dt == "text_delta") {
      if (b->typ.empty()) b->typ = "text";
      const Json* t = getMember(*d, "text");
      if (t != nullptr && t->is_string()) onTextDelta(*b, t->get_ref<const std::string&>());
    } else if (dt == "input_json_delta") {
      const Json* t = getMember(*d, "partial_json");
      if (t != nullptr && t->is_string()) b->inputJSON.append(t->get_ref<const std::string&>());
    } else if (dt == "thinking_delta") {
      const Json* t = getMember(*d, "thinking");
      if (t != nullptr && t->is_string()) zanuAppendStreamText(b->text, t->get_ref<const std::string&>());
    }
  } else if (type == "content_block_stop") {
    blockBuf* b = blockAt(payload);
    if (b != nullptr && b->typ == "text" && streamed_ && emit_) emit_(Json{{"type", "text_end"}});
  } else if (type == "message_delta") {
    const Json* d = getMember(payload, "delta");
    if (d != nullptr && d->is_object()) {
      std::string sr = sseStringField(*d, "stop_reason");
      if (!sr.empty()) stopReason_ = sr;
    }
  } else if (type == "error") {
    const Json* e = getMember(payload, "error");
    std::string msg = e != nullptr && e->is_object() ? sseStringField(*e, "message") : std::string();
    if (msg.empty()) msg = payloadText;
    failed_ = true;
    return fail("gateway stream error: " + zanuCutBytes(trimSpace(msg), 400));
  }
  return {};
}

Status ZanuSSEAssembler::feed(std::string_view bytes) {
  if (failed_) return fail("gateway stream read failed: assembly already ended");
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      if (line_.size() + bytes.size() > kZanuMaxSSELine) {
        failed_ = true;
        return fail("gateway stream read failed: line too long");
      }
      line_.append(bytes);
      return {};
    }
    std::string_view piece = bytes.substr(0, nl);
    bytes.remove_prefix(nl + 1);
    if (line_.size() + piece.size() > kZanuMaxSSELine) {
      failed_ = true;
      return fail("gateway stream read failed: line too long");
    }
    Status st;
    if (line_.empty()) {
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      st = handleLine(piece);
    } else {
      line_.append(piece);
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      st = handleLine(line_);
      line_.clear();
    }
    if (!st) return st;
  }
  return {};
}

Result<Json> ZanuSSEAssembler::finish() {
  if (failed_) return fail("gateway stream read failed: assembly already ended");
  if (!line_.empty()) {
    std::string last = std::move(line_);
    line_.clear();
    if (!last.empty() && last.back() == '\r') last.pop_back();
    if (auto st = handleLine(last); !st) return std::unexpected(st.error());
  }
  Json content = Json::array();
  for (auto& b : blocks_) {
    if (b.typ == "text" && !b.text.empty()) {
      content.push_back(Json{{"type", "text"}, {"text", takeStreamText(b.text)}});
    } else if (b.typ == "thinking" && !b.text.empty()) {
      content.push_back(Json{{"type", "thinking"}, {"thinking", takeStreamText(b.text)}});
    } else if (b.typ == "tool_use") {
      std::string raw = trimSpace(b.inputJSON);
      if (raw.empty()) raw = "{}";
      Json input = Json::object();
      if (auto parsed = parseJSON(raw); parsed && parsed->is_object()) input = std::move(*parsed);
      content.push_back(Json{{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", std::move(input)}});
    }
  }
  return Json{{"content", std::move(content)}, {"stop_reason", stopReason_}};
}

Result<ZanuAssembled> zanuAssembleSSE(std::string_view body, const ZanuEmit& emit) {
  ZanuSSEAssembler a(emit);
  if (auto st = a.feed(body); !st) return std::unexpected(st.error());
  auto reply = a.finish();
  if (!reply) return std::unexpected(reply.error());
  return ZanuAssembled{std::move(*reply), a.streamed()};
}

std::pair<Json, bool> zanuRescueDSML(const Json& blocks, int round) {
  if (!blocks.is_array()) return {blocks, false};
  Json out = Json::array();
  bool found = false;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Json& b = blocks[i];
    if (!b.is_object() || sseStringField(b, "type") != "text") {
      out.push_back(b);
      continue;
    }
    std::string text = sseStringField(b, "text");
    long m = zanuDSMLMarkerIndex(text);
    if (m < 0) {
      out.push_back(b);
      continue;
    }
    std::string before = trimSpace(std::string_view(text).substr(0, static_cast<size_t>(m)));
    if (!before.empty()) out.push_back(Json{{"type", "text"}, {"text", before}});
    std::string markup = replaceAll(std::string_view(text).substr(static_cast<size_t>(m)), "｜", "|");
    re2::StringPiece input(markup);
    std::string name, body;
    int j = 0;
    while (RE2::FindAndConsume(&input, dsmlInvocationRE(), &name, &body)) {
      Json args = Json::object();
      re2::StringPiece params(body);
      std::string pname, flag, value;
      while (RE2::FindAndConsume(&params, dsmlParameterRE(), &pname, &flag, &value)) {
        std::string v = trimSpace(value);
        Json stored = v;
        if (flag == "false") {
          if (auto parsed = parseJSON(v)) stored = std::move(*parsed);
        }
        args[pname] = std::move(stored);
      }
      out.push_back(Json{{"type", "tool_use"},
                         {"id", "dsml_rescue_" + std::to_string(round) + "_" + std::to_string(i) + "_" + std::to_string(j)},
                         {"name", name},
                         {"input", std::move(args)}});
      ++j;
      found = true;
    }
  }
  if (!found) return {blocks, false};
  return {std::move(out), true};
}

}  // namespace zanu
