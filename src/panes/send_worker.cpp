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

namespace zanu {

namespace {

struct WorkerRegistry {
  std::mutex mu;  // guards the map only, never held during a delivery
  std::map<std::string, std::shared_ptr<paneSendWorker>, std::less<>> workers;
};

WorkerRegistry& workerRegistry() {
  static auto* r = new WorkerRegistry;  // the workers run until the process ends
  return *r;
}

}  // namespace

void paneSendWorker::put(paneSendRequest req) {
  std::unique_lock lock(mu_);
  notFull_.wait(lock, [&] { return ch_.size() < capacity_; });
  ch_.push_back(std::move(req));
  notEmpty_.notify_one();
}

std::vector<paneSendRequest> paneSendWorker::takeBatch() {
  std::unique_lock lock(mu_);
  notEmpty_.wait(lock, [&] { return !ch_.empty(); });
  std::vector<paneSendRequest> batch;
  batch.reserve(ch_.size());
  while (!ch_.empty()) {
    batch.push_back(std::move(ch_.front()));
    ch_.pop_front();
  }
  notFull_.notify_all();
  return batch;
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

std::shared_ptr<paneSendWorker> getPaneSendWorker(std::string_view paneIn) {
  std::string pane = normPaneID(paneIn);
  auto& reg = workerRegistry();
  std::lock_guard lock(reg.mu);
  if (auto it = reg.workers.find(pane); it != reg.workers.end()) return it->second;
  auto worker = std::make_shared<paneSendWorker>(kPaneSendQueueCapacity);
  reg.workers.emplace(pane, worker);
  spawnTask("pane-send-worker " + pane, [pane, worker] { runPaneSendWorker(pane, worker); });
  return worker;
}

void runPaneSendWorker(std::string pane, std::shared_ptr<paneSendWorker> worker) {
  for (;;) {
    std::vector<paneSendRequest> batch = worker->takeBatch();
    std::string merged = mergePaneSendBatch(batch);
    if (batch.size() > 1) {
      size_t lines = merged.empty() ? 0 : std::count(merged.begin(), merged.end(), '\n') + 1;
      logf("[tmux-send-queue] pane={} merged={} line_count={} rune_count={}", shortPaneID(pane),
           batch.size(), lines, codePointCount(merged));
    }
    SendResult result;
    try {
      result = sendTextToPaneDirect(pane, merged);
    } catch (const std::exception& e) {
      // The worker must outlive any one delivery, and its callers must get an answer.
      logf("[tmux-send-queue] pane={} delivery failed: {}", shortPaneID(pane), e.what());
      result = sendFailure(500, std::string("failed to send text: ") + e.what());
    }
    for (auto& req : batch) req.result->set_value(result);
  }
}

SendResult sendTextToPane(std::string_view paneIn, std::string_view text, bool submit) {
  std::string pane = normPaneID(paneIn);
  if (submit) {
    auto result = std::make_shared<std::promise<SendResult>>();
    auto answer = result->get_future();
    getPaneSendWorker(pane)->put(paneSendRequest{std::string(text), result});
    return answer.get();
  }
  // An empty target would make tmux type into whichever pane it considers current.
  if (pane.empty()) return sendFailure(400, "win_id required");
  if (isBlank(text)) return sendFailure(400, "text required");
  logf("[tmux-send] pane={} mode=text-no-submit text={}", shortPaneID(pane), quoteQ(text));
  auto r = runTmux({"send-keys", "-t", pane, "-l", "--", std::string(text)},
                   sendTimings().tmuxTimeout);
  if (!r) return sendFailure(500, "failed to send text without submit: " + r.error().message);
  return {};
}

}  // namespace zanu
