#include "launch/startup_prompts.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/tasks.h"
#include "base/timeutil.h"
#include "core/agent_types.h"
#include "panes/detectors.h"
#include "panes/send_text.h"
#include "platform/tmux.h"
#include "core/pane_targets.h"

namespace zanu {

struct StartupPromptQueue::State {
  StartupPromptQueueOptions opts;
  std::mutex mu;
  std::condition_variable cond;
  std::once_flag once;
  std::map<std::string, startupPromptTask> pending;
  std::map<std::string, int64_t> seqByPane;
  bool stop = false;

  bool stopped() {
    std::lock_guard lk(mu);
    return stop;
  }

  bool isCurrent(const startupPromptTask& t) {
    std::lock_guard lk(mu);
    auto it = seqByPane.find(t.paneID);
    return it != seqByPane.end() && it->second == t.seq;
  }

  // False when the queue stops.
  bool waitForPending() {
    std::unique_lock lk(mu);
    cond.wait(lk, [&] { return stop || !pending.empty(); });
    return !stop;
  }

  std::optional<startupPromptTask> popNext() {
    std::lock_guard lk(mu);
    if (pending.empty()) return std::nullopt;
    auto best = pending.begin();
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (startupPromptLess(it->second, best->second)) best = it;
    }
    startupPromptTask t = best->second;
    pending.erase(best);
    return t;
  }

  bool process(const startupPromptTask& t) {
    for (int attempt = 0; attempt < opts.attempts; ++attempt) {
      if (!isCurrent(t)) {
        logf("[startup-prompt] {} superseded before ready", t.paneID);
        return false;
      }
      if (stopped()) return false;
      opts.sleep(opts.attemptPause);
      auto screen = opts.capture(t.paneID);
      if (!screen || !isAgentInputReady(t.agentType, *screen)) continue;
      if (!isCurrent(t)) {
        logf("[startup-prompt] {} superseded before send", t.paneID);
        return false;
      }
      opts.sleep(opts.readyPause);
      if (!isCurrent(t)) {
        logf("[startup-prompt] {} superseded during final wait", t.paneID);
        return false;
      }
      logf("[startup-prompt] {} send opening prompt", t.paneID);
      opts.send(t.paneID, t.customText.empty() ? std::string("reply in chinese") : t.customText);
      return true;
    }
    if (isCurrent(t)) {
      logf("[startup-prompt] {} timeout waiting for {}", t.paneID, normalizeAgentType(t.agentType));
    }
    return false;
  }

  void run() {
    while (waitForPending()) {
      logf("[startup-prompt] batch window {} collecting pending panes", formatDuration(opts.window));
      opts.sleep(opts.window);
      while (!stopped()) {
        auto t = popNext();
        if (!t) break;
        if (process(*t)) {
          logf("[startup-prompt] {} cooldown {} before next pane", t->paneID, formatDuration(opts.cooldown));
          opts.sleep(opts.cooldown);
        }
      }
    }
  }
};

StartupPromptQueue::StartupPromptQueue(StartupPromptQueueOptions opts) : state_(std::make_shared<State>()) {
  if (!opts.sleep) opts.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!opts.capture) {
    opts.capture = [](const std::string& pane) { return tmuxOnPane("capture-pane", pane, {"-p"}); };
  }
  if (!opts.send) opts.send = [](const std::string& pane, const std::string& text) { sendPaneText(pane, text); };
  state_->opts = std::move(opts);
}

StartupPromptQueue::~StartupPromptQueue() {
  {
    std::lock_guard lk(state_->mu);
    state_->stop = true;
  }
  state_->cond.notify_all();
}

void StartupPromptQueue::enqueueText(std::string_view pane, std::string_view agentType, std::string_view text) {
  std::shared_ptr<State> s = state_;
  std::call_once(s->once, [s] { spawnTask("startup-prompt", [s] { s->run(); }); });
  {
    std::lock_guard lk(s->mu);
    std::string id(pane);
    int64_t seq = ++s->seqByPane[id];
    s->pending[id] = startupPromptTask{id, std::string(agentType), seq, std::string(text)};
  }
  s->cond.notify_all();
}

void enqueueText(std::string_view pane, std::string_view agentType, std::string_view text) {
  static auto* queue = new StartupPromptQueue();  // lives as long as the process
  queue->enqueueText(pane, agentType, text);
}

int64_t paneStartupPromptOrder(std::string_view pane) {
  constexpr int64_t kUnnumbered = int64_t{1} << 30;
  std::string id(pane);
  if (size_t at = id.find(":main.0"); at != std::string::npos) id.erase(at, 7);
  if (!id.starts_with("w-")) return kUnnumbered;
  int64_t n = 0;
  size_t i = 2;
  for (; i < id.size() && id[i] >= '0' && id[i] <= '9' && i < 20; ++i) n = n * 10 + (id[i] - '0');
  return i == 2 ? kUnnumbered : n;
}

bool startupPromptLess(const startupPromptTask& a, const startupPromptTask& b) {
  int64_t oa = paneStartupPromptOrder(a.paneID), ob = paneStartupPromptOrder(b.paneID);
  if (oa != ob) return oa < ob;
  return a.paneID < b.paneID;
}

}  // namespace zanu
