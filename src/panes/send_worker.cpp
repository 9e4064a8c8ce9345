#include "panes/send_worker.h"

#include <algorithm>
#include <map>

#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "core/pane_ids.h"
#include "net/frame.h"
#include "panes/send_text.h"
#include "platform/tmux.h"
#include "core/pane_targets.h"

namespace zanu {

namespace {

struct WorkerRegistry {
  std::mutex mu;  // guards the map only, never held during a delivery
  std::map<std::string, std::shared_ptr<paneSendWorker>, std::less<>> workers;
};

WorkerRegistry& workerRegistry() {
  static auto* r = new WorkerRegistry;  // idle workers may still be ending at process exit
  return *r;
}

constexpr const char* kWorkerUnavailable = "send worker unavailable";
// Pieces of a text typed without submission: 2048 code points stay below tmux's command size.
constexpr size_t kDirectPieceRunes = 2048;

}  // namespace

bool paneSendWorker::put(paneSendRequest req) {
  std::unique_lock lock(mu_);
  notFull_.wait(lock, [&] { return retired_ || ch_.size() < capacity_; });
  if (retired_) return false;
  ch_.push_back(std::move(req));
  notEmpty_.notify_one();
  return true;
}

std::vector<paneSendRequest> paneSendWorker::drainLocked() {
  std::vector<paneSendRequest> batch;
  batch.reserve(ch_.size());
  while (!ch_.empty()) {
    batch.push_back(std::move(ch_.front()));
    ch_.pop_front();
  }
  notFull_.notify_all();
  return batch;
}

std::vector<paneSendRequest> paneSendWorker::takeBatch() {
  std::unique_lock lock(mu_);
  notEmpty_.wait(lock, [&] { return !ch_.empty(); });
  return drainLocked();
}

std::vector<paneSendRequest> paneSendWorker::takeBatchWithin(std::chrono::milliseconds idle) {
  std::unique_lock lock(mu_);
  if (!notEmpty_.wait_for(lock, idle, [&] { return !ch_.empty(); })) return {};
  return drainLocked();
}

bool paneSendWorker::retireIfIdle() {
  std::lock_guard lock(mu_);
  if (!ch_.empty()) return false;
  retired_ = true;
  notFull_.notify_all();
  return true;
}

size_t paneSendWorker::waiting() {
  std::lock_guard lock(mu_);
  return ch_.size();
}

std::string mergePaneSendBatch(const std::vector<paneSendRequest>& requests) {
  std::string merged;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (i > 0) merged += '\n';
    merged += requests[i].text;
  }
  return merged;
}

Result<std::shared_ptr<paneSendWorker>> getPaneSendWorker(std::string_view paneIn) {
  std::string pane = normPaneID(paneIn);
  auto& reg = workerRegistry();
  // Held while the thread starts, so no caller sees a worker whose thread never ran.
  std::lock_guard lock(reg.mu);
  if (auto it = reg.workers.find(pane); it != reg.workers.end()) return it->second;
  if (reg.workers.size() >= sendTimings().workerLimit) {
    logf("[tmux-send-queue] pane={} refused: {} send workers alive", quoteQ(shortPaneID(pane)),
         reg.workers.size());
    return fail(kWorkerUnavailable, ErrorKind::Unavailable);
  }
  auto worker = std::make_shared<paneSendWorker>(kPaneSendQueueCapacity);
  try {
    spawnTask("pane-send-worker " + pane, [pane, worker] { runPaneSendWorker(pane, worker); });
  } catch (const std::exception& e) {
    logf("[tmux-send-queue] pane={} worker did not start: {}", quoteQ(shortPaneID(pane)), e.what());
    return fail(kWorkerUnavailable, ErrorKind::Unavailable);
  }
  reg.workers.emplace(pane, worker);
  return worker;
}

size_t livePaneSendWorkers() {
  auto& reg = workerRegistry();
  std::lock_guard lock(reg.mu);
  return reg.workers.size();
}

void runPaneSendWorker(std::string pane, std::shared_ptr<paneSendWorker> worker) {
  for (;;) {
    std::vector<paneSendRequest> batch = worker->takeBatchWithin(sendTimings().workerIdle);
    if (batch.empty()) {
      // Idle: leave the registry, unless a request slipped in meanwhile. The registry lock
      // comes first, so a caller either finds this worker before it retires (and its request
      // is served) or finds no worker and starts a fresh one.
      auto& reg = workerRegistry();
      std::lock_guard lock(reg.mu);
      if (!worker->retireIfIdle()) continue;
      if (auto it = reg.workers.find(pane); it != reg.workers.end() && it->second == worker) {
        reg.workers.erase(it);
      }
      return;
    }
    std::string merged = mergePaneSendBatch(batch);
    if (batch.size() > 1) {
      size_t lines = merged.empty() ? 0 : std::count(merged.begin(), merged.end(), '\n') + 1;
      logf("[tmux-send-queue] pane={} merged={} line_count={} rune_count={}",
           quoteQ(shortPaneID(pane)), batch.size(), lines, codePointCount(merged));
    }
    SendResult result;
    try {
      result = sendTextToPaneDirect(pane, merged);
    } catch (const std::exception& e) {
      // The worker must outlive any one delivery, and its callers must get an answer.
      logf("[tmux-send-queue] pane={} delivery failed: {}", quoteQ(shortPaneID(pane)), e.what());
      result = sendFailure(500, std::string("failed to send text: ") + e.what());
    }
    for (auto& req : batch) req.result->set_value(result);
  }
}

SendResult sendTextToPane(std::string_view paneIn, std::string_view text, bool submit) {
  std::string pane = normPaneID(paneIn);
  if (!validPaneIDInput(pane)) return sendFailure(400, "invalid win_id");
  // An argument cannot carry NUL: tmux would type a shortened text and report success.
  if (text.find('\0') != std::string_view::npos) return sendFailure(400, "text contains NUL");
  if (submit) {
    for (;;) {
      auto worker = getPaneSendWorker(pane);
      if (!worker) return sendFailure(503, worker.error().message);
      auto result = std::make_shared<std::promise<SendResult>>();
      auto answer = result->get_future();
      // A worker that ended between the lookup and the put refuses it: ask again.
      if (!(*worker)->put(paneSendRequest{std::string(text), result})) continue;
      return answer.get();
    }
  }
  // An empty target would make tmux type into whichever pane it considers current.
  if (pane.empty()) return sendFailure(400, "win_id required");
  if (isBlank(text)) return sendFailure(400, "text required");
  logf("[tmux-send] pane={} mode=text-no-submit text={}", quoteQ(shortPaneID(pane)),
       quoteQ(promptPreview(text)));
  // tmux takes a command of at most about 16 KiB: a long text goes in pieces.
  for (const auto& piece : splitTextByRunes(text, static_cast<int>(kDirectPieceRunes))) {
    TmuxRun r = tmuxOnPaneFull("send-keys", pane, {"-l", "--", piece},
                            sendTimings().tmuxTimeout);
    if (!r.ok()) {
      logf("[tmux-send] pane={} mode=text-no-submit failed: {}: {}", quoteQ(shortPaneID(pane)),
           r.err->message, r.errOutput);
      return sendFailure(500, "failed to send text without submit: " + r.err->message);
    }
  }
  return {};
}

}  // namespace zanu
