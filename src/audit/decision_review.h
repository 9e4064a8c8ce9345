#pragma once
// Review of the autonomy loop's decisions: a narrative of one decision (by the configured
// model, else from fixed texts) and the revert of its git commit, recorded as a decision.
#include <string>

#include "audit/autonomy.h"
#include "base/error.h"
#include "base/json.h"

namespace zanu::audit {

struct ExplanationResult {
  std::string decision_id, summary, what_changed, why_now, impact, confidence, raw_markdown;
};
Json explanationToJson(const ExplanationResult& r);

struct RevertDecisionResult {
  std::string reverted_decision_id, original_git_sha, new_git_sha, new_decision_id;
};
Json revertResultToJson(const RevertDecisionResult& r);

Result<ExplanationResult> ExplainDecision(const std::string& id, const CancelFn& cancelled = {});
Result<RevertDecisionResult> RevertDecision(const std::string& id);

std::optional<AutonomyDecision> findDecision(const std::string& id);
ExplanationResult stubExplanation(const AutonomyDecision& d);
ExplanationResult parseExplainResponse(const std::string& text);
// A hash or commit id for display: "(none)", "sha256:" + 8 digits + "…", or 12 bytes + "…".
std::string shortID(const std::string& s);

}  // namespace zanu::audit
