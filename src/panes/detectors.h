#pragma once
// Tests over captured pane screens: clean-up, input readiness per agent type, first-run
// screens, prompt echo and prompt submission. All pure; agent types are canonical names.
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/timeutil.h"

namespace zanu {

// --- clean-up ---------------------------------------------------------------------------

// Removes ESC Fe sequences and CSI sequences (ESC [ params intermediates final).
std::string removeTerminalEscapes(std::string_view text);
// Removes the code points U+0000-U+0008, U+000B, U+000C, U+000E-U+001F and U+007F-U+009F
// (tab, line feed and carriage return stay; invalid bytes are kept as they are).
std::string removeControlChars(std::string_view text);
// Both of the above, escapes first.
std::string sanitizeTmuxPaneText(std::string_view text);
// The cleaned text cut to its last n lines.
std::string recentTmuxPaneText(std::string_view text, int n);
// Trimmed lines that are neither empty nor made only of the rule characters "─━═- ".
std::vector<std::string> normalizeNonEmptyMeaningfulLines(const std::vector<std::string>& lines);
// Trimmed, lower-cased, every run of white space folded to one space.
std::string normalizePromptEchoText(std::string_view text);
std::string trimPromptFragmentRunes(std::string_view text, int n, bool fromEnd);
// Lower-case for screen tests (ASCII plus the common Latin, Greek and Cyrillic capitals).
std::string lowerText(std::string_view text);

// --- readiness ----------------------------------------------------------------------------

bool isAgentInputReady(std::string_view agentType, std::string_view screen);
bool isClaudeInputReady(std::string_view screen);
bool isCodexInputReady(std::string_view screen);
bool isOpenCodeInputReady(std::string_view screen);
bool isOpenClawInputReady(std::string_view screen);

// --- Claude Code first-run screens ----------------------------------------------------------

bool isClaudeThemePrompt(std::string_view screen);
bool isClaudeSecurityNotesPrompt(std::string_view screen);
bool isClaudeTrustPrompt(std::string_view screen);
bool isClaudeBypassChoicePrompt(std::string_view screen);
bool isClaudeBypassAcceptSelected(std::string_view screen);
bool isClaudeBypassConfirmPrompt(std::string_view screen);
// "theme", "security_notes", "trust", then (only with allowBypass) "bypass_choice",
// "bypass_confirm"; "" when none shows.
std::string detectClaudePromptStage(std::string_view screen, bool allowBypass);

// Owned by the caller of nextClaudeAutoConfirmAction; value-initialised at start.
struct claudeAutoConfirmState {
  std::optional<TimePoint> lastActionAt;  // unset: no key chosen yet
  std::string stage;
  TimePoint stageSince{};
  int actions = 0;
  bool sawClaude = false;
};

// "" (wait), "stop", "ready", "enter" or "down".
std::string nextClaudeAutoConfirmAction(claudeAutoConfirmState& state, std::string_view screen,
                                        std::string_view currentCommand, bool allowBypass,
                                        TimePoint now);

// --- Codex screens ----------------------------------------------------------------------------

bool isCodexTrustPrompt(std::string_view screen);
bool isCodexUpdatePrompt(std::string_view screen);
bool isCodexBusyStateVisible(std::string_view screen);
bool isCodexStatusFooterVisible(std::string_view screen);

// --- echo -----------------------------------------------------------------------------------

std::vector<std::string> promptEchoFragments(std::string_view prompt);
bool promptEchoVisible(std::string_view baseline, std::string_view current,
                       std::string_view prompt);
int pasteIndicatorCount(std::string_view screen, std::string_view agentType);
bool codexQueuedPromptVisible(std::string_view baseline, std::string_view current);

struct PromptEchoMatch {
  std::string kind;  // "matched-text", "matched-codex-queue-hint", "matched-paste-indicator"
  bool matched = false;
};
// mode: the paste mode used ("bracketed-paste", "literal", "chunked").
PromptEchoMatch promptEchoConfirmed(std::string_view baseline, std::string_view current,
                                    std::string_view prompt, std::string_view mode,
                                    std::string_view agentType);

// --- submission ---------------------------------------------------------------------------

bool lineContainsPromptFragment(std::string_view text, std::string_view prompt);
bool codexSubmitConfirmed(std::string_view screen, std::string_view prompt);
bool claudeSubmitConfirmed(std::string_view screen, std::string_view prompt);
bool openClawSubmitConfirmed(std::string_view screen, std::string_view prompt);
bool openClawInputBoxContainsText(std::string_view screen, std::string_view prompt);
bool openClawIdleStatusVisible(std::string_view screen);
bool promptSubmitConfirmed(std::string_view screen, std::string_view prompt,
                           std::string_view agentType);

}  // namespace zanu
