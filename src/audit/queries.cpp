#include "audit/queries.h"

#include <algorithm>
#include <filesystem>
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

bool inWindow(const std::string& ts, TimePoint from, TimePoint to) {
  if (ts.empty()) return true;
  auto t = parseRFC3339(ts);
  if (!t) return true;
  return !(*t < from) && !(*t > to);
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

Result<std::vector<Event>> readEventsFile(const std::string& path, std::vector<Event>* partial) {
  std::vector<Event> out;
  auto r = LineReader::open(path);
  if (!r) {
    if (r.error().kind == ErrorKind::NotFound) return out;
    return fail("audit: open " + path + ": " + r.error().message);
  }
  std::string line;
  while (true) {
    auto more = r->next(line);
    if (!more) {
      if (partial) *partial = out;
      return fail("audit: scan " + path + ": " + more.error().message);
    }
    if (!*more) break;
    std::string t = trimSpace(line);
    if (isSkippedLine(t)) continue;
    if (auto e = parseEventLine(t)) out.push_back(std::move(*e));
  }
  return out;
}

Result<QueryResult> QueryIn(const std::string& auditRoot, const std::string& workersRoot, QueryOptions o) {
  if (o.Limit < 1 || o.Limit > 1000) o.Limit = 100;
  if (o.Offset < 0) o.Offset = 0;
  TimePoint to = o.To ? *o.To : auditNow();
  TimePoint from = o.From ? *o.From : to - std::chrono::hours(168);
  std::vector<Event> loaded;
  if (!o.AgentID.empty()) {
    if (validAgentFolderID(o.AgentID)) {
      auto evs = readEventsFile(agentAuditPath(workersRoot, o.AgentID));
      if (!evs) return std::unexpected(evs.error());
      loaded = std::move(*evs);
    }
  } else {
    std::string first = indexPathForDay(auditRoot, from), last = indexPathForDay(auditRoot, to);
    for (TimePoint d = from;; d += std::chrono::hours(24)) {
      std::string path = indexPathForDay(auditRoot, d);
      if (path > last) break;
      std::vector<Event> partial;
      auto evs = readEventsFile(path, &partial);
      auto& got = evs ? *evs : partial;
      for (auto& e : got) loaded.push_back(std::move(e));
      if (path == last) break;
    }
    (void)first;
  }
  std::vector<std::pair<std::optional<TimePoint>, Event>> kept;
  for (auto& e : loaded) {
    if (!o.Direction.empty() && e.subject.direction != o.Direction) continue;
    if (!inWindow(e.ts, from, to)) continue;
    if (!o.Severities.empty() && !anyFinding(e, o.Severities, true)) continue;
    if (!o.RuleIDs.empty() && !anyFinding(e, o.RuleIDs, false)) continue;
    kept.push_back({parseRFC3339(e.ts), std::move(e)});
  }
  // Newest first by time; text order where a time does not parse.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    if (a.first && b.first) return *a.first > *b.first;
    return a.second.ts > b.second.ts;
  });
  QueryResult res;
  res.total = static_cast<int64_t>(kept.size());
  int64_t start = std::min(o.Offset, res.total), end = std::min(o.Offset + o.Limit, res.total);
  for (int64_t i = start; i < end; i++) res.events.push_back(std::move(kept[i].second));
  return res;
}

std::optional<Event> GetEventByIDIn(const std::string& auditRoot, const std::string& id) {
  if (id.empty()) return std::nullopt;
  TimePoint now = auditNow();
  for (int d = 0; d <= 7; d++) {
    auto evs = readEventsFile(indexPathForDay(auditRoot, now - std::chrono::hours(24 * d)));
    if (!evs) continue;
    for (auto& e : *evs)
      if (e.id == id) return e;
  }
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
  if (!im) gaps.push_back("微信未绑定 — SMTP 仍默认发;在 IM 面板扫码绑微信可加一路实时告警(可选)");
  j["gaps"] = gaps.empty() ? Json(nullptr) : gaps;
  return j;
}

}  // namespace zanu::audit
