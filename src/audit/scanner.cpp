#include "audit/scanner.h"

#include <algorithm>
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

 private:
  bool skipString() {
    pos_++;
    while (pos_ < b_.size()) {
      unsigned char c = static_cast<unsigned char>(b_[pos_]);
      if (c == '"') {
        pos_++;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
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

struct BufSeg {
  size_t bufStart, globalStart, length;
};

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
        out.push_back({prevEnd, t.end, f.isArray ? "" : f.key, f.prefix + f.curSeg()});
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

bool isBenignField(std::string_view body, const jsonStrRange& r) {
  if (r.key == "signature") return true;
  std::string_view text = body.substr(r.start, r.end - r.start);
  if (r.key == "url" && text.find("data:image") != std::string_view::npos) return true;
  if (r.key == "data" && r.path.find(".source") != std::string::npos && r.end - r.start > 256) return true;
  return false;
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
  if (index)
    for (const auto& r : *index)
      if (isBenignField(body, r)) benign.push_back({r.start, r.end});
  std::sort(benign.begin(), benign.end());
  std::vector<BufSeg> segs;
  std::string owned;
  std::string_view buf = body;
  if (!benign.empty()) {
    size_t cursor = 0;
    std::vector<std::pair<size_t, size_t>> keep;
    for (auto [s, e] : benign) {
      if (s > cursor) keep.push_back({cursor, s});
      cursor = std::max(cursor, e);
    }
    if (cursor < body.size()) keep.push_back({cursor, body.size()});
    if (!(keep.size() == 1 && keep[0].first == 0 && keep[0].second == body.size())) {
      for (size_t k = 0; k < keep.size(); k++) {
        if (k > 0) owned += "\n\n\n\n";
        segs.push_back({owned.size(), keep[k].first, keep[k].second - keep[k].first});
        owned.append(body.substr(keep[k].first, keep[k].second - keep[k].first));
      }
      buf = owned;
    }
  }
  auto toGlobal = [&](Span& sp) -> bool {
    if (segs.empty()) return true;
    size_t s = static_cast<size_t>(sp.start), e = static_cast<size_t>(sp.end);
    auto it = std::upper_bound(segs.begin(), segs.end(), s,
                               [](size_t v, const BufSeg& g) { return v < g.bufStart + g.length; });
    if (it == segs.end() || s < it->bufStart || e > it->bufStart + it->length) return false;
    sp.start = static_cast<int64_t>(s - it->bufStart + it->globalStart);
    sp.end = static_cast<int64_t>(e - it->bufStart + it->globalStart);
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
