#include "audit/decision_review.h"

#include <fmt/format.h>

#include "audit/policy_git.h"
#include "base/log.h"
#include "base/strings.h"

namespace zanu::audit {

namespace {

using namespace std::chrono_literals;

const char* kExplainPrompt =
    "You are reviewing a past decision made by an autonomous policy agent that manages the audit policy of "
    "zanu-code. You did not make this decision yourself. Your job is forensic: explain to a human reviewer what "
    "the agent did, what evidence it cited, and what the impact is.\n"
    "\n"
    "Return ONLY a JSON object, without markdown fences, with these keys:\n"
    "- \"summary\": a one-sentence headline.\n"
    "- \"what_changed\": two or three sentences listing the concrete policy.json edits.\n"
    "- \"why_now\": two or three sentences on the events, false-positive rate or patterns behind it.\n"
    "- \"impact\": who is affected: which agents, which hosts, which rules.\n"
    "- \"confidence\": \"high\", \"medium\" or \"low\".\n"
    "\n"
    "Confidence guidance: \"high\" when the rationale clearly cites concrete event statistics; \"medium\" when it "
    "is plausible but not strongly evidenced; \"low\" when it is vague, generic or contradicted by the data shown.";

Result<std::string> callExplainLLM(const AutonomyConfig& cfg, const AutonomyDecision& d, const CancelFn& cancelled) {
  Json full = decisionToJson(d);
  Json user = Json::object();
  user["decision_id"] = d.id;
  user["timestamp"] = full["timestamp"];
  user["trigger"] = d.trigger;
  user["events_considered"] = d.events_considered;
  user["events_window_from"] = full["events_window_from"];
  user["events_window_to"] = full["events_window_to"];
  user["actions"] = full["actions"];
  user["policy_hash_before"] = d.policy_hash_before;
  user["policy_hash_after"] = d.policy_hash_after;
  user["error"] = d.error;
  user["llm_response_text"] = d.llm_response_text;
  Json sorted = Json::object();
  for (const char* k : {"actions", "decision_id", "error", "events_considered", "events_window_from",
                        "events_window_to", "llm_response_text", "policy_hash_after", "policy_hash_before",
                        "timestamp", "trigger"})
    sorted[k] = user[k];
  return chatCompletion(cfg.llm, kExplainPrompt, toJSON(sorted), 1200, 0.1, 30s, 1024, false, cancelled);
}

}  // namespace

Json explanationToJson(const ExplanationResult& r) {
  Json j = Json::object();
  j["decision_id"] = r.decision_id;
  j["summary"] = r.summary;
  j["what_changed"] = r.what_changed;
  j["why_now"] = r.why_now;
  j["impact"] = r.impact;
  j["confidence"] = r.confidence;
  if (!r.raw_markdown.empty()) j["raw_markdown"] = r.raw_markdown;
  return j;
}

Json revertResultToJson(const RevertDecisionResult& r) {
  Json j = Json::object();
  j["reverted_decision_id"] = r.reverted_decision_id;
  j["original_git_sha"] = r.original_git_sha;
  j["new_git_sha"] = r.new_git_sha;
  j["new_decision_id"] = r.new_decision_id;
  return j;
}

std::optional<AutonomyDecision> findDecision(const std::string& id) {
  for (auto& d : ReadDecisions(10000))
    if (d.id == id) return std::move(d);
  return std::nullopt;
}

std::string shortID(const std::string& s) {
  if (s.empty()) return "(none)";
  if (s.starts_with("sha256:") && s.size() > 7 + 8) return s.substr(0, 15) + "\u2026";
  if (s.size() > 12) return s.substr(0, 12) + "\u2026";
  return s;
}

ExplanationResult stubExplanation(const AutonomyDecision& d) {
  ExplanationResult r;
  int applied = d.appliedCount();
  r.decision_id = d.id;
  r.summary = fmt::format("Tick triggered by {} \u2014 {}/{} actions applied.", d.trigger, applied, d.actions.size());
  r.impact = "policy hash " + shortID(d.policy_hash_before) + " \u2192 " + shortID(d.policy_hash_after);
  r.confidence = "low";
  if (!d.error.empty()) {
    r.why_now = "Tick failed: " + d.error;
    r.what_changed = "No policy changes were applied.";
  } else if (applied > 0) {
    std::vector<std::string> kinds, reasons;
    for (const auto& a : d.actions) {
      if (!a.applied) continue;
      kinds.push_back(a.kind);
      if (!a.rationale.empty()) reasons.push_back(a.rationale);
    }
    r.what_changed = "Applied: " + joinStrings(kinds, ", ");
    r.why_now = reasons.empty() ? fmt::format("Decision based on {} events in the window.", d.events_considered)
                                : joinStrings(reasons, " ");
  } else {
    r.what_changed = "No policy changes applied this tick.";
    r.why_now = fmt::format("Agent considered {} events but found nothing actionable above constraints.",
                            d.events_considered);
  }
  return r;
}

ExplanationResult parseExplainResponse(const std::string& text) {
  size_t open = text.find('{'), close = text.rfind('}');
  if (open != std::string::npos && close != std::string::npos && open < close) {
    if (auto j = parseJSON(std::string_view(text).substr(open, close - open + 1)); j && j->is_object()) {
      bool typed = true;
      for (const auto& [k, v] : j->items())
        if (!v.is_null() && !v.is_string() &&
            (k == "decision_id" || k == "summary" || k == "what_changed" || k == "why_now" || k == "impact" ||
             k == "confidence" || k == "raw_markdown"))
          typed = false;
      if (typed)
        return {getString(*j, "decision_id"), getString(*j, "summary"), getString(*j, "what_changed"),
                getString(*j, "why_now"),     getString(*j, "impact"),  getString(*j, "confidence"),
                getString(*j, "raw_markdown")};
    }
  }
  ExplanationResult r;
  r.raw_markdown = trimSpace(text);
  return r;
}

Result<ExplanationResult> ExplainDecision(const std::string& id, const CancelFn& cancelled) {
  if (id.empty()) return fail("empty decision id", ErrorKind::BadRequest);
  auto d = findDecision(id);
  if (!d) return fail("decision " + id + " not found", ErrorKind::NotFound);
  auto cfg = activeAutonomy();
  if (!cfg || cfg->llm.endpoint.empty() || cfg->llm.model.empty()) return stubExplanation(*d);
  auto reply = callExplainLLM(*cfg, *d, cancelled);
  if (!reply) {
    ExplanationResult r = stubExplanation(*d);
    r.raw_markdown = "LLM call failed: " + reply.error().message;
    return r;
  }
  ExplanationResult r = parseExplainResponse(*reply);
  r.decision_id = d->id;
  return r;
}

Result<RevertDecisionResult> RevertDecision(const std::string& id) {
  if (id.empty()) return fail("empty decision id", ErrorKind::BadRequest);
  auto d = findDecision(id);
  if (!d) return fail("decision " + id + " not found", ErrorKind::NotFound);
  if (d->git_sha.empty())
    return fail("decision " + id + " has no git_sha \u2014 nothing to revert (no policy mutation)", ErrorKind::Conflict);
  auto head = GitRevertCommit(d->git_sha);
  if (!head) return fail("git revert: " + head.error().message, head.error().kind);
  AutonomyDecision rec;
  rec.id = newDecisionID();
  rec.timestamp = autonomyNow();
  rec.trigger = "revert";
  AutonomyDecisionAction act;
  act.kind = "revert";
  act.rationale = "manual rollback of decision " + d->id + " (git " + shortID(d->git_sha) + " \u2192 " +
                  shortID(*head) + ")";
  act.applied = true;
  rec.actions.push_back(std::move(act));
  rec.policy_hash_before = d->policy_hash_after;
  rec.git_sha = *head;
  appendDecision(rec);
  return RevertDecisionResult{d->id, d->git_sha, *head, rec.id};
}

}  // namespace zanu::audit
