#include "launch/first_run_answers.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "launch/pane_env.h"
#include "panes/detectors.h"
#include "platform/tmux.h"
#include "core/pane_targets.h"

namespace zanu {

namespace {

std::mutex gMu;
autoConfirmPacing gPacing;
std::map<std::string, uint64_t> gLoopGeneration;  // target -> the loop that may run
uint64_t gNextGeneration = 0;

uint64_t claimTarget(const std::string& target) {
  std::lock_guard lock(gMu);
  uint64_t g = ++gNextGeneration;
  gLoopGeneration[target] = g;
  return g;
}

bool stillOwner(const std::string& target, uint64_t generation) {
  std::lock_guard lock(gMu);
  auto it = gLoopGeneration.find(target);
  return it != gLoopGeneration.end() && it->second == generation;
}

void releaseTarget(const std::string& target, uint64_t generation) {
  std::lock_guard lock(gMu);
  auto it = gLoopGeneration.find(target);
  if (it != gLoopGeneration.end() && it->second == generation) gLoopGeneration.erase(it);
}

std::string foregroundProgram(const std::string& target) {
  auto out = tmuxOnPane("display-message", target, {"-p", "#{pane_current_command}"});
  return out ? *out : std::string();
}

void sendKey(const std::string& target, const std::string& key) {
  (void)tmuxOnPane("send-keys", target, {key});
}

bool isShellProgram(std::string_view lowered) {
  return lowered == "bash" || lowered == "zsh" || lowered == "sh" || lowered == "dash";
}

// How often a loop looks at its pane: every pass at first and after each change of the screen
// or key press; while the screen stays the same the wait doubles up to the cap. A waited pass
// uses up as many passes of the limit as its wait holds, so the limit stays one of time.
class PassClock {
 public:
  explicit PassClock(const autoConfirmPacing& p) : p_(p), wait_(p.pass) {}
  // The wait before the next pass, never past the end of the loop's limit.
  std::chrono::milliseconds next(int passesLeft) {
    wait_ = std::min(wait_, p_.pass * std::max(1, passesLeft));
    return wait_;
  }
  int cost() const {
    return static_cast<int>(std::max<int64_t>(1, wait_.count() / std::max<int64_t>(1, p_.pass.count())));
  }
  // keepFast: a dialog is shown or a key was pressed; the next pass comes at the base pace.
  void saw(const std::string& screen, bool keepFast) {
    if (keepFast || screen != last_) {
      wait_ = p_.pass;
    } else {
      wait_ = std::min(wait_ * 2, std::max(p_.pass, p_.idleCap));
    }
    last_ = screen;
  }

 private:
  const autoConfirmPacing& p_;
  std::chrono::milliseconds wait_;
  std::string last_;
};

// A pane whose agent program is not running (not installed, or the start-up gave up): the
// program has not been seen and the pane shows an idle shell prompt, for longer than the grace
// time. Nothing is left to answer there.
class AbsentProgram {
 public:
  explicit AbsentProgram(const autoConfirmPacing& p) : p_(p) {}
  bool check(bool seen, std::string_view lowered, const std::string& screen) {
    if (seen || !isShellProgram(lowered) || !isShellPromptVisible(screen)) {
      since_ = {};
      return false;
    }
    auto now = std::chrono::steady_clock::now();
    if (since_ == std::chrono::steady_clock::time_point{}) since_ = now;
    return now - since_ >= p_.absentGrace;
  }

 private:
  const autoConfirmPacing& p_;
  std::chrono::steady_clock::time_point since_{};  // zero while no idle prompt is seen
};

void claudeLoop(const std::string& target, bool allowAll, uint64_t generation) {
  const autoConfirmPacing pacing = currentAutoConfirmPacing();
  claudeAutoConfirmState state{};
  bool seen = false;
  PassClock clock(pacing);
  AbsentProgram absent(pacing);
  for (int pass = 0; pass < pacing.maxPasses;) {
    bool bypass = state.stage == "bypass_choice" || state.stage == "bypass_confirm";
    std::this_thread::sleep_for(bypass ? pacing.bypassPass : clock.next(pacing.maxPasses - pass));
    pass += bypass ? 1 : clock.cost();
    if (!stillOwner(target, generation)) return;
    auto cap = tmuxOnPane("capture-pane", target, {"-p", "-S", "-160"});
    if (!cap) continue;
    std::string program = foregroundProgram(target);
    std::string lowered = toLowerASCII(trimSpace(program));
    if (!seen && (lowered == "claude" || lowered == "zanu-claude")) {
      seen = true;
      pass = 0;
    }
    if (absent.check(seen, lowered, *cap)) {
      logf("[claude-auto-confirm] {} stop: claude is not running in the pane", target);
      return;
    }
    std::string action = nextClaudeAutoConfirmAction(state, *cap, program, allowAll, pacing.now());
    clock.saw(*cap, action == "down" || action == "enter" || !state.stage.empty());
    if (action == "down") {
      if (state.stage == "trust") logf("[claude-auto-confirm] {} move selection to trust the folder", target);
      else logf("[claude-auto-confirm] {} move selection to accept bypass mode", target);
      sendKey(target, "Down");
    } else if (action == "enter") {
      if (state.stage == "theme") logf("[claude-auto-confirm] {} theme selected", target);
      else if (state.stage == "trust") logf("[claude-auto-confirm] {} trust workspace", target);
      else if (state.stage == "bypass_choice") logf("[claude-auto-confirm] {} confirm selected bypass accept option", target);
      else if (state.stage == "bypass_confirm") logf("[claude-auto-confirm] {} confirm bypass mode", target);
      else if (state.stage == "security_notes") logf("[claude-auto-confirm] {} security notes continue", target);
      sendKey(target, "Enter");
    } else if (action == "ready") {
      // Ready only once the start-up screen is cleared: a prompt typed meanwhile would race
      // the clearing keys.
      clearClaudeStartupScreen(target);
      logf("[claude-auto-confirm] {} ready", target);
      return;
    } else if (action == "stop") {
      logf("[claude-auto-confirm] {} stop: current command={}", target, program);
      return;
    }
  }
  logf("[claude-auto-confirm] {} timeout", target);
}

void codexLoop(const std::string& target, uint64_t generation) {
  const autoConfirmPacing pacing = currentAutoConfirmPacing();
  bool seen = false;
  int updates = 0, trusts = 0;
  std::optional<TimePoint> lastAnswer;
  auto since = [&](std::chrono::milliseconds gap) {
    return !lastAnswer || pacing.now() - *lastAnswer >= gap;
  };
  PassClock clock(pacing);
  AbsentProgram absent(pacing);
  for (int pass = 0; pass < pacing.maxPasses;) {
    std::this_thread::sleep_for(clock.next(pacing.maxPasses - pass));
    pass += clock.cost();
    if (!stillOwner(target, generation)) return;
    auto cap = tmuxOnPane("capture-pane", target, {"-p"});
    if (!cap) continue;
    const std::string lowered = toLowerASCII(trimSpace(foregroundProgram(target)));
    if (!seen && lowered == "codex") {
      seen = true;
      pass = 0;
    }
    if (absent.check(seen, lowered, *cap)) {
      logf("[codex-auto-confirm] {} stop: codex is not running in the pane", target);
      return;
    }
    // Codex seen and gone again (it exited; a shell is back in front): nothing more to answer.
    if (seen && isShellProgram(lowered) && isShellPromptVisible(*cap)) {
      logf("[codex-auto-confirm] {} stop: current command={}", target, lowered);
      return;
    }
    clock.saw(*cap, isCodexUpdatePrompt(*cap) || isCodexTrustPrompt(*cap));
    if (isCodexInputReady(*cap)) {
      logf("[codex-auto-confirm] {} ready", target);
      return;
    }
    if (isCodexUpdatePrompt(*cap)) {
      if (updates >= 2 || !since(std::chrono::milliseconds(1500))) continue;
      logf("[codex-auto-confirm] {} dismiss update prompt #{}", target, updates + 1);
      sendKey(target, "2");
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      sendKey(target, "Enter");
      lastAnswer = pacing.now();
      ++updates;
    } else if (isCodexTrustPrompt(*cap)) {
      if (trusts >= 4 || !since(std::chrono::milliseconds(800))) continue;
      logf("[codex-auto-confirm] {} trust workspace 1+Enter #{}", target, trusts + 1);
      (void)tmuxOnPane("send-keys", target, {"-l", "--", "1"});
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
      sendKey(target, "Enter");
      lastAnswer = pacing.now();
      ++trusts;
    }
  }
  logf("[codex-auto-confirm] {} timeout", target);
}

}  // namespace

void setAutoConfirmPacing(autoConfirmPacing pacing) {
  std::lock_guard lock(gMu);
  gPacing = std::move(pacing);
}

autoConfirmPacing currentAutoConfirmPacing() {
  std::lock_guard lock(gMu);
  return gPacing;
}

void runClaudeAutoConfirmLoop(const std::string& target, bool allowAllActions) {
  uint64_t g = claimTarget(target);
  claudeLoop(target, allowAllActions, g);
  releaseTarget(target, g);
}

void runCodexAutoConfirmLoop(const std::string& target) {
  uint64_t g = claimTarget(target);
  codexLoop(target, g);
  releaseTarget(target, g);
}

void autoConfirmClaudeStartup(const std::string& target, bool allowAllActions) {
  // Claimed before the task starts, so an older loop stops even if this one starts late.
  uint64_t g = claimTarget(target);
  spawnTask("claude-auto-confirm", [target, allowAllActions, g] {
    claudeLoop(target, allowAllActions, g);
    releaseTarget(target, g);
  });
}

void autoConfirmCodexTrust(const std::string& target) {
  uint64_t g = claimTarget(target);
  spawnTask("codex-auto-confirm", [target, g] {
    codexLoop(target, g);
    releaseTarget(target, g);
  });
}

void clearClaudeStartupScreen(const std::string& target) {
  for (int i = 0; i < 3; ++i) {
    (void)tmuxOnPane("send-keys", target, {"C-l"});
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
  }
  (void)tmuxOnPane("clear-history", target);
}

}  // namespace zanu
