#include "audit/queries.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <thread>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>

#include "audit/line_reader.h"
#include "audit/pipeline.h"
#include "audit/store.h"
#include "base/files.h"
#include "base/guarded.h"
#include "base/strings.h"
#include "core/pane_ids.h"

namespace zanu::audit {

namespace {

Guarded<IMBoundHook>& imHook() {
  static Guarded<IMBoundHook> g;
  return g;
}

bool anyFinding(const Event& e, const std::vector<std::string>& want, bool bySeverity) {
  for (const auto& f : e.findings)
    for (const auto& w : want)
      if ((bySeverity ? f.severity : f.rule_id) == w) return true;
  return false;
}

}  // namespace

Json queryResultToJson(const QueryResult& r) {
  Json j = Json::object();
  Json evs = Json::array();
  for (const auto& e : r.events) evs.push_back(eventToJson(e));
  j["events"] = std::move(evs);
  j["total"] = r.total;
  return j;
}

namespace {

// The first place of needle in hay at or after from. Sixteen places at a time are passed over
// unless the needle's first two bytes stand there side by side: a stored line is full of '"',
// where a search by the first byte alone stops every few bytes.
size_t findFrom(std::string_view hay, std::string_view needle, size_t from) {
  constexpr size_t npos = std::string_view::npos;
  if (from > hay.size() || needle.size() > hay.size() - from) return npos;
  if (needle.empty()) return from;
  const char* h = hay.data();
  const size_t last = hay.size() - needle.size();  // the last place the needle fits
  size_t i = from;
#if defined(__SSE2__)
  if (needle.size() >= 2) {
    const __m128i first = _mm_set1_epi8(needle[0]), second = _mm_set1_epi8(needle[1]);
    for (; i + 17 <= hay.size(); i += 16) {
      __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i)), first);
      __m128i b = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + 1)), second);
      for (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(a, b))); m; m &= m - 1) {
        size_t j = i + static_cast<size_t>(__builtin_ctz(m));
        if (j > last) return npos;
        if (std::memcmp(h + j, needle.data(), needle.size()) == 0) return j;
      }
    }
  }
#endif
  for (; i <= last; i++)
    if (h[i] == needle[0] && std::memcmp(h + i, needle.data(), needle.size()) == 0) return i;
  return npos;
}

bool holds(std::string_view hay, std::string_view needle) { return findFrom(hay, needle, 0) != std::string_view::npos; }

// True only when the raw line surely holds another subject direction than want (not empty), so
// it need not be parsed. A quote inside a JSON string is always escaped, so every plain
// '"direction":' is a key; the name could only be spelled otherwise with \u0064..\u0074
// escapes, and a line holding those is always parsed.
bool rawDirectionDiffers(std::string_view line, std::string_view want) {
  static constexpr std::string_view key = "\"direction\"";
  for (size_t u = findFrom(line, "\\u00", 0); u != std::string_view::npos; u = findFrom(line, "\\u00", u + 4))
    if (u + 4 < line.size() && (line[u + 4] == '6' || line[u + 4] == '7')) return false;
  int count = 0;
  bool plain = false;
  std::string_view value;
  for (size_t at = findFrom(line, key, 0); at != std::string_view::npos; at = findFrom(line, key, at + key.size())) {
    size_t i = at + key.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\r')) i++;
    if (i >= line.size() || line[i] != ':') continue;  // a value, not a key
    if (++count > 1) return false;
    i++;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\r')) i++;
    plain = false;
    if (i >= line.size() || line[i] != '"') continue;
    size_t close = line.find('"', i + 1);
    if (close == std::string_view::npos) continue;
    value = line.substr(i + 1, close - i - 1);
    plain = value.find('\\') == std::string_view::npos;
  }
  if (count == 0) return true;  // no direction at all: the empty one
  return plain && value != want;
}

Result<std::vector<Event>> readEventsFileWhere(const std::string& path, std::vector<Event>* partial,
                                               std::string_view direction);

}  // namespace

Result<std::vector<Event>> readEventsFile(const std::string& path, std::vector<Event>* partial) {
  return readEventsFileWhere(path, partial, "");
}

namespace {

// A stored line starts and ends with its braces: nothing to trim, nothing to copy.
std::string_view trimmedLine(std::string_view line, std::string& room) {
  if (!line.empty() && line.front() == '{' && line.back() == '}') return line;
  room = trimSpace(std::string(line));
  return room;
}

// Hands each event of a file to fn, in file order; lines of another direction (when one is
// given) are passed over unparsed. A missing file has none; on a read error the events handed
// over so far stand.
Status forEachEventIn(const std::string& path, std::string_view direction, const std::function<void(Event&&)>& fn) {
  auto r = LineReader::open(path);
  if (!r) {
    if (r.error().kind == ErrorKind::NotFound) return {};
    return fail("audit: open " + path + ": " + r.error().message);
  }
  std::string_view line;
  std::string trimmed;
  while (true) {
    auto more = r->next(line);
    if (!more) return fail("audit: scan " + path + ": " + more.error().message);
    if (!*more) break;
    std::string_view t = trimmedLine(line, trimmed);
    if (isSkippedLine(t)) continue;
    if (!direction.empty() && rawDirectionDiffers(t, direction)) continue;
    if (auto e = parseEventLine(t)) fn(std::move(*e));
  }
  return {};
}

Result<std::vector<Event>> readEventsFileWhere(const std::string& path, std::vector<Event>* partial,
                                               std::string_view direction) {
  std::vector<Event> out;
  auto st = forEachEventIn(path, direction, [&](Event&& e) { out.push_back(std::move(e)); });
  if (!st) {
    if (partial) *partial = out;
    return std::unexpected(st.error());
  }
  return out;
}

}  // namespace

Result<QueryResult> QueryIn(const std::string& auditRoot, const std::string& workersRoot, QueryOptions o) {
  if (o.Limit < 1 || o.Limit > 1000) o.Limit = 100;
  if (o.Offset < 0) o.Offset = 0;
  TimePoint to = o.To ? *o.To : auditNow();
  TimePoint from = o.From ? *o.From : to - std::chrono::hours(168);
  // Every filter reads only the time, the direction and the findings' severities and rules: a
  // light read of those decides, and only the lines that make the page are parsed whole.
  auto keep = [&](const Event& k, const std::optional<TimePoint>& t) {
    if (!o.Direction.empty() && k.subject.direction != o.Direction) return false;
    if (t && (*t < from || *t > to)) return false;  // an empty or unparsable "ts" passes
    if (!o.Severities.empty() && !anyFinding(k, o.Severities, true)) return false;
    if (!o.RuleIDs.empty() && !anyFinding(k, o.RuleIDs, false)) return false;
    return true;
  };
  // Newest first by time (text order where a time does not parse), equal ones in read order.
  // Each file keeps only its newest offset+limit matches and counts the rest: memory stays
  // bounded by the page, not by the files.
  struct Cand {
    std::optional<TimePoint> t;
    std::string ts;
    uint64_t seq;       // read order: file, then line
    std::string line;   // parsed whole only when it makes the page
  };
  auto newerKey = [](const std::optional<TimePoint>& at, std::string_view ats, uint64_t aseq,
                     const std::optional<TimePoint>& bt, std::string_view bts, uint64_t bseq) {
    if (at && bt) {
      if (*at != *bt) return *at > *bt;
    } else if (ats != bts) {
      return ats > bts;
    }
    return aseq < bseq;
  };
  auto newer = [&](const Cand& a, const Cand& b) { return newerKey(a.t, a.ts, a.seq, b.t, b.ts, b.seq); };
  const uint64_t want = static_cast<uint64_t>(o.Offset) + static_cast<uint64_t>(o.Limit);
  struct FileResult {
    std::vector<Cand> best;  // a heap whose front is the oldest kept
    int64_t matches = 0;
    std::optional<Error> err;
  };
  auto scan = [&](const std::string& path, uint64_t fileNo, FileResult& out, const std::string& placeRoot) {
    auto r = LineReader::open(path, placeRoot);
    if (!r) {
      if (r.error().kind != ErrorKind::NotFound) out.err = Error{"audit: open " + path + ": " + r.error().message};
      return;
    }
    Event keys;  // reused: its strings keep their room from line to line
    std::string trimmed;
    std::string_view line;
    for (uint64_t n = 0;; n++) {
      auto more = r->next(line);
      if (!more) {
        out.err = Error{"audit: scan " + path + ": " + more.error().message};
        return;
      }
      if (!*more) return;
      std::string_view text = trimmedLine(line, trimmed);
      if (isSkippedLine(text)) continue;
      if (!o.Direction.empty() && rawDirectionDiffers(text, o.Direction)) continue;
      const Event* k = &keys;
      std::optional<Event> whole;
      if (!readEventKeysFast(text, keys)) {
        auto e = parseEventLine(text);
        if (!e) continue;  // not an event: skipped, as every reader does
        whole = std::move(*e);
        k = &*whole;
      }
      std::optional<TimePoint> t = k->ts.empty() ? std::nullopt : parseRFC3339(k->ts);
      if (!keep(*k, t)) continue;
      out.matches++;
      uint64_t seq = (fileNo << 40) | n;
      auto& best = out.best;
      if (best.size() >= want) {
        if (!newerKey(t, k->ts, seq, best.front().t, best.front().ts, best.front().seq)) continue;
        // The oldest kept makes room; its strings take the new one's bytes.
        std::pop_heap(best.begin(), best.end(), newer);
      } else {
        best.emplace_back();
      }
      Cand& c = best.back();
      c.t = t;
      c.ts.assign(k->ts);
      c.seq = seq;
      c.line.assign(text);
      std::push_heap(best.begin(), best.end(), newer);
    }
  };
  std::vector<FileResult> perFile;
  if (!o.AgentID.empty()) {
    if (validAgentFolderID(o.AgentID)) {
      perFile.resize(1);
      scan(agentAuditPath(workersRoot, o.AgentID), 0, perFile[0], agentPlaceRoot(workersRoot, o.AgentID));
      if (perFile[0].err) return std::unexpected(*perFile[0].err);
    }
  } else {
    std::vector<std::string> paths;
    std::string last = indexPathForDay(auditRoot, to);
    for (TimePoint d = from;; d += std::chrono::hours(24)) {
      std::string path = indexPathForDay(auditRoot, d);
      if (path > last) break;
      paths.push_back(path);
      if (path == last) break;
    }
    perFile.resize(paths.size());
    // Day files are independent: they are read side by side. A day file that fails midway
    // keeps the events read before the failure.
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next++) < paths.size();) scan(paths[i], i, perFile[i], "");
    };
    size_t threads = std::min<size_t>(paths.size(), std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8));
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; t++) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
  }
  std::vector<Cand> all;
  QueryResult res;
  for (auto& f : perFile) {
    res.total += f.matches;
    for (auto& c : f.best) all.push_back(std::move(c));
  }
  // Merge-based: a time that does not parse mixes text and time order, which a quicksort must
  // never be handed.
  std::stable_sort(all.begin(), all.end(), newer);
  int64_t kept = static_cast<int64_t>(all.size());
  int64_t start = std::min(o.Offset, kept), end = start + std::min(o.Limit, kept - start);
  // Each of these lines was read as an event before, so it reads again.
  for (int64_t i = start; i < end; i++)
    if (auto e = parseEventLine(all[i].line)) res.events.push_back(std::move(*e));
  return res;
}

namespace {

// Whether a raw line may hold the event id: an id that a line can only spell as itself (no
// character the encoder escapes) is looked for as text; a line with escapes is always parsed.
bool lineMayHoldID(std::string_view line, std::string_view id, bool idIsPlain) {
  if (!idIsPlain || holds(line, id)) return true;
  return holds(line, "\\u") || (id.find('/') != std::string_view::npos && holds(line, "\\/"));
}

// The first event with the id in the file of day d (days back); stops once a newer day found it.
std::optional<Event> findInFile(const std::string& path, const std::string& id, bool idIsPlain, int d,
                                std::atomic<int>& newestFound) {
  auto r = LineReader::open(path);
  if (!r) return std::nullopt;
  std::string_view line;
  while (newestFound.load(std::memory_order_relaxed) > d) {
    auto more = r->next(line);
    if (!more || !*more) return std::nullopt;
    if (!lineMayHoldID(line, id, idIsPlain)) continue;
    std::string trimmed = trimSpace(std::string(line));
    if (isSkippedLine(trimmed)) continue;
    if (auto e = parseEventLine(trimmed); e && e->id == id) {
      for (int seen = newestFound.load(); d < seen && !newestFound.compare_exchange_weak(seen, d);) {
      }
      return std::move(*e);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Event> GetEventByIDIn(const std::string& auditRoot, const std::string& id) {
  if (id.empty()) return std::nullopt;
  bool idIsPlain = toJSON(Json(id)) == "\"" + id + "\"";
  TimePoint now = auditNow();
  // The eight day files are searched side by side; the newest day holding the id answers.
  constexpr int kDays = 8;
  std::vector<std::optional<Event>> found(kDays);
  std::atomic<int> newestFound{kDays};
  auto search = [&](int d) {
    found[d] = findInFile(indexPathForDay(auditRoot, now - std::chrono::hours(24 * d)), id, idIsPlain, d, newestFound);
  };
  std::vector<std::thread> pool;
  for (int d = 1; d < kDays; d++) pool.emplace_back(search, d);
  search(0);
  for (auto& t : pool) t.join();
  for (auto& f : found)
    if (f) return std::move(*f);
  return std::nullopt;
}

Result<std::vector<std::string>> AgentsIn(const std::string& workersRoot) {
  std::vector<std::string> out;
  if (!fileExists(workersRoot)) return out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(workersRoot, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    std::string name = it->path().filename().string();
    if (fileExists(agentAuditPath(workersRoot, name))) out.push_back(name);
  }
  if (ec) return fail("audit: list " + workersRoot + ": " + ec.message());
  std::sort(out.begin(), out.end());
  return out;
}

Result<Json> ComputeStatsIn(const std::string& auditRoot, const std::string& workersRoot, QueryOptions o) {
  o.Limit = 1000;
  o.Offset = 0;
  auto q = QueryIn(auditRoot, workersRoot, o);
  if (!q) return std::unexpected(q.error());
  std::map<std::string, int64_t> sev, rule, agent, action, dir;
  auto count = [](std::map<std::string, int64_t>& m, const std::string& k) {
    if (!k.empty()) m[k]++;
  };
  for (const auto& e : q->events) {
    count(agent, e.identity.agent_id);
    count(action, e.decision.action);
    count(dir, e.subject.direction);
    for (const auto& f : e.findings) {
      count(sev, f.severity);
      count(rule, f.rule_id);
    }
  }
  auto obj = [](const std::map<std::string, int64_t>& m) {
    Json j = Json::object();
    for (const auto& [k, v] : m) j[k] = v;
    return j;
  };
  Json j = Json::object();
  j["total"] = q->total;
  j["by_severity"] = obj(sev);
  j["by_rule"] = obj(rule);
  j["by_agent"] = obj(agent);
  j["by_action"] = obj(action);
  j["by_direction"] = obj(dir);
  return j;
}

Result<QueryResult> Query(QueryOptions opts) {
  auto p = defaultPipeline();
  if (!p) return QueryResult{};
  return QueryIn(p->store().auditRoot(), p->store().workersRoot(), std::move(opts));
}

std::optional<Event> GetEventByID(const std::string& id) {
  auto p = defaultPipeline();
  if (!p) return std::nullopt;
  return GetEventByIDIn(p->store().auditRoot(), id);
}

Result<std::vector<std::string>> Agents() {
  auto p = defaultPipeline();
  if (!p) return std::vector<std::string>{};
  return AgentsIn(p->store().workersRoot());
}

Result<Json> ComputeStats(QueryOptions opts) {
  auto p = defaultPipeline();
  if (!p) return ComputeStatsIn("/nonexistent", "/nonexistent", std::move(opts));
  return ComputeStatsIn(p->store().auditRoot(), p->store().workersRoot(), std::move(opts));
}

std::vector<std::string> SeveritiesFromCSV(const std::string& csv) {
  std::vector<std::string> out;
  if (isBlank(csv)) return out;
  for (auto& piece : splitString(csv, ",")) {
    std::string t = trimSpace(piece);
    if (t == "low" || t == "medium" || t == "high" || t == "critical") out.push_back(t);
  }
  return out;
}

void setIMBoundHook(IMBoundHook h) { imHook().set(std::move(h)); }

Json GetResponseReadiness() {
  auto hook = imHook().get();
  bool im = hook ? hook() : false;
  std::string kind = activeMailerKind();
  Json j = Json::object();
  auto p = defaultPipeline();
  if (!p) {
    j["incident_enabled"] = false;
    j["responsible_persons_configured"] = false;
    j["mailer_kind"] = kind;
    j["mail_deliverable"] = false;
    j["email_from"] = "";
    j["ai_remediation_enabled"] = false;
    j["preventive_enabled"] = false;
    j["im_bound"] = im;
    j["gaps"] = Json::array({"审计子系统未初始化"});
    return j;
  }
  auto pol = p->CurrentPolicy();
  const auto& rp = pol->responsible_persons;
  bool configured = !rp.default_.empty() || !rp.by_severity.empty() || !rp.by_agent.empty() || !rp.by_user.empty() ||
                    !rp.by_rule.empty();
  bool deliverable = kind == "resend" || kind == "gmail" || kind == "smtp";
  j["incident_enabled"] = pol->incident_response.enabled;
  j["responsible_persons_configured"] = configured;
  j["mailer_kind"] = kind;
  j["mail_deliverable"] = deliverable;
  j["email_from"] = pol->incident_response.email_from;
  j["ai_remediation_enabled"] = pol->incident_response.ai_remediation.enabled;
  j["preventive_enabled"] = pol->preventive.enabled;
  j["im_bound"] = im;
  Json gaps = Json::array();
  if (!pol->incident_response.enabled)
    gaps.push_back("事件响应总开关未开 (incident_response.enabled) — 命中也不会触发任何响应");
  if (!configured) gaps.push_back("未配置责任人 (responsible_persons) — 严重事件无人接收");
  if (!deliverable)
    gaps.push_back(
        "邮件仅落盘、未真正投递 (需 Resend 凭证+email_from / db/google.json Gmail OAuth / db/smtp.json SMTP) — "
        "责任人收不到");
  if (!pol->preventive.enabled) gaps.push_back("实时拦截未开 (preventive.enabled) — 只审计、不阻断正在发生的泄露");
  if (!pol->incident_response.ai_remediation.enabled) gaps.push_back("AI 研判未开 (ai_remediation) — 无自动处置建议");
  // Mail is no fallback while it is only written to disk: then nothing reaches anybody.
  if (!im) {
    gaps.push_back(deliverable ? "微信未绑定 — SMTP 仍默认发;在 IM 面板扫码绑微信可加一路实时告警(可选)"
                               : "微信未绑定 — 邮件也未真正投递,告警目前送不到任何人;在 IM 面板扫码绑微信可加一路实时告警");
  }
  j["gaps"] = gaps.empty() ? Json(nullptr) : gaps;
  return j;
}

}  // namespace zanu::audit
