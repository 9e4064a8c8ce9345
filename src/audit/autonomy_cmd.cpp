#include "audit/autonomy_cmd.h"

#include <atomic>
#include <cstdio>

#include <fmt/format.h>

#include "audit/autonomy.h"
#include "audit/decision_review.h"
#include "audit/pipeline.h"
#include "base/strings.h"
#include "core/bind_route.h"
#include "net/router.h"

namespace zanu::audit {

namespace {

std::atomic<bool> routesEnabled{false};

void writeTo(FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}
void errLine(const std::string& prefix, const std::string& text) { writeTo(stderr, prefix + " " + text + "\n"); }
void printJSON(const Json& v) { writeTo(stdout, toJSONIndent(v, true)); }

int runAutonomyRunCmd() {
  if (auto s = Init(); !s) {
    errLine("error: audit.Init:", s.error().message);
    return 1;
  }
  auto cfg = LoadAutonomyConfig("");
  if (!cfg) {
    errLine("error: load autonomy config:", cfg.error().message);
    return 1;
  }
  if (cfg->llm.endpoint.empty() || cfg->llm.model.empty()) {
    writeTo(stderr,
            "error: autonomy.json missing llm.endpoint or llm.model\n"
            "hint: set \"llm\": {\"endpoint\": ...} in ~/zanu-ai/autonomy/autonomy.json, or export "
            "AUTONOMY_LLM_ENDPOINT (or ZANU_AI_GATEWAY_LLM_ENDPOINT); AUTONOMY_LLM_MODEL picks the model\n");
    return 1;
  }
  setActiveAutonomy(*cfg);
  AutonomyDecision d = RunOneTickNow("manual-cli");
  printJSON(decisionToJson(d));
  setActiveAutonomy(std::nullopt);
  return d.error.empty() ? 0 : 1;
}

// "--limit=N": the integer at the start of N; anything else leaves the limit as it was.
void readLimitWord(const std::string& word, int64_t& limit) {
  if (!word.starts_with("--limit=")) return;
  std::string rest = word.substr(8);
  size_t i = 0;
  bool neg = false;
  if (i < rest.size() && (rest[i] == '-' || rest[i] == '+')) neg = rest[i++] == '-';
  size_t start = i;
  int64_t v = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && v < 1'000'000'000) v = v * 10 + (rest[i++] - '0');
  if (i == start) return;
  limit = neg ? -v : v;
}

int runAutonomyDecisionsCmd(const std::vector<std::string>& words) {
  int64_t limit = 20;
  for (const auto& w : words) readLimitWord(w, limit);
  auto list = ReadDecisions(limit);
  if (list.empty()) {
    writeTo(stdout, "(no decisions yet)\n");
    return 0;
  }
  std::string out = fmt::format("{:<40} {:<9} {:<22} {:>5} {:>5} {:>5} {}\n", "ID", "TRIGGER", "TIMESTAMP", "EVENT",
                                "APPL", "SKIP", "GIT");
  for (const auto& d : list) {
    int applied = d.appliedCount();
    out += fmt::format("{:<40} {:<9} {:<22} {:>5} {:>5} {:>5} {}\n", d.id, d.trigger, formatRFC3339(d.timestamp),
                       d.events_considered, applied, static_cast<int>(d.actions.size()) - applied,
                       d.git_sha.substr(0, 8));
    if (!d.error.empty()) out += fmt::format("   error: {}\n", d.error);
  }
  writeTo(stdout, out);
  return 0;
}

int runAutonomyExplainCmd(const std::vector<std::string>& words) {
  if (words.empty()) {
    writeTo(stderr, "usage: zanu-code audit autonomy explain <decision-id>\n");
    return 2;
  }
  if (auto s = Init(); !s) {
    errLine("error: audit.Init:", s.error().message);
    return 1;
  }
  if (auto cfg = LoadAutonomyConfig("")) setActiveAutonomy(*cfg);
  auto r = ExplainDecision(words[0]);
  setActiveAutonomy(std::nullopt);
  if (!r) {
    errLine("error:", r.error().message);
    return 1;
  }
  printJSON(explanationToJson(*r));
  return 0;
}

int runAutonomyRevertCmd(const std::vector<std::string>& words) {
  if (words.empty()) {
    writeTo(stderr, "usage: zanu-code audit autonomy revert <decision-id>\n");
    return 2;
  }
  auto r = RevertDecision(words[0]);
  if (!r) {
    errLine("error:", r.error().message);
    return 1;
  }
  printJSON(revertResultToJson(*r));
  return 0;
}

int runAutonomyShowConfigCmd() {
  auto cfg = LoadAutonomyConfig("");
  if (!cfg) {
    errLine("error:", cfg.error().message);
    return 1;
  }
  printJSON(autonomyConfigToJson(*cfg, true));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Routes: their own errors are plain text.

void textErr(ResponseWriter& w, int status, const std::string& message) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(message + "\n");
}

void jsonOK(ResponseWriter& w, const Json& v) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(toJSON(v) + "\n");
}

void listDecisions(ResponseWriter& w, Request& r) {
  int64_t limit = 100;
  if (auto n = parseInt64(r.query("limit")); n && *n > 0) limit = *n;
  auto list = ReadDecisions(limit);
  Json out = Json::object();
  out["count"] = static_cast<int64_t>(list.size());
  if (list.empty()) {
    out["decisions"] = nullptr;
  } else {
    Json a = Json::array();
    for (const auto& d : list) a.push_back(decisionToJson(d));
    out["decisions"] = std::move(a);
  }
  jsonOK(w, out);
}

constexpr std::string_view kDecisionsPrefix = "/api/audit/decisions/";

void handleAutonomyDecisions(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return textErr(w, 405, "method not allowed");
  listDecisions(w, r);
}

void handleAutonomyRunNow(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return textErr(w, 405, "method not allowed");
  // A client that goes away ends the tick's model call.
  AutonomyDecision d = RunOneTickNow("manual", [&w] { return w.clientGone(); });
  jsonOK(w, decisionToJson(d));
}

void handleAutonomyExplain(ResponseWriter& w, Request& r) {
  std::string id = r.path.substr(std::string("/api/audit/decisions/explain/").size());
  if (id.empty()) return textErr(w, 400, "missing id");
  auto res = ExplainDecision(id, [&w] { return w.clientGone(); });
  if (!res) return textErr(w, 404, res.error().message);
  jsonOK(w, explanationToJson(*res));
}

void handleAutonomyRevert(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return textErr(w, 405, "method not allowed");
  std::string id = r.path.substr(std::string("/api/audit/decisions/revert/").size());
  if (id.empty()) return textErr(w, 400, "missing id");
  auto res = RevertDecision(id);
  if (!res) return textErr(w, 409, res.error().message);
  jsonOK(w, revertResultToJson(*res));
}

void handleAutonomyDecisionByID(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return textErr(w, 405, "method not allowed");
  std::string id = r.path.substr(kDecisionsPrefix.size());
  if (id.empty()) return listDecisions(w, r);
  auto d = ReadDecisionByID(id);
  if (!d) return textErr(w, 404, "decision " + id + " not found");
  jsonOK(w, decisionToJson(*d));
}

}  // namespace

const std::string& autonomyUsageText() {
  static const std::string text =
      "Usage: zanu-code audit autonomy <command> [args]\n"
      "\n"
      "Commands:\n"
      "  run                       Run a single tick synchronously (manual trigger).\n"
      "                            Useful for sanity checking + first-tick demo.\n"
      "  decisions [--limit=N]     List recent decisions, newest first.\n"
      "  explain <id>              Have the LLM narrate a past decision.\n"
      "  revert <id>               Roll back a decision via git (must have git_sha).\n"
      "  show-config               Print the effective autonomy.json (with env fallbacks).\n"
      "\n"
      "Exit codes:\n"
      "  0  \u2014 success\n"
      "  1  \u2014 operation reported an error (look at output)\n"
      "  2  \u2014 invocation error (bad args, missing files)\n";
  return text;
}

int runAutonomyCmd(const std::vector<std::string>& words) {
  if (words.empty()) {
    writeTo(stderr, autonomyUsageText());
    return 2;
  }
  const std::string& word = words[0];
  std::vector<std::string> rest(words.begin() + 1, words.end());
  if (word == "-h" || word == "help" || word == "--help") {
    writeTo(stdout, autonomyUsageText());
    return 0;
  }
  if (word == "run") return runAutonomyRunCmd();
  if (word == "decisions" || word == "ls") return runAutonomyDecisionsCmd(rest);
  if (word == "explain") return runAutonomyExplainCmd(rest);
  if (word == "revert") return runAutonomyRevertCmd(rest);
  if (word == "show-config") return runAutonomyShowConfigCmd();
  writeTo(stderr, "unknown autonomy subcommand: " + word + "\n\n" + autonomyUsageText());
  return 2;
}

bool autonomyRoutesEnabled() { return routesEnabled; }
void setAutonomyRoutesEnabled(bool on) { routesEnabled = on; }

void registerAutonomyRoutes(Router& router) {
  using RC = RouteClass;
  bindRoute(router, "/api/audit/decisions", RC::WA, handleAutonomyDecisions);
  bindRoute(router, "/api/audit/decisions/run", RC::WA, handleAutonomyRunNow);
  bindRoute(router, "/api/audit/decisions/explain/", RC::WA, handleAutonomyExplain);
  bindRoute(router, "/api/audit/decisions/revert/", RC::WA, handleAutonomyRevert);
  bindRoute(router, "/api/audit/decisions/", RC::WA, handleAutonomyDecisionByID);
}

}  // namespace zanu::audit
