#include "audit/scanner.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

#include "audit/policy.h"
#include "base/strings.h"

namespace zanu::audit {

namespace {

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A small validating JSON tokenizer that reports each token's end offset.
class JsonTokens {
 public:
  explicit JsonTokens(std::string_view b) : b_(b) {}
  enum Kind { End, Open, Close, String, Other, Error };
  struct Tok {
    Kind kind;
    char ch = 0;       // the bracket for Open/Close
    size_t begin = 0;  // first byte of the token
    size_t end = 0;    // just after it
  };
  Tok next() {
    skipSeparators();
    if (pos_ >= b_.size()) return {End};
    size_t begin = pos_;
    char c = b_[pos_];
    if (c == '{' || c == '[') {
      pos_++;
      return {Open, c, begin, pos_};
    }
    if (c == '}' || c == ']') {
      pos_++;
      return {Close, c, begin, pos_};
    }
    if (c == '"') {
      if (!skipString()) return {Error};
      return {String, 0, begin, pos_};
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      if (!skipNumber()) return {Error};
      return {Other, 0, begin, pos_};
    }
    for (std::string_view lit : {"true", "false", "null"})
      if (b_.substr(pos_, lit.size()) == lit) {
        pos_ += lit.size();
        return {Other, 0, begin, pos_};
      }
    return {Error};
  }
  // Separators: white space, "," and ":" (their placement is checked by the indexer).
  void skipSeparators() {
    lastSep_ = 0;
    while (pos_ < b_.size()) {
      char c = b_[pos_];
      if (isWS(c)) {
        pos_++;
      } else if (c == ',' || c == ':') {
        if (lastSep_ != 0) {
          bad_ = true;
          return;
        }
        lastSep_ = c;
        pos_++;
      } else {
        break;
      }
    }
  }
  char lastSeparator() const { return lastSep_; }
  bool bad() const { return bad_; }
  bool lastStringEscaped() const { return escaped_; }

 private:
  bool skipString() {
    // The bytes that end a run of plain string content: the quote, the backslash, controls.
    static const auto special = [] {
      std::array<bool, 256> t{};
      for (int c = 0; c < 0x20; c++) t[c] = true;
      t['"'] = t['\\'] = true;
      return t;
    }();
    pos_++;
    escaped_ = false;
    const size_t n = b_.size();
    const auto* p = reinterpret_cast<const unsigned char*>(b_.data());
    while (pos_ < n) {
      while (pos_ < n && !special[p[pos_]]) pos_++;
      if (pos_ >= n) break;
      unsigned char c = p[pos_];
      if (c == '"') {
        pos_++;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped_ = true;
        if (pos_ + 1 >= b_.size()) return false;
        char e = b_[pos_ + 1];
        if (e == 'u') {
          if (pos_ + 6 > b_.size()) return false;
          for (size_t k = 2; k < 6; k++)
            if (!std::isxdigit(static_cast<unsigned char>(b_[pos_ + k]))) return false;
          pos_ += 6;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
        pos_ += 2;
        continue;
      }
      pos_++;
    }
    return false;
  }
  bool skipNumber() {
    size_t p = pos_;
    auto digits = [&] {
      size_t s = p;
      while (p < b_.size() && b_[p] >= '0' && b_[p] <= '9') p++;
      return p > s;
    };
    if (b_[p] == '-') p++;
    if (p < b_.size() && b_[p] == '0') p++;
    else if (!digits()) return false;
    if (p < b_.size() && b_[p] == '.') {
      p++;
      if (!digits()) return false;
    }
    if (p < b_.size() && (b_[p] == 'e' || b_[p] == 'E')) {
      p++;
      if (p < b_.size() && (b_[p] == '+' || b_[p] == '-')) p++;
      if (!digits()) return false;
    }
    pos_ = p;
    return true;
  }
  std::string_view b_;
  size_t pos_ = 0;
  char lastSep_ = 0;
  bool bad_ = false;
  bool escaped_ = false;
};

// The text of a JSON string token (quotes included in raw), escapes decoded.
std::string decodeJSONString(std::string_view raw) {
  auto v = parseJSON(raw);
  if (v && v->is_string()) return v->get<std::string>();
  return std::string(raw.substr(1, raw.size() >= 2 ? raw.size() - 2 : 0));
}

struct Frame {
  bool isArray = false;
  bool wantKey = false;
  bool sawValue = false;  // for separator checks
  std::string key;
  int64_t idx = 0;
  std::string prefix;
  std::string curSeg() const { return isArray ? "[" + std::to_string(idx) + "]" : "." + key; }
  void advance() {
    sawValue = true;
    if (isArray) idx++;
    else wantKey = true;
  }
};

// One piece of the scan buffer: bytes of the body as they are, or a JSON string's decoded
// value standing for its raw content. seg numbers the kept range it belongs to: a span maps
// back only within one kept range.
struct BufPiece {
  size_t bufStart, bufLen, rawStart, rawLen;
  uint32_t seg;
  bool decoded;
  size_t marksBegin = 0, marksEnd = 0;  // its marks in the scan's list
};

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

unsigned hex4(std::string_view s, size_t i) {
  unsigned v = 0;
  for (size_t k = 0; k < 4; k++) v = v << 4 | static_cast<unsigned>(std::max(hexVal(s[i + k]), 0));
  return v;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes the escape at content[i] (a backslash) into out; returns its raw length. A backslash
// that starts no JSON escape stands for itself.
size_t decodeEscape(std::string_view c, size_t i, std::string& out) {
  char e = i + 1 < c.size() ? c[i + 1] : '\0';
  switch (e) {
    case 'b': out += '\b'; return 2;
    case 'f': out += '\f'; return 2;
    case 'n': out += '\n'; return 2;
    case 'r': out += '\r'; return 2;
    case 't': out += '\t'; return 2;
    case '"': case '\\': case '/': out += e; return 2;
    case 'u': {
      auto isHex4 = [&](size_t at) {
        if (at + 4 > c.size()) return false;
        for (size_t k = 0; k < 4; k++)
          if (hexVal(c[at + k]) < 0) return false;
        return true;
      };
      if (!isHex4(i + 2)) break;
      char32_t u = hex4(c, i + 2);
      if (u >= 0xD800 && u <= 0xDBFF && i + 12 <= c.size() && c[i + 6] == '\\' && c[i + 7] == 'u' && isHex4(i + 8)) {
        char32_t lo = hex4(c, i + 8);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          return 12;
        }
      }
      appendUTF8(out, u >= 0xD800 && u <= 0xDFFF ? char32_t{0xFFFD} : u);
      return 6;
    }
    default: break;
  }
  out += '\\';
  return 1;
}

}  // namespace

std::optional<std::vector<jsonStrRange>> indexJSONStrings(std::string_view body) {
  if (body.empty() || (body[0] != '{' && body[0] != '[')) return std::nullopt;
  JsonTokens tk(body);
  std::vector<Frame> stack;
  std::vector<jsonStrRange> out;
  size_t prevEnd = 0;
  bool afterKey = false;  // an object key was read and its ":" and value are due
  while (true) {
    auto t = tk.next();
    if (tk.bad() || t.kind == JsonTokens::Error) return std::nullopt;
    char sep = tk.lastSeparator();
    if (t.kind == JsonTokens::End) {
      if (!stack.empty() || sep != 0) return std::nullopt;
      break;
    }
    // Separator placement: ":" only after a key, "," only between members or elements.
    if (!stack.empty()) {
      Frame& f = stack.back();
      if (afterKey) {
        if (sep != ':' || t.kind == JsonTokens::Close) return std::nullopt;
      } else if (t.kind == JsonTokens::Close) {
        if (sep != 0) return std::nullopt;
        if ((t.ch == '}') == f.isArray) return std::nullopt;
      } else if (f.sawValue ? sep != ',' : sep != 0) {
        return std::nullopt;
      }
    } else if (sep != 0) {
      return std::nullopt;
    }
    switch (t.kind) {
      case JsonTokens::Open: {
        Frame nf;
        nf.isArray = t.ch == '[';
        nf.wantKey = !nf.isArray;
        if (!stack.empty()) {
          if (stack.back().wantKey) return std::nullopt;  // a container as key
          nf.prefix = stack.back().prefix + stack.back().curSeg();
        }
        afterKey = false;
        stack.push_back(std::move(nf));
        break;
      }
      case JsonTokens::Close:
        if (stack.empty()) return std::nullopt;
        stack.pop_back();
        if (!stack.empty()) stack.back().advance();
        break;
      case JsonTokens::String: {
        if (stack.empty()) break;
        Frame& f = stack.back();
        if (!f.isArray && f.wantKey) {
          f.key = decodeJSONString(body.substr(t.begin, t.end - t.begin));
          f.wantKey = false;
          afterKey = true;
          break;
        }
        out.push_back({prevEnd, t.end, f.isArray ? "" : f.key, f.prefix + f.curSeg(), t.begin, tk.lastStringEscaped()});
        afterKey = false;
        f.advance();
        break;
      }
      default:
        if (stack.empty()) break;
        if (stack.back().wantKey) return std::nullopt;  // a number or literal as key
        afterKey = false;
        stack.back().advance();
    }
    prevEnd = t.end;
  }
  return out;
}

void appendDecodedJSONString(std::string_view c, std::string& out, std::vector<DecodeMark>* marks) {
  const size_t base = out.size();
  size_t i = 0, units = 0;
  while (i < c.size()) {
    size_t bs = c.find('\\', i);
    if (bs == std::string_view::npos) bs = c.size();
    out.append(c.substr(i, bs - i));
    if (bs == c.size()) break;
    // Every so many escapes a mark, so that a hit far into a long value maps back quickly.
    if (marks && ++units % 64 == 0) marks->push_back({out.size() - base, bs});
    i = bs + decodeEscape(c, bs, out);
  }
}

size_t rawOffsetOfDecoded(std::string_view c, size_t d, bool end, DecodeMark from) {
  size_t raw = from.raw, dec = from.dec;
  std::string unit;
  while (raw < c.size()) {
    if (c[raw] != '\\') {
      size_t bs = c.find('\\', raw);
      if (bs == std::string_view::npos) bs = c.size();
      size_t run = bs - raw;
      if (d < dec + run) return raw + (d - dec) + (end ? 1 : 0);
      raw += run;
      dec += run;
      continue;
    }
    unit.clear();
    size_t len = decodeEscape(c, raw, unit);
    if (d < dec + unit.size()) return end ? raw + len : raw;
    raw += len;
    dec += unit.size();
  }
  return c.size();
}

bool isBase64Text(std::string_view s, size_t minLen) {
  static const auto table = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_"))
      t[c] = true;
    return t;
  }();
  size_t n = s.size();
  while (n > 0 && s[n - 1] == '=' && s.size() - n < 2) n--;
  if (n == 0 || n < minLen) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < n; i++)
    if (!table[p[i]]) return false;
  return true;
}

bool isBenignField(std::string_view body, const jsonStrRange& r) {
  bool signature = r.key == "signature";
  bool url = r.key == "url";
  bool data = r.key == "data" && r.path.find(".source") != std::string::npos && r.end - r.start > 256;
  if (!signature && !url && !data) return false;
  if (r.end < r.quote + 2 || r.end > body.size()) return false;
  std::string_view value = body.substr(r.quote + 1, r.end - r.quote - 2);
  std::string decoded;
  if (r.escaped) {
    appendDecodedJSONString(value, decoded);
    value = decoded;
  }
  // Encoded data of these fields is never a few dozen bytes: a short value is text to scan.
  if (!url) return isBase64Text(value, kMinBenignBase64);
  static constexpr std::string_view kImage = "data:image/";
  if (!value.starts_with(kImage)) return false;
  size_t comma = value.find(',');
  if (comma == std::string_view::npos) return false;
  std::string_view head = value.substr(0, comma);
  return head.ends_with(";base64") && isBase64Text(value.substr(comma + 1), kMinBenignBase64);
}

std::string sanitizeContext(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = decodeRune(s, i);
    if (!r.valid) {
      i += 1;
      continue;
    }
    char32_t c = r.rune;
    if (c == '\n' || c == '\t' || c == '\r') out += ' ';
    else if (c >= 0x20) out.append(s.substr(i, r.size));
    i += r.size;
  }
  out = trimSpace(out);
  if (out.size() > 220) out = out.substr(0, 220) + "…";
  return out;
}

std::string matchContext(std::string_view body, size_t rs, size_t re, size_t s, size_t e) {
  if (rs > s || s > e || e > re || re > body.size()) return "";
  std::string out;
  size_t left = s >= 40 ? std::max(rs, s - 40) : rs;
  if (s >= 40 && rs < s - 40) out += "…";
  out.append(body.substr(left, s - left));
  out += maskPreview(body.substr(s, e - s));
  size_t right = std::min(re, e + 40);
  out.append(body.substr(e, right - e));
  if (e + 40 < re) out += "…";
  return sanitizeContext(out);
}

BuiltinScanner::BuiltinScanner() : builtin_(BuiltinRules()) {
  auto set = BuildRuleSet(builtin_, nullptr);
  set_ = std::make_shared<const RuleSet>(std::move(*set));
}

Status BuiltinScanner::SetPolicy(const Policy* policy) {
  auto set = BuildRuleSet(builtin_, policy);
  if (!set) return std::unexpected(set.error());
  auto next = std::make_shared<const RuleSet>(std::move(*set));
  std::unique_lock lock(mu_);
  set_ = std::move(next);
  return {};
}

std::shared_ptr<const RuleSet> BuiltinScanner::currentSet() const {
  std::shared_lock lock(mu_);
  return set_;
}

int BuiltinScanner::RuleCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(set_->Rules.size());
}

std::vector<Finding> BuiltinScanner::Scan(std::string_view payload, const std::string& direction,
                                          const Policy* policy) {
  return scan(payload, direction, policy, false);
}

std::vector<Finding> BuiltinScanner::ScanInline(std::string_view payload, const std::string& direction,
                                                const Policy* policy) {
  return scan(payload, direction, policy, true);
}

std::vector<Finding> BuiltinScanner::scan(std::string_view body, const std::string& direction, const Policy* policy,
                                          bool inlineOnly) {
  std::vector<Finding> findings;
  if ((policy && !policy->enabled) || body.empty() || direction.empty()) return findings;
  std::shared_ptr<const RuleSet> set;
  {
    std::shared_lock lock(mu_);
    set = set_;
  }
  // Which rules apply at all, before any work on the body.
  std::vector<size_t> rules;
  for (size_t i = 0; i < set->Rules.size(); i++) {
    const auto& r = set->Rules[i];
    if (inlineOnly && !(r.Inline && (r.DefaultAction == "block" || r.DefaultAction == "redact"))) continue;
    if (std::find(r.ScanDirections.begin(), r.ScanDirections.end(), direction) == r.ScanDirections.end()) continue;
    rules.push_back(i);
  }
  if (rules.empty()) return findings;

  auto index = indexJSONStrings(body);
  std::vector<std::pair<size_t, size_t>> benign;
  bool anyEscaped = false;
  if (index)
    for (const auto& r : *index) {
      if (isBenignField(body, r)) benign.push_back({r.start, r.end});
      else anyEscaped |= r.escaped;
    }
  std::sort(benign.begin(), benign.end());
  // JSON that is not indexed (white space before it, a cut or trailing bytes) is read by a
  // receiver all the same: its escapes are resolved over the whole body.
  bool wholeDecoded = false;
  if (!index && body.find('\\') != std::string_view::npos) {
    size_t first = body.find_first_not_of(" \t\r\n");
    wholeDecoded = first != std::string_view::npos && (body[first] == '{' || body[first] == '[');
  }
  // The buffer the rules run over: the body less its benign fields, every string that holds an
  // escape standing as its decoded value (what the receiver reads), kept ranges apart by four
  // newlines. A body with neither is scanned in place.
  std::vector<BufPiece> pieces;
  std::vector<DecodeMark> marks;
  std::string owned;
  std::string_view buf = body;
  auto decodedPiece = [&](size_t cs, size_t ce, uint32_t seg) {
    size_t bufStart = owned.size(), m = marks.size();
    appendDecodedJSONString(body.substr(cs, ce - cs), owned, &marks);
    pieces.push_back({bufStart, owned.size() - bufStart, cs, ce - cs, seg, true, m, marks.size()});
  };
  if (wholeDecoded) {
    owned.reserve(body.size());
    decodedPiece(0, body.size(), 0);
    buf = owned;
  } else if (!benign.empty() || anyEscaped) {
    size_t cursor = 0;
    std::vector<std::pair<size_t, size_t>> keep;
    for (auto [s, e] : benign) {
      if (s > cursor) keep.push_back({cursor, s});
      cursor = std::max(cursor, e);
    }
    if (cursor < body.size()) keep.push_back({cursor, body.size()});
    owned.reserve(body.size());
    size_t next = 0;  // the next indexed string that may hold an escape
    auto raw = [&](size_t lo, size_t hi, uint32_t seg) {
      if (hi <= lo) return;
      pieces.push_back({owned.size(), hi - lo, lo, hi - lo, seg, false});
      owned.append(body.substr(lo, hi - lo));
    };
    for (size_t k = 0; k < keep.size(); k++) {
      auto [lo, hi] = keep[k];
      if (k > 0) owned += "\n\n\n\n";
      uint32_t seg = static_cast<uint32_t>(k);
      size_t at = lo;
      if (anyEscaped) {
        const auto& idx = *index;
        while (next < idx.size() && idx[next].end <= lo) next++;
        for (; next < idx.size() && idx[next].start < hi; next++) {
          const auto& r = idx[next];
          if (!r.escaped || r.quote + 1 < at || r.end > hi) continue;
          raw(at, r.quote + 1, seg);
          decodedPiece(r.quote + 1, r.end - 1, seg);
          at = r.end - 1;
        }
      }
      raw(at, hi, seg);
    }
    buf = owned;
  }
  // A buffer offset (a span's start, or the last byte of a span for its end) in body offsets.
  auto pieceOf = [&](size_t off) -> const BufPiece* {
    auto it = std::upper_bound(pieces.begin(), pieces.end(), off,
                               [](size_t v, const BufPiece& g) { return v < g.bufStart + g.bufLen; });
    if (it == pieces.end() || off < it->bufStart) return nullptr;
    return &*it;
  };
  auto toGlobal = [&](Span& sp) -> bool {
    if (pieces.empty()) return true;
    size_t s = static_cast<size_t>(sp.start), e = static_cast<size_t>(sp.end);
    if (e <= s) return false;
    const BufPiece* a = pieceOf(s);
    const BufPiece* b = pieceOf(e - 1);
    if (!a || !b || a->seg != b->seg) return false;
    auto rawAt = [&](const BufPiece* p, size_t off, bool end) {
      size_t d = off - p->bufStart;
      if (!p->decoded) return p->rawStart + d + (end ? 1 : 0);
      // Walk from the last mark at or before d.
      auto first = marks.begin() + static_cast<std::ptrdiff_t>(p->marksBegin);
      auto last = marks.begin() + static_cast<std::ptrdiff_t>(p->marksEnd);
      auto it = std::upper_bound(first, last, d, [](size_t v, const DecodeMark& m) { return v < m.dec; });
      DecodeMark from = it == first ? DecodeMark{} : *(it - 1);
      return p->rawStart + rawOffsetOfDecoded(body.substr(p->rawStart, p->rawLen), d, end, from);
    };
    sp.start = static_cast<int64_t>(rawAt(a, s, false));
    sp.end = static_cast<int64_t>(rawAt(b, e - 1, true));
    return true;
  };
  // The first recorded range holding the offset (ranges are in input order and disjoint).
  auto containing = [&](size_t off) -> const jsonStrRange* {
    const auto& idx = *index;
    auto it = std::upper_bound(idx.begin(), idx.end(), off, [](size_t v, const jsonStrRange& r) { return v < r.start; });
    if (it == idx.begin()) return nullptr;
    --it;
    return off >= it->start && off < it->end ? &*it : nullptr;
  };

  std::vector<bool> candidates = set->candidates(buf);
  for (size_t i : rules) {
    if (!candidates[i]) continue;
    const auto& rule = set->Rules[i];
    std::vector<Span> spans = rule.Detect(buf);
    Finding f;
    for (auto& sp : spans) {
      if (!toGlobal(sp)) continue;
      if (index) {
        if (const jsonStrRange* r = containing(static_cast<size_t>(sp.start))) {
          if (isBenignField(body, *r)) continue;
          sp.path = r->path;
          sp.context = matchContext(body, r->start, r->end, static_cast<size_t>(sp.start), static_cast<size_t>(sp.end));
        }
      }
      f.match_count++;
      // A body with thousands of hits must still give an event line readers accept.
      if (f.spans.size() < kMaxSpansPerFinding) f.spans.push_back(std::move(sp));
    }
    if (f.match_count == 0) continue;
    f.rule_id = rule.ID;
    f.rule_version = std::string(kRulesVersion);
    f.severity = rule.Severity;
    f.category = rule.Category;
    findings.push_back(std::move(f));
  }
  return findings;
}

}  // namespace zanu::audit
