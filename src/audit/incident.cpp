#include "audit/incident.h"

#include "audit/ack.h"
#include "audit/pipeline.h"
#include "audit/queries.h"
#include "audit/triage.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/strings.h"

namespace zanu::audit {

namespace {

Guarded<IncidentHooks>& hooks() {
  static Guarded<IncidentHooks> g;
  return g;
}
Guarded<std::string>& ackBase() {
  static Guarded<std::string>* g = [] {
    auto* x = new Guarded<std::string>();
    x->set("http://localhost:8008");
    return x;
  }();
  return *g;
}

// The brief is typed into a terminal: no control byte of captured text may reach it.
std::string terminalSafe(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

std::string firstPreview(const Finding& f) { return f.spans.empty() ? "" : f.spans[0].preview; }


}  // namespace

void setIncidentHooks(IncidentHooks h) {
  setIMBoundHook(h.imBound);
  hooks().set(std::move(h));
}

void setAckLinkBase(std::string base) { ackBase().set(std::move(base)); }
std::string ackLinkBase() { return ackBase().get(); }

std::vector<std::string> eventRuleList(const Event& e) {
  std::vector<std::string> out;
  for (const auto& f : e.findings)
    if (std::find(out.begin(), out.end(), f.rule_id) == out.end()) out.push_back(f.rule_id);
  return out;
}

std::string renderFindingBrief(const Event& e) {
  auto s = terminalSafe;
  std::string t = "【审计告警 · 待处置】\n";
  t += "event: " + s(e.id) + "\n";
  t += "涉事 agent: " + s(trimSpace(e.identity.agent_id)) + " (" + s(e.identity.agent_type) + ")\n";
  if (!e.subject.provider.empty() || !e.subject.model.empty())
    t += "provider/model: " + s(e.subject.provider) + " / " + s(e.subject.model) + "\n";
  t += "方向: " + s(e.subject.direction) + "  当前动作: " + s(e.decision.action) + "\n";
  t += "命中规则:\n";
  for (const auto& f : e.findings)
    t += "  - " + s(f.rule_id) + " [" + s(f.severity) + "/" + s(f.category) + "] x" + std::to_string(f.match_count) +
         "  " + s(firstPreview(f)) + "\n";
  t += "请按 CLAUDE.md「处理审计告警」流程评估并处置:通知涉事 agent 改用法(治本) / 严重则 zanu-policy notify <event> "
       "通知责任人(止损) / 必要时 zanu-policy patch 调策略。\n";
  return t;
}

std::string renderIMIncident(const std::string& note, const std::string& link, const Event& e) {
  std::string t = "【审计告警 · " + toUpperASCII(topSeverity(e.findings)) + "】\n";
  t += "agent: " + trimSpace(e.identity.agent_id);
  if (!e.identity.agent_type.empty()) t += " (" + e.identity.agent_type + ")";
  t += "\n";
  for (const auto& f : e.findings) t += "• " + f.rule_id + " [" + f.severity + "] " + firstPreview(f) + "\n";
  std::string n = trimSpace(note);
  if (!n.empty()) t += "研判: " + n + "\n";
  if (!link.empty()) t += "处置后确认: " + link;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

IncidentMail renderIncidentEmail(const std::vector<std::string>& rules, const AIRemediation* advice,
                                 const std::string& link, const Event& e) {
  std::string sev = toUpperASCII(topSeverity(e.findings));
  std::string top = rules.empty() ? "" : rules[0];
  const char* applied = e.decision.applied ? "true" : "false";
  IncidentMail m;
  m.subject = "[ZANU-AUDIT][" + sev + "] " + top + " — " + e.identity.agent_id;
  std::string& b = m.body;
  b += "事故级别: " + sev + "\n";
  b += "触发时间: " + e.ts + "\n";
  b += "触发 agent: " + e.identity.agent_id;
  if (!e.identity.agent_type.empty()) b += " (" + e.identity.agent_type + ")";
  b += "\n";
  if (!e.identity.user_id.empty()) b += "触发用户: " + e.identity.user_id + "\n";
  if (!e.subject.provider.empty() || !e.subject.model.empty())
    b += "出站目标: " + e.subject.provider + " / " + e.subject.model + "\n";
  b += "当时动作: " + e.decision.action + " (applied: " + applied + ")\n";
  b += "事件 ID: " + e.id + "\n";
  if (!e.meta.pre_redact_ref.empty()) b += "原文(加密): " + e.meta.pre_redact_ref + "\n";
  b += "\n──────── 命中规则 ────────\n";
  for (const auto& f : e.findings) {
    b += "  • " + f.rule_id + "  [" + f.severity + "]  ×" + std::to_string(f.match_count);
    if (!f.spans.empty()) b += "  preview: " + f.spans[0].preview;
    b += "\n";
  }
  b += "\n──────── AI 摘要 ────────\n";
  if (!advice || (advice->summary.empty() && advice->severity_explain.empty()))
    b += "(AI 辅助未启用或不可用 — 配置 policy.incident_response.ai_remediation 启用)\n";
  if (advice && !advice->summary.empty()) b += advice->summary + "\n";
  if (advice && !advice->severity_explain.empty()) b += "\n为什么是 " + sev + ":\n" + advice->severity_explain + "\n";
  b += "\n──────── 立即处置 ────────\n";
  if (advice && !advice->immediate_actions.empty()) {
    for (const auto& a : advice->immediate_actions) b += "  □ " + a + "\n";
  } else {
    b += "  □ 登录 dashboard 复核事件真实性\n";
    b += "  □ 如确认泄露,立即吊销凭据并断开 agent\n";
    b += "  □ 完成处置后到 dashboard 上 ack 该告警\n";
  }
  if (advice && !advice->longer_term.empty()) {
    b += "\n──────── 后续加固 ────────\n";
    for (const auto& a : advice->longer_term) b += "  • " + a + "\n";
  }
  if (!link.empty()) {
    b += "\n──────── 确认 / Acknowledge ────────\n";
    b += "  完成处置后请点击以下链接关闭告警(30 天内有效):\n  " + link + "\n";
  }
  b += "\n──────── English summary ────────\n";
  b += "  Severity:   " + sev + "\n";
  b += "  Agent:      " + e.identity.agent_id + "\n";
  b += "  Top rule:   " + top + "\n";
  b += "  Event ID:   " + e.id + "\n";
  b += "  Action:     " + e.decision.action + " (applied=" + applied + ")\n";
  b += "\n— zanu-code audit automated alert. AI suggestions are advisory; act per your enterprise SOP.\n";
  return m;
}

bool forwardFindingToAdvisor(const Event& e) {
  auto h = hooks().get();
  if (!h.advisorForward) return false;
  if (auto st = h.advisorForward(renderFindingBrief(e)); !st) {
    logf("[audit] forward-to-advisor failed event={}: {}", e.id, st.error().message);
    return false;
  }
  logf("[audit] finding forwarded to advisor event={} agent={} findings={}", e.id, e.identity.agent_id,
       e.findings.size());
  return true;
}

std::optional<std::optional<int64_t>> incidentCooldownTracker::reserve(const std::string& hash, int64_t nowNs,
                                                                       int64_t windowNs) {
  std::lock_guard lock(mu_);
  std::optional<int64_t> previous;
  if (auto it = last_.find(hash); it != last_.end()) {
    if (windowNs > 0 && nowNs - it->second < windowNs) return std::nullopt;
    previous = it->second;
  }
  last_[hash] = nowNs;
  return previous;
}

void incidentCooldownTracker::release(const std::string& hash, int64_t reservedNs, std::optional<int64_t> previous) {
  std::lock_guard lock(mu_);
  auto it = last_.find(hash);
  if (it == last_.end() || it->second != reservedNs) return;  // a later forward marked it since
  if (previous) it->second = *previous;
  else last_.erase(it);
}

void Pipeline::dispatchIncident(const Event& e) {
  auto policy = CurrentPolicy();
  const auto& ir = policy->incident_response;
  if (!ir.enabled || e.findings.empty()) return;
  int threshold = severityRank(ir.trigger_min_severity);
  if (threshold == 0) threshold = 3;
  bool reaches = false;
  for (const auto& f : e.findings)
    if (severityRank(f.severity) >= threshold) reaches = true;
  if (!reaches) return;
  std::string hash = EventFindingHash(e);
  if (hash.empty()) return;
  int64_t now = unixNanos(auditNow());
  // Reserved before the brief is typed, so same-finding events meanwhile are held back too.
  auto previous = incidentCooldown_.reserve(hash, now, policySecondsToNanos(ir.cooldown_seconds));
  if (!previous) return;
  if (!forwardFindingToAdvisor(e)) incidentCooldown_.release(hash, now, *previous);
}

Status Pipeline::SendOwnerIncident(const std::string& note, const Event& e) {
  auto policy = CurrentPolicy();
  const auto& ir = policy->incident_response;
  auto rules = eventRuleList(e);
  std::string sev = topSeverity(e.findings);
  auto recipients = policy->responsible_persons.Resolve(sev, e.identity.agent_id, e.identity.user_id, rules);
  std::optional<AIRemediation> advice;
  if (ir.ai_remediation.enabled) {
    auto a = callAIRemediation(ir.ai_remediation, e);
    if (a) advice = std::move(*a);
    else logf("[audit] ai_remediation skipped event={}: {}", e.id, a.error().message);
  }
  std::string link;
  if (auto tok = SignAckToken(store_->auditRoot(), e.id, kDefaultAckLifetimeNs); !tok)
    logf("[audit] ack-token sign failed event={}: {}", e.id, tok.error().message);
  else
    link = ackLinkBase() + "/api/audit/ack?token=" + *tok;

  Status mailResult;
  bool mailed = false;
  if (!recipients.empty()) {
    auto mail = renderIncidentEmail(rules, advice ? &*advice : nullptr, link, e);
    std::string n = trimSpace(note);
    if (!n.empty()) mail.body = "审计顾问 (w-6001) 研判:\n" + n + "\n\n" + mail.body;
    EmailMessage m{recipients, mail.subject, mail.body, e.id, e.identity.agent_id, sev};
    if (auto st = mailer()->Send(m); !st) {
      mailResult = fail("send incident email: " + st.error().message);
    } else {
      mailed = true;
      logf("[audit] owner incident dispatched (advisor-triggered) event={} recipients=[{}]", e.id,
           joinStrings(recipients, " "));
    }
  } else {
    mailResult = fail("event " + e.id +
                      ": no responsible person resolved — configure policy.responsible_persons");
  }

  bool imOK = false;
  auto h = hooks().get();
  if (h.imBound && h.imBound() && h.imNotify) {
    auto [delivered, err] = h.imNotify(renderIMIncident(note, link, e));
    if (!err) {
      logf("[audit] IM(wechat) notify failed event={}: {}", e.id, err.error().message);
    } else if (delivered) {
      logf("[audit] IM(wechat) notify sent event={}", e.id);
      imOK = true;
    }
  }
  if (mailed || imOK) return {};
  return mailResult;
}

ChannelTest Pipeline::TestChannels(const std::string& toIn) {
  ChannelTest out;
  std::vector<std::string> lines;
  std::string to = trimSpace(toIn);
  if (to.empty()) {
    lines.push_back("邮件: 跳过(未给收件人 to)");
    out.channels.push_back({"mail", "skipped", "", "", ""});
  } else {
    std::string kind = activeMailerKind();
    EmailMessage m;
    m.To = {to};
    m.Subject = "[ZANU-AUDIT][TEST] 通知渠道连通性测试";
    m.Body = "这是一封 zanu-code 审计「通知渠道」测试邮件。\n收到即说明邮件投递通道(" + kind +
             ")工作正常。\n\n— zanu-code audit · w-6001";
    m.EventID = "test-" + std::to_string(unixNanos(nowTime()) / 1000000000LL);
    m.AgentID = "w-6001";
    m.Severity = "low";
    if (auto st = mailer()->Send(m); !st) {
      lines.push_back("邮件(" + kind + ")→" + to + ": 失败 " + st.error().message);
      out.status = st;
      out.channels.push_back({"mail", "failed", kind, to, st.error().message});
    } else {
      lines.push_back("邮件(" + kind + ")→" + to + ": 已发");
      // The file mailer only writes the message beside the audit log.
      out.channels.push_back({"mail", kind == "file" ? "written" : "sent", kind, to, ""});
    }
  }
  auto h = hooks().get();
  if (h.imBound && h.imBound()) {
    if (h.imNotify) {
      auto [delivered, err] =
          h.imNotify("【审计通知测试】这是一条 zanu-code 审计「通知渠道」微信测试消息,收到即说明微信通道正常。");
      if (!err) {
        lines.push_back("微信: 失败 " + err.error().message);
        out.status = err;
        out.channels.push_back({"wechat", "failed", "", "", err.error().message});
      } else if (delivered) {
        lines.push_back("微信: 已发");
        out.channels.push_back({"wechat", "sent", "", "", ""});
      } else {
        out.channels.push_back({"wechat", "not_delivered", "", "", ""});
      }
    } else {
      out.channels.push_back({"wechat", "not_delivered", "", "", ""});
    }
  } else {
    lines.push_back("微信: 未绑定(跳过)");
    out.channels.push_back({"wechat", "not_bound", "", "", ""});
  }
  out.summary = joinStrings(lines, "\n");
  return out;
}

std::pair<std::string, Status> Pipeline::SendTestNotification(const std::string& to) {
  ChannelTest t = TestChannels(to);
  return {t.summary, t.status};
}

Json channelTestResultsJSON(const std::vector<ChannelTestResult>& results) {
  Json list = Json::array();
  for (const auto& r : results) {
    Json o{{"channel", r.channel}, {"outcome", r.outcome}};
    if (!r.mailer.empty()) o["mailer"] = r.mailer;
    if (!r.to.empty()) o["to"] = r.to;
    if (!r.error.empty()) o["error"] = r.error;
    list.push_back(std::move(o));
  }
  return list;
}

Status SendOwnerIncidentByID(const std::string& eventID, const std::string& note) {
  auto p = defaultPipeline();
  if (!p) return fail("audit pipeline not initialized", ErrorKind::Unavailable);
  auto e = GetEventByIDIn(p->store().auditRoot(), eventID);
  if (!e) return fail("event " + eventID + " not found", ErrorKind::NotFound);
  return p->SendOwnerIncident(note, *e);
}

ChannelTest TestChannelsGlobal(const std::string& to) {
  auto p = defaultPipeline();
  if (!p) return {"", fail("audit pipeline not initialized", ErrorKind::Unavailable), {}};
  return p->TestChannels(to);
}

std::pair<std::string, Status> SendTestNotificationGlobal(const std::string& to) {
  ChannelTest t = TestChannelsGlobal(to);
  return {t.summary, t.status};
}

}  // namespace zanu::audit
