#include "panes/worker_prompts.h"

#include <cstdint>
#include <mutex>


#include "base/log.h"
#include "base/strings.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "core/pane_row.h"
#include "core/read_cache.h"
#include "net/frame.h"
#include "panes/detectors.h"

namespace zanu {

namespace {

struct PromptSequence {
  std::mutex mu;
  int64_t seq = 0;
};

PromptSequence& promptSequence() {
  static PromptSequence s;
  return s;
}

}  // namespace

std::string paneRole(std::string_view pane) {
  auto row = loadPaneRow(pane);
  if (!row || !*row) return "";
  return lowerText(trimSpace((*row)->role));
}

bool isWorkerPane(std::string_view pane) {
  std::string shortID = shortPaneID(normPaneID(pane));
  if (shortID.empty()) return false;
  if (paneRole(pane) == "worker") return true;
  return shortID.starts_with("w-2");
}

bool shouldTrackWorkerPrompt(std::string_view text) {
  std::string t = trimSpace(text);
  if (t.empty()) return false;
  if (!t.starts_with("[")) return true;
  return !t.ends_with("work done");
}

void markWorkerPromptSubmitted(std::string_view pane, std::string_view text) {
  if (!isWorkerPane(pane) || !shouldTrackWorkerPrompt(text)) return;
  std::string shortID = shortPaneID(normPaneID(pane));
  auto& s = promptSequence();
  std::lock_guard lock(s.mu);
  ++s.seq;
  logf("[worker-complete] pending worker={} seq={} text={}", shortID, s.seq,
       quoteQ(trimSpace(text)));
}

Result<std::vector<std::string>> listActiveMasterPanesForWorker(std::string_view worker) {
  std::vector<std::string> masters;
  std::string shortID = shortPaneID(worker);
  if (shortID.empty()) return masters;
  DB* d = db();
  if (d == nullptr) return fail("database not open");
  // Asked at the end of every gateway turn: kept until the next commit.
  static auto* kept = new ReadCache<std::vector<std::string>>(256);  // never destroyed: turns may end after main
  return kept->getOrError(*d, shortID, [&]() -> Result<std::vector<std::string>> {
    auto rows = d->query("SELECT pane_id FROM pane_agents WHERE agent_name=? AND status='active'", {shortID});
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::string> out;
    for (const SqlRow& row : *rows) {
      if (!row.isNull(0)) out.push_back(row.text(0));
    }
    return out;
  });
}

void notifyWorkerReplyFinished(std::string_view pane, std::string_view status) {
  std::string shortID = shortPaneID(pane);
  if (shortID.empty()) return;
  std::string word = trimSpace(status);
  if (word.empty()) word = "completed";
  auto masters = listActiveMasterPanesForWorker(pane);
  if (!masters) {
    logf("[hook] worker reply finished lookup failed worker={} status={} err={}", shortID, word,
         masters.error().message);
    return;
  }
  logf("[hook] worker reply finished trigger worker={} status={} active_masters={}", shortID,
       word, joinStrings(*masters, ","));
  logf("[hook] worker reply finished push suppressed worker={} status={}", shortID, word);
}

}  // namespace zanu
