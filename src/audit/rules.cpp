#include "audit/rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <map>

#include <re2/re2.h>
#include <re2/set.h>

#include "audit/policy.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/strings.h"

namespace zanu::audit {

namespace {

constexpr const char* kPatternA = "-----BEGIN [A-Z ]*PRIVATE KEY-----";
constexpr const char* kPatternB = "(?:AKIA|ASIA)[A-Z0-9]{16}";
constexpr const char* kPatternC = R"(eyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})";
constexpr const char* kPatternD = R"(Bearer\s+[A-Za-z0-9._\-+/=]{20,})";
constexpr const char* kPatternE = R"((?:^|[^0-9])(1[3-9]\d{9})(?:[^0-9]|$))";
constexpr const char* kPatternF =
    R"(\b(?:10\.\d{1,3}\.\d{1,3}\.\d{1,3}|172\.(?:1[6-9]|2\d|3[01])\.\d{1,3}\.\d{1,3}|192\.168\.\d{1,3}\.\d{1,3})\b)";
constexpr const char* kAWSSecretCandidate = "[A-Za-z0-9/+]{40}";
constexpr const char* kEntropyCandidate = "[A-Za-z0-9_+/=-]{20,80}";
constexpr const char* kIDCardCandidate = R"([1-9]\d{16}[\dXx])";
constexpr const char* kBankCardCandidate = R"(\b\d{13,19}\b)";

RE2::Options reOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(64 << 20);
  return o;
}

// Every leftmost-first, non-overlapping match: (start, end) of group 1 when the pattern has a
// group that took part, else of the whole match.
template <class Fn>
void forEachMatch(const RE2& re, std::string_view text, Fn&& fn) {
  int groups = std::min(re.NumberOfCapturingGroups(), 1);
  std::array<re2::StringPiece, 2> m;
  size_t pos = 0;
  while (pos <= text.size()) {
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, m.data(),
                  1 + groups))
      break;
    size_t ms = m[0].data() - text.data();
    size_t me = ms + m[0].size();
    if (groups > 0 && m[1].data() != nullptr) {
      size_t gs = m[1].data() - text.data();
      fn(gs, gs + m[1].size());
    } else {
      fn(ms, me);
    }
    pos = me > ms ? me : me + 1;
  }
}

const RE2& compiled(const char* pattern) {
  // The built-in patterns, compiled once for the process.
  static std::map<const char*, std::unique_ptr<RE2>>* cache = [] {
    auto* m = new std::map<const char*, std::unique_ptr<RE2>>();
    for (const char* p : {kPatternA, kPatternB, kPatternC, kPatternD, kPatternE, kPatternF, kAWSSecretCandidate,
                          kEntropyCandidate, kIDCardCandidate, kBankCardCandidate})
      m->emplace(p, std::make_unique<RE2>(p, reOptions()));
    return m;
  }();
  return *cache->at(pattern);
}

Span spanOf(std::string_view b, size_t s, size_t e) {
  Span sp;
  sp.start = static_cast<int64_t>(s);
  sp.end = static_cast<int64_t>(e);
  sp.preview = maskPreview(b.substr(s, e - s));
  return sp;
}

Detector builtinRegex(const char* pattern) {
  return [pattern](std::string_view b) {
    std::vector<Span> out;
    forEachMatch(compiled(pattern), b, [&](size_t s, size_t e) { out.push_back(spanOf(b, s, e)); });
    return out;
  };
}

std::string_view window(std::string_view b, int64_t from, int64_t to) {
  from = std::max<int64_t>(from, 0);
  to = std::min<int64_t>(to, static_cast<int64_t>(b.size()));
  if (from >= to) return {};
  return b.substr(from, to - from);
}

}  // namespace

class RulePrefilter {
 public:
  RulePrefilter(const std::vector<BuiltinRule>& rules) : set_(reOptions(), RE2::UNANCHORED) {
    slot_.assign(rules.size(), -1);
    for (size_t i = 0; i < rules.size(); i++) {
      if (rules[i].prefilter.empty()) continue;
      int idx = set_.Add(rules[i].prefilter, nullptr);
      if (idx >= 0) slot_[i] = idx;
    }
    ok_ = set_.Compile();
  }
  std::vector<bool> candidates(std::string_view buf) const {
    std::vector<bool> out(slot_.size(), true);
    if (!ok_) return out;
    std::vector<int> hits;
    RE2::Set::ErrorInfo info{};
    if (!set_.Match(re2::StringPiece(buf.data(), buf.size()), &hits, &info)) {
      if (info.kind != RE2::Set::kNoError) return out;  // out of memory and the like: run every rule
      hits.clear();
    }
    std::vector<bool> hit(slot_.size() + 1, false);
    std::vector<bool> setHit;
    for (int h : hits) {
      if (static_cast<size_t>(h) >= setHit.size()) setHit.resize(h + 1, false);
      setHit[h] = true;
    }
    for (size_t i = 0; i < slot_.size(); i++)
      if (slot_[i] >= 0) out[i] = static_cast<size_t>(slot_[i]) < setHit.size() && setHit[slot_[i]];
    return out;
  }

 private:
  RE2::Set set_;
  std::vector<int> slot_;
  bool ok_ = false;
};

std::vector<bool> RuleSet::candidates(std::string_view buf) const {
  if (!prefilter) return std::vector<bool>(Rules.size(), true);
  return prefilter->candidates(buf);
}

std::string maskPreview(std::string_view s) {
  if (s.size() <= 8) return std::string(s);
  return std::string(s.substr(0, 4)) + "****" + std::string(s.substr(s.size() - 4));
}

double shannonEntropy(std::string_view b) {
  if (b.empty()) return 0;
  std::array<size_t, 256> counts{};
  for (unsigned char c : b) counts[c]++;
  double n = static_cast<double>(b.size()), h = 0;
  for (size_t c : counts)
    if (c > 0) {
      double p = static_cast<double>(c) / n;
      h -= p * std::log2(p);
    }
  return h;
}

std::vector<Span> detectAWSSecret(std::string_view b) {
  std::vector<size_t> keyStarts;
  forEachMatch(compiled(kPatternB), b, [&](size_t s, size_t) { keyStarts.push_back(s); });
  std::vector<Span> out;
  static const std::array<std::string_view, 4> words{"aws_secret", "AWS_SECRET", "SecretAccessKey",
                                                     "secret_access_key"};
  forEachMatch(compiled(kAWSSecretCandidate), b, [&](size_t s, size_t e) {
    bool near = false;
    for (size_t k : keyStarts)
      if ((k > s ? k - s : s - k) <= 200) {
        near = true;
        break;
      }
    if (!near) {
      auto w = window(b, static_cast<int64_t>(s) - 50, static_cast<int64_t>(e) + 50);
      for (auto word : words)
        if (w.find(word) != std::string_view::npos) {
          near = true;
          break;
        }
    }
    if (near) out.push_back(spanOf(b, s, e));
  });
  return out;
}

std::vector<Span> detectHighEntropy(std::string_view b) {
  static const std::array<std::string_view, 12> words{"token", "TOKEN",    "key",      "KEY",     "secret", "SECRET",
                                                      "password", "PASSWORD", "api_key", "API_KEY", "auth",   "AUTH"};
  std::vector<Span> out;
  forEachMatch(compiled(kEntropyCandidate), b, [&](size_t s, size_t e) {
    if (e - s < 20 || e - s > 80 || shannonEntropy(b.substr(s, e - s)) < 4.5) return;
    auto w = window(b, static_cast<int64_t>(s) - 30, static_cast<int64_t>(e) + 30);
    for (auto word : words)
      if (w.find(word) != std::string_view::npos) {
        out.push_back(spanOf(b, s, e));
        return;
      }
  });
  return out;
}

std::vector<Span> detectIDCardCN(std::string_view b) {
  static const int weights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  static const char* checks = "10X98765432";
  std::vector<Span> out;
  forEachMatch(compiled(kIDCardCandidate), b, [&](size_t s, size_t e) {
    int sum = 0;
    for (int i = 0; i < 17; i++) sum += (b[s + i] - '0') * weights[i];
    char last = b[s + 17] == 'x' ? 'X' : b[s + 17];
    if (last == checks[sum % 11]) out.push_back(spanOf(b, s, e));
  });
  return out;
}

std::vector<Span> detectBankCard(std::string_view b) {
  std::vector<Span> out;
  forEachMatch(compiled(kBankCardCandidate), b, [&](size_t s, size_t e) {
    int sum = 0;
    bool dbl = false;
    for (size_t i = e; i > s; i--) {
      int d = b[i - 1] - '0';
      if (dbl) {
        d *= 2;
        if (d > 9) d -= 9;
      }
      sum += d;
      dbl = !dbl;
    }
    if (sum % 10 == 0) out.push_back(spanOf(b, s, e));
  });
  return out;
}

Detector regexDetect(const std::string& pattern) {
  auto re = std::make_shared<RE2>(pattern, reOptions());
  return [re](std::string_view b) {
    std::vector<Span> out;
    if (!re->ok()) return out;
    forEachMatch(*re, b, [&](size_t s, size_t e) { out.push_back(spanOf(b, s, e)); });
    return out;
  };
}

Detector dictDetect(std::vector<std::string> words) {
  return [words = std::move(words)](std::string_view b) {
    std::vector<Span> out;
    for (const auto& w : words) {
      if (w.empty()) continue;
      for (size_t pos = b.find(w); pos != std::string_view::npos; pos = b.find(w, pos + w.size())) {
        Span sp;
        sp.start = static_cast<int64_t>(pos);
        sp.end = static_cast<int64_t>(pos + w.size());
        sp.preview = maskPreview(w);
        out.push_back(std::move(sp));
      }
    }
    return out;
  };
}

std::string regexCompileError(const std::string& pattern) {
  RE2 re(pattern, reOptions());
  return re.ok() ? "" : re.error();
}

std::vector<BuiltinRule> BuiltinRules() {
  const std::vector<std::string> out{"outbound"}, both{"outbound", "inbound"};
  auto rule = [](std::string id, std::string label, std::string cat, std::string sev, std::vector<std::string> dirs,
                 bool inl, std::string act, Detector d, std::string pre) {
    return BuiltinRule{std::move(id), std::move(label), std::move(cat), std::move(sev), std::move(dirs),
                       inl, std::move(act), std::move(d), std::move(pre)};
  };
  return {
      rule("secret.private_key", "Private key block", "secret", "high", out, true, "block", builtinRegex(kPatternA),
           kPatternA),
      rule("secret.aws_akid", "AWS access key ID", "secret", "high", out, true, "redact", builtinRegex(kPatternB),
           kPatternB),
      rule("secret.aws_secret", "AWS secret access key (context-aware)", "secret", "high", out, true, "redact",
           detectAWSSecret, kAWSSecretCandidate),
      rule("secret.jwt", "JSON Web Token", "secret", "medium", out, false, "log", builtinRegex(kPatternC), kPatternC),
      rule("secret.bearer_token", "Authorization bearer token", "secret", "medium", out, false, "log",
           builtinRegex(kPatternD), kPatternD),
      rule("secret.high_entropy", "High-entropy token with context", "secret", "medium", out, false, "log",
           detectHighEntropy, "[A-Za-z0-9_+/=-]{20}"),
      rule("pii.id_card_cn", "中国大陆居民身份证号", "pii", "medium", both, false, "log", detectIDCardCN,
           kIDCardCandidate),
      rule("pii.bank_card", "Bank card number (Luhn-validated)", "pii", "medium", both, false, "log", detectBankCard,
           kBankCardCandidate),
      rule("pii.phone_cn", "中国大陆手机号", "pii", "low", both, false, "log", builtinRegex(kPatternE), kPatternE),
      rule("network.private_ip", "Private network IP (RFC1918)", "network", "low", out, false, "log",
           builtinRegex(kPatternF), kPatternF),
  };
}

bool isBuiltinRuleID(std::string_view id) {
  static const std::array<std::string_view, 10> ids{"secret.private_key", "secret.aws_akid",   "secret.aws_secret",
                                                    "secret.jwt",         "secret.bearer_token", "secret.high_entropy",
                                                    "pii.id_card_cn",     "pii.bank_card",     "pii.phone_cn",
                                                    "network.private_ip"};
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool validSeverity(std::string_view s) { return s == "low" || s == "medium" || s == "high" || s == "critical"; }
bool validAction(std::string_view a) {
  return a == "none" || a == "log" || a == "notify" || a == "redact" || a == "block";
}

std::string expandUserPath(const std::string& path) {
  if (!path.starts_with("~/")) return path;
  std::string home = homeDir();
  if (home.empty()) return path;
  return pathJoin({home, path.substr(2)});
}

Result<std::vector<std::string>> loadDictFile(const std::string& rawPath) {
  std::string path = expandUserPath(rawPath);
  // Never block on a FIFO or a device, and never read without bound.
  // own-place: a word list the master names in the policy; opened without waiting, bounded
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail("open " + path + ": " + errnoText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("stat " + path + ": " + errnoText(errno));
  if (!S_ISREG(st.st_mode)) return fail("audit: dict_file " + path + ": not a regular file");
  if (st.st_size > (16 << 20)) return fail("audit: dict_file " + path + ": larger than 16 MiB");
  std::string text;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read " + path + ": " + errnoText(errno));
    }
    if (n == 0) break;
    text.append(buf, n);
    if (text.size() > (16u << 20)) return fail("audit: dict_file " + path + ": larger than 16 MiB");
  }
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    if (end - pos > (1u << 20)) return fail("read " + path + ": bufio.Scanner: token too long");
    std::string w = trimSpace(std::string_view(text).substr(pos, end - pos));
    if (!w.empty() && w[0] != '#') words.push_back(std::move(w));
    pos = end + 1;
  }
  return words;
}

Result<BuiltinRule> compileCustomRule(const CustomRule& c) {
  BuiltinRule r;
  r.ID = c.id;
  r.Label = c.label;
  r.Severity = c.severity;
  r.Inline = c.inline_;
  r.ScanDirections = c.scan_directions;
  r.Category = c.category.empty() ? "custom" : c.category;
  r.DefaultAction = c.default_action.empty() ? "log" : c.default_action;
  if (c.match.type == "regex") {
    std::string pattern = c.match.flags.empty() ? c.match.pattern : "(?" + c.match.flags + ")" + c.match.pattern;
    if (auto err = regexCompileError(pattern); !err.empty()) return fail(err);
    r.Detect = regexDetect(pattern);
    r.prefilter = pattern;
  } else if (c.match.type == "dict_file") {
    auto words = loadDictFile(c.match.path);
    if (!words) return std::unexpected(words.error());
    if (words->empty()) r.Detect = [](std::string_view) { return std::vector<Span>{}; };
    else r.Detect = dictDetect(std::move(*words));
  } else {
    return fail("unknown match.type " + quoteQ(c.match.type));
  }
  return r;
}

Result<RuleSet> BuildRuleSet(const std::vector<BuiltinRule>& builtin, const Policy* policy) {
  std::map<std::string, RuleOverride> overrides;
  if (policy)
    for (const auto& o : policy->rules_override) overrides[o.id] = o;
  RuleSet set;
  for (const auto& rule : builtin) {
    auto it = overrides.find(rule.ID);
    if (it == overrides.end()) {
      set.Rules.push_back(rule);
      continue;
    }
    if (it->second.disabled) continue;
    BuiltinRule r = rule;
    if (!it->second.severity.empty()) r.Severity = it->second.severity;
    if (!it->second.default_action.empty()) r.DefaultAction = it->second.default_action;
    set.Rules.push_back(std::move(r));
  }
  if (policy)
    for (const auto& c : policy->custom_rules) {
      auto r = compileCustomRule(c);
      if (!r) return fail("audit: custom_rules[" + c.id + "]: " + r.error().message);
      set.Rules.push_back(std::move(*r));
    }
  set.prefilter = std::make_shared<RulePrefilter>(set.Rules);
  return set;
}

}  // namespace zanu::audit
