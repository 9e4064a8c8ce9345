#include "launch/first_run_answers.h"

#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "panes/detectors.h"
#include "platform/tmux.h"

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
  auto out = runTmux({"display-message", "-p", "-t", target, "#{pane_current_command}"});
  return out ? *out : std::string();
}

void sendKey(const std::string& target, const std::string& key) {
  (void)runTmux({"send-keys", "-t", target, key});
}

void claudeLoop(const std::string& target, bool allowAll, uint64_t generation) {
  const autoConfirmPacing pacing = currentAutoConfirmPacing();
  claudeAutoConfirmState state{};
  bool seen = false;
  for (int pass = 0; pass < pacing.maxPasses; ++pass) {
    bool bypass = state.stage == "bypass_choice" || state.stage == "bypass_confirm";
    std::this_thread::sleep_for(bypass ? pacing.bypassPass : pacing.pass);
    if (!stillOwner(target, generation)) return;
    auto cap = runTmux({"capture-pane", "-t", target, "-p", "-S", "-160"});
    if (!cap) continue;
    std::string program = foregroundProgram(target);
    std::string lowered = toLowerASCII(trimSpace(program));
    if (!seen && (lowered == "claude" || lowered == "zanu-claude")) {
      seen = true;
      pass = 0;
    }
    std::string action = nextClaudeAutoConfirmAction(state, *cap, program, allowAll, pacing.now());
    if (action == "down") {
      logf("[claude-auto-confirm] {} move selection to accept bypass mode", target);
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
  for (int pass = 0; pass < pacing.maxPasses; ++pass) {
    std::this_thread::sleep_for(pacing.pass);
    if (!stillOwner(target, generation)) return;
    auto cap = runTmux({"capture-pane", "-t", target, "-p"});
    if (!cap) continue;
    if (!seen && toLowerASCII(trimSpace(foregroundProgram(target))) == "codex") {
      seen = true;
      pass = 0;
    }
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
      (void)runTmux({"send-keys", "-t", target, "-l", "--", "1"});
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
    (void)runTmux({"send-keys", "-t", target, "C-l"});
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
  }
  (void)runTmux({"clear-history", "-t", target});
}

}  // namespace zanu
