#pragma once
// The opening-prompt queue: one worker types each pane's first instruction once its agent is
// ready, one pane at a time in worker-number order, with a collection window before a batch
// and a pause after each typed prompt. A newer request for a pane replaces the waiting one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zanu {

struct startupPromptTask {
  std::string paneID;
  std::string agentType;
  int64_t seq = 0;
  std::string customText;  // "" types "reply in chinese"
};

// The worker's clock and its reach into panes; tests replace them.
struct StartupPromptQueueOptions {
  std::chrono::milliseconds window{5000};
  std::chrono::milliseconds cooldown{15000};
  std::chrono::milliseconds attemptPause{500};
  std::chrono::milliseconds readyPause{800};
  int attempts = 360;
  std::function<void(std::chrono::milliseconds)> sleep;              // default: real sleep
  std::function<Result<std::string>(const std::string& pane)> capture;  // default: tmux capture-pane -p
  std::function<void(const std::string& pane, const std::string& text)> send;  // default: sendPaneText
};

class StartupPromptQueue {
 public:
  explicit StartupPromptQueue(StartupPromptQueueOptions opts = {});
  // Stops the worker at its next check.
  ~StartupPromptQueue();
  StartupPromptQueue(const StartupPromptQueue&) = delete;
  StartupPromptQueue& operator=(const StartupPromptQueue&) = delete;

  // Queues the pane's opening prompt (replacing its waiting one); starts the worker once.
  void enqueueText(std::string_view pane, std::string_view agentType, std::string_view text);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process-wide queue's enqueue.
void enqueueText(std::string_view pane, std::string_view agentType, std::string_view text);

// N of "w-N..." (after the first ":main.0" is removed); 2^30 for other ids.
int64_t paneStartupPromptOrder(std::string_view pane);
bool startupPromptLess(const startupPromptTask& a, const startupPromptTask& b);

}  // namespace zanu
