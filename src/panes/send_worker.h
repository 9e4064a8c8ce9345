#pragma once
// Typing into agent panes: every submitted text goes through the pane's one send worker, which
// serialises deliveries and merges requests that wait at the same moment into one prompt.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include "base/error.h"

namespace zanu {

// The error of a failed send; its text is Message.
struct tmuxSendError {
  std::string Message;
  int StatusCode = 500;
  bool PaneUpdated = false;   // the text is already in the pane (only when Enter failed)
  bool RestoreInput = true;   // the sender should get the text back into its input box
  const std::string& what() const { return Message; }
};

using SendResult = std::expected<void, tmuxSendError>;

inline std::unexpected<tmuxSendError> sendFailure(int status, std::string message,
                                                  bool paneUpdated = false,
                                                  bool restoreInput = true) {
  return std::unexpected(tmuxSendError{std::move(message), status, paneUpdated, restoreInput});
}

// nil on success. With submit the text is delivered by the pane's worker (the caller waits for
// its batch); without it the text is typed literally at once, with no readiness wait and no
// Enter.
SendResult sendTextToPane(std::string_view pane, std::string_view text, bool submit);

inline constexpr size_t kPaneSendQueueCapacity = 128;

struct paneSendRequest {
  std::string text;
  std::shared_ptr<std::promise<SendResult>> result;  // receives exactly one value
};

// A pane's worker: a bounded first-in first-out queue of requests.
class paneSendWorker {
 public:
  explicit paneSendWorker(size_t capacity = kPaneSendQueueCapacity) : capacity_(capacity) {}
  // Waits while the queue is full; false once the worker has ended (the request was not taken).
  bool put(paneSendRequest req);
  // Waits for the next request, then takes every further one that is already waiting.
  std::vector<paneSendRequest> takeBatch();
  // As takeBatch, but gives up after idle with an empty batch.
  std::vector<paneSendRequest> takeBatchWithin(std::chrono::milliseconds idle);
  // Ends the worker when nothing waits: later puts are refused. False when a request waits.
  bool retireIfIdle();
  size_t waiting();

 private:
  std::vector<paneSendRequest> drainLocked();  // takes everything waiting; mu_ held

  size_t capacity_;
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<paneSendRequest> ch_;
  bool retired_ = false;
};

// The most workers alive at once; a send to one more pane is refused until one ends.
inline constexpr size_t kMaxPaneSendWorkers = 256;

// The pane's worker (by normalised id), created and started on first use. A worker that has
// been idle for the idle limit ends and leaves the registry; the next send starts a fresh one.
// Fails (unavailable, "send worker unavailable") when the limit of live workers is reached or
// the worker's thread cannot start.
Result<std::shared_ptr<paneSendWorker>> getPaneSendWorker(std::string_view pane);
// Live workers in the registry.
size_t livePaneSendWorkers();

// The texts in order joined with "\n"; "" for no requests.
std::string mergePaneSendBatch(const std::vector<paneSendRequest>& requests);

// The worker's loop: one delivery per batch, its result to every request of the batch; ends
// once the worker has been idle for the idle limit.
void runPaneSendWorker(std::string pane, std::shared_ptr<paneSendWorker> worker);

}  // namespace zanu
