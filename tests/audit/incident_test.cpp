#include <gtest/gtest.h>

#include <atomic>

#include "audit/ack.h"
#include "audit/incident.h"
#include "audit/pipeline.h"
#include "audit/remediation.h"
#include "audit/triage.h"
#include "audit_test_util.h"
#include "base/strings.h"
#include "support/fake_openai.h"
#include "support/log_capture.h"

namespace zanu::audit {
namespace incident_test {

Finding finding(const std::string& rule, const std::string& sev, const std::string& preview = "",
                const std::string& category = "secret", int64_t count = 1) {
  Finding f{rule, "1", sev, category, count, {}};
  if (!preview.empty()) f.spans.push_back({0, 3, preview, "", ""});
  return f;
}

Event event(std::vector<Finding> fs) {
  Event e;
  e.id = "evt_1";
  e.ts = "2026-05-15T10:00:00Z";
  e.identity.agent_id = "w-1002";
  e.identity.agent_type = "claude";
  e.subject.provider = "anthropic";
  e.subject.model = "claude-x";
  e.subject.direction = "outbound";
  e.decision.action = "notify";
  e.decision.applied = true;
  e.findings = std::move(fs);
  return e;
}

// ---- texts ----

TEST(IncidentTexts, Brief) {
  const std::string tail =
      "请按 CLAUDE.md「处理审计告警」流程评估并处置:通知涉事 agent 改用法(治本) / 严重则 zanu-policy notify <event> "
      "通知责任人(止损) / 必要时 zanu-policy patch 调策略。\n";
  Event full = event({finding("secret.jwt", "high", "eyJ***"), finding("pii.phone_cn", "low", "", "pii", 3)});
  Event bare = full;
  bare.identity.agent_type = "";
  bare.subject.provider = "";
  bare.subject.model = "";
  Event modelOnly = bare;
  modelOnly.subject.model = "m";
  Event control = full;
  control.identity.agent_id = " w-1002\x1b[2J";
  control.subject.model = "m\r\nrm -rf /\x7f";
  control.findings = {finding("secret.jwt", "high", "a\tb\nc")};
  struct Case {
    const char* name;
    Event e;
    std::string want;
  } cases[] = {
      {"full", full,
       "【审计告警 · 待处置】\nevent: evt_1\n涉事 agent: w-1002 (claude)\nprovider/model: anthropic / claude-x\n"
       "方向: outbound  当前动作: notify\n命中规则:\n  - secret.jwt [high/secret] x1  eyJ***\n"
       "  - pii.phone_cn [low/pii] x3  \n" + tail},
      {"no provider, model or type", bare,
       "【审计告警 · 待处置】\nevent: evt_1\n涉事 agent: w-1002 ()\n方向: outbound  当前动作: notify\n命中规则:\n"
       "  - secret.jwt [high/secret] x1  eyJ***\n  - pii.phone_cn [low/pii] x3  \n" + tail},
      {"model only", modelOnly,
       "【审计告警 · 待处置】\nevent: evt_1\n涉事 agent: w-1002 ()\nprovider/model:  / m\n方向: outbound  当前动作: "
       "notify\n命中规则:\n  - secret.jwt [high/secret] x1  eyJ***\n  - pii.phone_cn [low/pii] x3  \n" + tail},
      {"control bytes", control,
       "【审计告警 · 待处置】\nevent: evt_1\n涉事 agent: w-1002 [2J (claude)\nprovider/model: anthropic / m  rm -rf / \n"
       "方向: outbound  当前动作: notify\n命中规则:\n  - secret.jwt [high/secret] x1  a b c\n" + tail},
  };
  for (const auto& c : cases) EXPECT_EQ(renderFindingBrief(c.e), c.want) << c.name;
}

TEST(IncidentTexts, WeChatAlert) {
  Event e = event({finding("secret.jwt", "high", "eyJ***"), finding("x.custom", "weird", "")});
  Event noType = e;
  noType.identity.agent_type = "";
  struct Case {
    const char* name;
    Event e;
    std::string note, link, want;
  } cases[] = {
      {"note and link", e, "  leak  ", "http://l/ack",
       "【审计告警 · HIGH】\nagent: w-1002 (claude)\n• secret.jwt [high] eyJ***\n• x.custom [weird] \n研判: leak\n"
       "处置后确认: http://l/ack"},
      {"no note, no link, no type", noType, " ", "",
       "【审计告警 · HIGH】\nagent: w-1002\n• secret.jwt [high] eyJ***\n• x.custom [weird] "},
      {"unranked only", event({finding("x.custom", "weird", "p")}), "", "",
       "【审计告警 · LOW】\nagent: w-1002 (claude)\n• x.custom [weird] p"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderIMIncident(c.note, c.link, c.e), c.want) << c.name;
}

TEST(IncidentTexts, MailLayout) {
  Event e = event({finding("secret.jwt", "high", "eyJ***"), finding("secret.jwt", "high", "", "secret", 2),
                   finding("pii.phone_cn", "critical", "138****")});
  e.identity.user_id = "u1";
  e.meta.pre_redact_ref = "pre-redact:w-1002/evt_1.enc";
  AIRemediation advice{"S", "E", {"a1", "a2"}, {"g"}, {"l1"}};
  auto rules = eventRuleList(e);
  ASSERT_EQ(rules, (std::vector<std::string>{"secret.jwt", "pii.phone_cn"}));
  auto m = renderIncidentEmail(rules, &advice, "http://localhost:1/api/audit/ack?token=t", e);
  EXPECT_EQ(m.subject, "[ZANU-AUDIT][CRITICAL] secret.jwt — w-1002");
  EXPECT_EQ(m.body,
            "事故级别: CRITICAL\n触发时间: 2026-05-15T10:00:00Z\n触发 agent: w-1002 (claude)\n触发用户: u1\n"
            "出站目标: anthropic / claude-x\n当时动作: notify (applied: true)\n事件 ID: evt_1\n"
            "原文(加密): pre-redact:w-1002/evt_1.enc\n"
            "\n──────── 命中规则 ────────\n"
            "  • secret.jwt  [high]  ×1  preview: eyJ***\n  • secret.jwt  [high]  ×2\n"
            "  • pii.phone_cn  [critical]  ×1  preview: 138****\n"
            "\n──────── AI 摘要 ────────\nS\n\n为什么是 CRITICAL:\nE\n"
            "\n──────── 立即处置 ────────\n  □ a1\n  □ a2\n"
            "\n──────── 后续加固 ────────\n  • l1\n"
            "\n──────── 确认 / Acknowledge ────────\n"
            "  完成处置后请点击以下链接关闭告警(30 天内有效):\n  http://localhost:1/api/audit/ack?token=t\n"
            "\n──────── English summary ────────\n  Severity:   CRITICAL\n  Agent:      w-1002\n"
            "  Top rule:   secret.jwt\n  Event ID:   evt_1\n  Action:     notify (applied=true)\n"
            "\n— zanu-code audit automated alert. AI suggestions are advisory; act per your enterprise SOP.\n");

  // No user, provider, model, type or reference; only severity_explain; no link.
  Event bare = event({finding("secret.jwt", "high", "")});
  bare.identity.agent_type = "";
  bare.subject.provider = bare.subject.model = "";
  AIRemediation onlyWhy{"", "why", {}, {"ignored"}, {}};
  auto b = renderIncidentEmail(eventRuleList(bare), &onlyWhy, "", bare);
  EXPECT_EQ(b.body,
            "事故级别: HIGH\n触发时间: 2026-05-15T10:00:00Z\n触发 agent: w-1002\n当时动作: notify (applied: true)\n"
            "事件 ID: evt_1\n\n──────── 命中规则 ────────\n  • secret.jwt  [high]  ×1\n"
            "\n──────── AI 摘要 ────────\n\n为什么是 HIGH:\nwhy\n"
            "\n──────── 立即处置 ────────\n  □ 登录 dashboard 复核事件真实性\n  □ 如确认泄露,立即吊销凭据并断开 agent\n"
            "  □ 完成处置后到 dashboard 上 ack 该告警\n"
            "\n──────── English summary ────────\n  Severity:   HIGH\n  Agent:      w-1002\n"
            "  Top rule:   secret.jwt\n  Event ID:   evt_1\n  Action:     notify (applied=true)\n"
            "\n— zanu-code audit automated alert. AI suggestions are advisory; act per your enterprise SOP.\n");
  auto none = renderIncidentEmail(eventRuleList(bare), nullptr, "", bare);
  EXPECT_NE(none.body.find("\n──────── AI 摘要 ────────\n(AI 辅助未启用或不可用 — 配置 "
                           "policy.incident_response.ai_remediation 启用)\n\n──────── 立即处置"),
            std::string::npos);
}

// ---- dispatch and the owner notice ----

class RecordingMailer : public Mailer {
 public:
  Status Send(const EmailMessage& m) override {
    std::lock_guard lock(mu);
    sent.push_back(m);
    if (failWith.empty()) return {};
    return fail(failWith);
  }
  std::string Name() const override { return "RecordingMailer"; }
  std::string Detail() const override { return ""; }
  std::mutex mu;
  std::vector<EmailMessage> sent;
  std::string failWith;
};

class IncidentPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetMachineIDForTest();
    resetAckKeyForTest();
    setAuditClockForTest([this] { return TimePoint(std::chrono::nanoseconds(clockNs.load())); });
    setIncidentHooks({[this](const std::string& text) -> Status {
                        briefs.push_back(text);
                        if (forwardFails) return fail("pane busy");
                        return {};
                      },
                      [this] { return imBound; },
                      [this](const std::string& text) -> std::pair<bool, Status> {
                        alerts.push_back(text);
                        return imResult;
                      }});
  }
  void TearDown() override {
    setIncidentHooks({});
    setAuditClockForTest({});
    setAckLinkBase("http://localhost:8008");
    resetAckKeyForTest();
    resetMachineIDForTest();
  }
  std::shared_ptr<Pipeline> pipeline(const std::string& policyJSON) {
    auto pol = decodePolicy(policyJSON);
    EXPECT_TRUE(pol) << (pol ? "" : pol.error().message);
    auto p = NewPipeline(home.auditRoot(), home.workersRoot(), nullptr, &*pol);
    EXPECT_TRUE(p);
    (*p)->SetMailer(mailer);
    return *p;
  }
  testutil::AuditHome home;
  std::atomic<int64_t> clockNs{1'700'000'000'000'000'000};
  std::vector<std::string> briefs, alerts;
  bool forwardFails = false;
  bool imBound = false;
  std::pair<bool, Status> imResult{true, {}};
  std::shared_ptr<RecordingMailer> mailer = std::make_shared<RecordingMailer>();
};

TEST_F(IncidentPipelineTest, GateTriggerAndCooldown) {
  auto p = pipeline(R"({"incident_response":{"enabled":true,"trigger_min_severity":"high"}})");
  p->dispatchIncident(event({finding("pii.phone_cn", "medium", "a"), finding("pii.phone_cn", "low", "b")}));
  EXPECT_TRUE(briefs.empty());
  p->dispatchIncident(event({finding("x", "low", "a"), finding("secret.aws_akid", "critical", "AKIA***")}));
  EXPECT_EQ(briefs.size(), 1u);
  p->dispatchIncident(event({finding("x.custom", "urgent", "a")}));  // a word outside the scale never triggers
  EXPECT_EQ(briefs.size(), 1u);

  // Same finding hash: 10 minutes later held back, 31 minutes after the first forwarded again.
  Event same = event({finding("secret.jwt", "high", "eyJ***")});
  briefs.clear();
  p->dispatchIncident(same);
  clockNs += int64_t(10) * 60 * 1'000'000'000;
  p->dispatchIncident(same);
  EXPECT_EQ(briefs.size(), 1u);
  clockNs += int64_t(21) * 60 * 1'000'000'000;
  p->dispatchIncident(same);
  EXPECT_EQ(briefs.size(), 2u);

  // A failed forward leaves the finding unmarked: the next one tries again.
  Event other = event({finding("secret.bearer_token", "high", "Bearer ***")});
  forwardFails = true;
  p->dispatchIncident(other);
  forwardFails = false;
  p->dispatchIncident(other);
  EXPECT_EQ(briefs.size(), 4u);
  p->dispatchIncident(other);
  EXPECT_EQ(briefs.size(), 4u);
}

// A cooldown too long to count in nanoseconds still holds the same finding back.
TEST_F(IncidentPipelineTest, HugeCooldownStillHoldsBack) {
  for (const char* seconds : {"10000000000", "9223372036854775807"}) {
    briefs.clear();
    auto p = pipeline(std::string(R"({"incident_response":{"enabled":true,"cooldown_seconds":)") + seconds + "}}");
    Event same = event({finding("secret.jwt", "high", "eyJ***")});
    p->dispatchIncident(same);
    clockNs += int64_t(10) * 60 * 1'000'000'000;
    p->dispatchIncident(same);
    EXPECT_EQ(briefs.size(), 1u) << seconds;
  }
}

TEST_F(IncidentPipelineTest, GateOffOrUnknownTrigger) {
  auto off = pipeline(R"({"incident_response":{"enabled":false}})");
  off->dispatchIncident(event({finding("secret.jwt", "critical", "a")}));
  EXPECT_TRUE(briefs.empty());
  auto odd = pipeline(R"({"incident_response":{"enabled":true,"trigger_min_severity":"loud"}})");
  odd->dispatchIncident(event({finding("secret.jwt", "medium", "a")}));
  EXPECT_TRUE(briefs.empty());
  odd->dispatchIncident(event({finding("secret.jwt", "high", "a")}));
  EXPECT_EQ(briefs.size(), 1u);
}

TEST_F(IncidentPipelineTest, CooldownReservedWhileTheBriefIsTyped) {
  incidentCooldownTracker t;
  auto first = t.reserve("h", 100, 1000);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  EXPECT_FALSE(t.reserve("h", 200, 1000));  // held while the first is being typed
  t.release("h", 100, *first);
  EXPECT_TRUE(t.reserve("h", 300, 1000));   // released after a failure
  EXPECT_FALSE(t.reserve("h", 400, 1000));
  EXPECT_TRUE(t.reserve("h", 400, 0));      // a window of 0 holds nothing back
}

TEST_F(IncidentPipelineTest, OwnerNotice) {
  setAckLinkBase("http://localhost:4321");
  Event e = event({finding("secret.jwt", "high", "eyJ***")});
  {
    auto p = pipeline("{}");
    auto st = p->SendOwnerIncident("", e);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("evt_1"), std::string::npos) << st.error().message;
    EXPECT_NE(st.error().message.find("responsible"), std::string::npos);
    EXPECT_TRUE(mailer->sent.empty());
  }
  {
    // No recipient, a connected account that receives the alert: success.
    imBound = true;
    auto p = pipeline("{}");
    EXPECT_TRUE(p->SendOwnerIncident("", e));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("处置后确认: http://localhost:4321/api/audit/ack?token="), std::string::npos);
  }
  {
    // Mail fails, WeChat delivers: success. Recipients overlap and are sorted.
    mailer->failWith = "smtp down";
    auto p = pipeline(R"({"responsible_persons":{"default":["d@x"],"by_rule":{"secret.jwt":["b@x"," a@x"]},
                          "by_severity":{"high":["a@x"]}}})");
    EXPECT_TRUE(p->SendOwnerIncident(" judged ", e));
    ASSERT_EQ(mailer->sent.size(), 1u);
    EXPECT_EQ(mailer->sent[0].To, (std::vector<std::string>{"a@x", "b@x"}));
    EXPECT_TRUE(mailer->sent[0].Body.starts_with("审计顾问 (w-6001) 研判:\njudged\n\n事故级别: HIGH\n"));
    // WeChat partly failing counts as failed: the mail error is the notice's.
    imResult = {true, fail("wechat account 7 has no known peer yet")};
    auto st = p->SendOwnerIncident("", e);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "send incident email: smtp down");
  }
}

TEST_F(IncidentPipelineTest, ChannelTest) {
  auto p = pipeline("{}");
  auto [s1, e1] = p->SendTestNotification("  ");
  EXPECT_TRUE(e1);
  EXPECT_EQ(s1, "邮件: 跳过(未给收件人 to)\n微信: 未绑定(跳过)");
  imBound = true;
  mailer->failWith = "boom";
  auto [s2, e2] = p->SendTestNotification("a@x");
  ASSERT_FALSE(e2);
  EXPECT_EQ(s2, "邮件(file)→a@x: 失败 boom\n微信: 已发");
  ASSERT_EQ(mailer->sent.size(), 1u);
  EXPECT_EQ(mailer->sent[0].Subject, "[ZANU-AUDIT][TEST] 通知渠道连通性测试");
  EXPECT_TRUE(mailer->sent[0].EventID.starts_with("test-"));
  imResult = {false, fail("no peer")};
  auto [s3, e3] = p->SendTestNotification("");
  ASSERT_FALSE(e3);
  EXPECT_EQ(e3.error().message, "no peer");
  EXPECT_EQ(s3, "邮件: 跳过(未给收件人 to)\n微信: 失败 no peer");
}

// ---- AI remediation ----

TEST(Remediation, PromptAndCall) {
  test::FakeOpenAI ai;
  std::vector<HttpClientRequest> seen;
  setAIHTTPClientForTest([&](HttpClientRequest r) {
    seen.push_back(r);
    r.timeout = std::chrono::seconds(5);
    return httpDo(r);
  });
  Event e = event({finding("secret.jwt", "high", ""), finding("secret.aws_akid", "critical", "AKIA***")});
  auto prompt = buildAIPrompt(e);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(*prompt,
            R"({"severity":"critical","agent_id":"w-1002","agent_type":"claude","provider":"anthropic","model":"claude-x",)"
            R"("action_taken":"notify","applied":true,"findings":[{"rule_id":"secret.jwt","severity":"high",)"
            R"("category":"secret","match_count":1},{"rule_id":"secret.aws_akid","severity":"critical",)"
            R"("category":"secret","match_count":1,"preview":"AKIA***"}]})");

  AIRemediationConfig cfg{true, ai.baseURL() + "/", "m1", "", 0, 0};
  const std::string advice = R"({"summary":"s","severity_explain":"why","immediate_actions":["a"],"extra":1})";
  ai.replyContent("```json\n" + advice + "\n```");
  auto a = callAIRemediation(cfg, e);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->summary, "s");
  EXPECT_EQ(a->immediate_actions, std::vector<std::string>{"a"});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].url, ai.baseURL() + "/chat/completions");
  EXPECT_EQ(seen[0].timeout, std::chrono::seconds(10));
  EXPECT_FALSE(seen[0].headers.has("Authorization"));
  auto body = ai.calls().back().body;
  EXPECT_EQ(body["max_tokens"], 600);
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["messages"][1]["content"], *prompt);
  EXPECT_EQ(ai.calls().back().authorization, "");

  cfg.endpoint = ai.baseURL();
  cfg.api_key = " k ";
  cfg.timeout_seconds = 60;
  cfg.max_tokens = 50;
  ai.replyContent("```\n" + advice + "```");
  ASSERT_TRUE(callAIRemediation(cfg, e));
  EXPECT_EQ(seen.back().url, ai.baseURL() + "/chat/completions");
  EXPECT_EQ(seen.back().timeout, std::chrono::seconds(12));
  EXPECT_EQ(ai.calls().back().authorization, "Bearer k");
  EXPECT_EQ(ai.calls().back().body["max_tokens"], 50);

  std::string prose = "Here is my advice: " + advice + std::string(300, 'x');
  ai.replyContent(prose);
  auto bad = callAIRemediation(cfg, e);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("ai_remediation parse output JSON: ")) << bad.error().message;
  EXPECT_NE(bad.error().message.find("(raw: " + prose.substr(0, 200) + "...(truncated))"), std::string::npos);

  std::string html = "<html>" + std::string(400, 'h') + "</html>";
  ai.replyRaw(401, html);
  auto denied = callAIRemediation(cfg, e);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message, "ai_remediation http 401: " + html.substr(0, 200) + "...(truncated)");

  ai.replyRaw(200, R"({"choices":[]})");
  EXPECT_EQ(callAIRemediation(cfg, e).error().message, "ai_remediation no choices");

  struct Case {
    AIRemediationConfig c;
    const char* want;
  } refusals[] = {
      {{false, "http://x", "m", "", 0, 0}, "ai_remediation disabled"},
      {{true, "  ", "m", "", 0, 0}, "ai_remediation.endpoint empty"},
      {{true, "http://x", "", "", 0, 0}, "ai_remediation.model empty"},
  };
  for (const auto& r : refusals) EXPECT_EQ(callAIRemediation(r.c, e).error().message, r.want);
  setAIHTTPClientForTest({});
}

}  // namespace incident_test
}  // namespace zanu::audit
