#include "panes/detectors.h"

#include <chrono>
#include <initializer_list>

#include "base/strings.h"

namespace zanu {

namespace {

using namespace std::chrono_literals;

constexpr int kRecentLines = 80;
constexpr int kFragmentRunes = 96;

bool hasAny(std::string_view s, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (s.contains(n)) return true;
  }
  return false;
}

size_t countOccurrences(std::string_view s, std::string_view needle) {
  if (needle.empty()) return 0;
  size_t n = 0;
  for (size_t pos = s.find(needle); pos != std::string_view::npos;
       pos = s.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

bool isRuleRune(char32_t r) { return r == U'─' || r == U'━' || r == U'═' || r == U'-' || r == U' '; }

// A trimmed, non-empty line made only of rule characters.
bool isRuleLine(std::string_view trimmed) {
  if (trimmed.empty()) return false;
  for (const RuneStep& r : runesOf(trimmed)) {
    if (!r.valid || !isRuleRune(r.rune)) return false;
  }
  return true;
}

std::vector<std::string> splitLines(std::string_view s) { return splitString(s, "\n"); }

std::vector<std::string> meaningfulLinesOf(std::string_view text) {
  return normalizeNonEmptyMeaningfulLines(splitLines(text));
}

bool anyLineStartsWith(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) return true;
  }
  return false;
}

// First-run screen tests on text already cut to the recent lines.
bool themeOn(std::string_view r) {
  return r.contains("Dark mode") &&
         (r.contains("Choose the text style that looks best with your terminal") ||
          (r.contains("Let's get started.") && r.contains("/theme")));
}
bool securityNotesOn(std::string_view r) {
  return r.contains("Security notes:") && r.contains("Press Enter to continue");
}
// Newer Claude Code releases write the hint in lower case ("enter to confirm · esc to
// cancel"); missing it would take the dialog's "❯ No, exit" line for the input line.
bool enterToConfirmOn(std::string_view r) {
  return r.contains("Enter to confirm") || r.contains("enter to confirm");
}
bool claudeTrustOn(std::string_view r) {
  return r.contains("Quick safety check") && r.contains("Yes, I trust this folder") &&
         enterToConfirmOn(r);
}
bool bypassChoiceOn(std::string_view r) {
  return r.contains("Bypass Permissions mode") && r.contains("No, exit") &&
         r.contains("Yes, I accept");
}
bool bypassConfirmOn(std::string_view r) {
  return r.contains("Bypass Permissions mode") && enterToConfirmOn(r) && !r.contains("No, exit");
}
bool bypassAcceptSelectedOn(std::string_view r) {
  for (const auto& l : meaningfulLinesOf(r)) {
    if (l.starts_with("❯") && l.contains("2. Yes, I accept")) return true;
  }
  return false;
}

bool trustExitSelectedOn(std::string_view r) {
  for (const auto& l : meaningfulLinesOf(r)) {
    if (l.starts_with("❯") && l.contains("No, exit")) return true;
  }
  return false;
}

bool codexTrustOn(std::string_view r) {
  return r.contains("Do you trust the contents of this directory?") &&
         r.contains("1. Yes, continue") && r.contains("Press enter to continue");
}
bool codexUpdateOn(std::string_view r) {
  return hasAny(r, {"Update available!", "Update available:"}) &&
         r.contains("Skip until next version") && r.contains("Press enter to continue");
}

std::string stageOn(std::string_view r, bool allowBypass) {
  if (themeOn(r)) return "theme";
  if (securityNotesOn(r)) return "security_notes";
  if (claudeTrustOn(r)) return "trust";
  if (allowBypass) {
    if (bypassChoiceOn(r)) return "bypass_choice";
    if (bypassConfirmOn(r)) return "bypass_confirm";
  }
  return "";
}

bool claudeReadyOn(std::string_view r) {
  if (themeOn(r) || securityNotesOn(r) || claudeTrustOn(r) || bypassChoiceOn(r) ||
      bypassConfirmOn(r)) {
    return false;
  }
  if (hasAny(r, {"? for shortcuts", " /effort", "Welcome back!", "Recent activity"})) return true;
  return anyLineStartsWith(meaningfulLinesOf(r), "❯");
}

bool containsFragment(std::string_view normalized, const std::vector<std::string>& fragments) {
  for (const auto& f : fragments) {
    if (normalized.contains(f)) return true;
  }
  return false;
}

bool lineHasFragment(std::string_view text, const std::vector<std::string>& fragments) {
  std::string n = normalizePromptEchoText(text);
  return !n.empty() && containsFragment(n, fragments);
}

// The shared rule of Claude Code and Codex: after the last line that shows the prompt, a
// reply line (replyPrefix) or a fresh input line (inputPrefix without the prompt) follows.
bool laterLineShowsSubmit(std::string_view screen, const std::vector<std::string>& fragments,
                          std::string_view replyPrefix, std::string_view inputPrefix) {
  auto lines = splitLines(screen);
  int last = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lineHasFragment(lines[i], fragments)) last = static_cast<int>(i);
  }
  if (last < 0) return false;
  for (size_t j = static_cast<size_t>(last) + 1; j < lines.size(); ++j) {
    std::string t = trimSpace(lines[j]);
    if (t.starts_with(replyPrefix)) return true;
    if (t.starts_with(inputPrefix) && !lineHasFragment(lines[j], fragments)) return true;
  }
  return false;
}

bool codexQueueHintIn(std::string_view lower) {
  return hasAny(lower, {"queue message", "messages to be submitted after next tool call"});
}

bool openClawInputBoxHas(std::string_view screen, const std::vector<std::string>& fragments) {
  auto lines = splitLines(screen);
  std::vector<size_t> rules;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (isRuleLine(trimSpace(lines[i]))) rules.push_back(i);
  }
  if (rules.size() < 2) return false;
  size_t from = rules[rules.size() - 2] + 1, to = rules.back();
  std::vector<std::string> inside(lines.begin() + static_cast<std::ptrdiff_t>(from),
                                  lines.begin() + static_cast<std::ptrdiff_t>(to));
  std::string n = normalizePromptEchoText(joinStrings(inside, "\n"));
  return !n.empty() && containsFragment(n, fragments);
}

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r == 0x130) return U'i';
  if ((r >= 0x100 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) return (r % 2 == 0) ? r + 1 : r;
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r % 2 == 1) ? r + 1 : r;
  if (r == 0x178) return 0xFF;
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 32;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;
  return r;
}

}  // namespace

// --- clean-up ---------------------------------------------------------------------------

std::string removeTerminalEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c != 0x1B || i + 1 >= s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    unsigned char next = static_cast<unsigned char>(s[i + 1]);
    if ((next >= 0x40 && next <= 0x5A) || (next >= 0x5C && next <= 0x5F)) {
      i += 2;
      continue;
    }
    if (next == '[') {
      size_t j = i + 2;
      while (j < s.size() && s[j] >= 0x30 && s[j] <= 0x3F) ++j;
      while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2F) ++j;
      if (j < s.size() && s[j] >= 0x40 && s[j] <= 0x7E) {
        i = j + 1;
        continue;
      }
    }
    // Not a complete sequence: the ESC stays here (the control pass drops it).
    out.push_back(s[i++]);
  }
  return out;
}

std::string removeControlChars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const RuneStep& r : runesOf(s)) {
    if (r.valid && r.rune < 0x80) {
      char32_t c = r.rune;
      bool drop = c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
      if (!drop) out.append(r.bytes);
    } else if (!(r.valid && r.rune >= 0x80 && r.rune <= 0x9F)) {
      out.append(r.bytes);
    }
  }
  return out;
}

std::string sanitizeTmuxPaneText(std::string_view text) {
  if (text.empty()) return "";
  return removeControlChars(removeTerminalEscapes(text));
}

std::string recentTmuxPaneText(std::string_view text, int n) {
  std::string clean = sanitizeTmuxPaneText(text);
  if (clean.empty() || n <= 0) return clean;
  auto lines = splitLines(clean);
  if (lines.size() <= static_cast<size_t>(n)) return clean;
  std::vector<std::string> tail(lines.end() - n, lines.end());
  return joinStrings(tail, "\n");
}

std::vector<std::string> normalizeNonEmptyMeaningfulLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::string t = trimSpace(l);
    if (t.empty() || isRuleLine(t)) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const RuneStep& r : runesOf(s)) {
    if (r.valid && r.rune < 0x80) {
      char32_t c = r.rune;
      out.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c));
    } else if (r.valid) {
      appendUTF8(out, lowerRune(r.rune));
    } else {
      out.append(r.bytes);
    }
  }
  return out;
}

std::string normalizePromptEchoText(std::string_view text) {
  return joinStrings(splitFields(lowerText(text)), " ");
}

std::string trimPromptFragmentRunes(std::string_view text, int n, bool fromEnd) {
  std::string t = trimSpace(text);
  size_t count = codePointCount(t);
  if (n <= 0 || static_cast<size_t>(n) >= count) return t;
  if (!fromEnd) return firstCodePoints(t, static_cast<size_t>(n));
  return substrCodePoints(t, count - static_cast<size_t>(n), static_cast<size_t>(n));
}

// --- readiness ----------------------------------------------------------------------------

bool isAgentInputReady(std::string_view agentType, std::string_view screen) {
  if (agentType == "claude" || agentType == "zanu-claude") return isClaudeInputReady(screen);
  if (agentType == "codex") return isCodexInputReady(screen);
  if (agentType == "opencode") return isOpenCodeInputReady(screen);
  if (agentType == "openclaw") return isOpenClawInputReady(screen);
  if (agentType == "kiro-cli") {
    return screen.contains("Kiro ·") && screen.contains("ask a question or describe a task");
  }
  if (agentType == "zanu") return screen.contains("● ZaNu");
  return false;
}

bool isClaudeInputReady(std::string_view screen) {
  return claudeReadyOn(recentTmuxPaneText(screen, kRecentLines));
}

bool isCodexInputReady(std::string_view screen) {
  std::string r = recentTmuxPaneText(screen, kRecentLines);
  if (r.contains("› ") && (isCodexStatusFooterVisible(r) || isCodexBusyStateVisible(r))) {
    return true;
  }
  if (codexTrustOn(r) || codexUpdateOn(r)) return false;
  bool banner = r.contains("OpenAI Codex (v") &&
                hasAny(r, {"directory:", "~/zanu-ai/workers/", "/zanu-ai/workers/", "model:"});
  if (!banner) return false;
  return hasAny(r, {"/model to change", "Use /skills to list available skills", "100% left", "› "});
}

bool isOpenCodeInputReady(std::string_view screen) {
  return hasAny(screen, {"ctrl+p commands", "Ask anything"});
}

bool isOpenClawInputReady(std::string_view screen) {
  std::string l = lowerText(screen);
  return hasAny(l, {"session agent:main:", "agent main | session "}) &&
         l.contains("connected |") && !l.contains("connecting |");
}

// --- Claude Code first-run screens ----------------------------------------------------------

bool isClaudeThemePrompt(std::string_view s) { return themeOn(recentTmuxPaneText(s, kRecentLines)); }
bool isClaudeSecurityNotesPrompt(std::string_view s) {
  return securityNotesOn(recentTmuxPaneText(s, kRecentLines));
}
bool isClaudeTrustPrompt(std::string_view s) {
  return claudeTrustOn(recentTmuxPaneText(s, kRecentLines));
}
bool isClaudeBypassChoicePrompt(std::string_view s) {
  return bypassChoiceOn(recentTmuxPaneText(s, kRecentLines));
}
bool isClaudeBypassAcceptSelected(std::string_view s) {
  return bypassAcceptSelectedOn(recentTmuxPaneText(s, kRecentLines));
}
bool isClaudeBypassConfirmPrompt(std::string_view s) {
  return bypassConfirmOn(recentTmuxPaneText(s, kRecentLines));
}

std::string detectClaudePromptStage(std::string_view screen, bool allowBypass) {
  return stageOn(recentTmuxPaneText(screen, kRecentLines), allowBypass);
}

std::string nextClaudeAutoConfirmAction(claudeAutoConfirmState& st, std::string_view screen,
                                        std::string_view currentCommand, bool allowBypass,
                                        TimePoint now) {
  std::string r = recentTmuxPaneText(screen, kRecentLines);
  std::string stage = stageOn(r, allowBypass);

  std::string cmd = lowerText(trimSpace(currentCommand));
  if (cmd == "claude" || cmd == "zanu-claude") {
    st.sawClaude = true;
  } else if (st.sawClaude && !cmd.empty() && stage.empty()) {
    return "stop";
  }
  if (claudeReadyOn(r)) return "ready";
  if (stage.empty()) {
    st.stage.clear();
    st.stageSince = {};
    st.actions = 0;
    return "";
  }
  if (stage != st.stage) {
    st.stage = stage;
    st.stageSince = now;
    st.actions = 0;
  }

  bool bypass = stage == "bypass_choice" || stage == "bypass_confirm";
  auto gap = bypass ? std::chrono::nanoseconds(120ms) : std::chrono::nanoseconds(700ms);
  auto settle = bypass ? std::chrono::nanoseconds(250ms) : std::chrono::nanoseconds(1500ms);
  if (st.lastActionAt && now - *st.lastActionAt < gap) return "";
  if (st.actions > 0 && now - st.stageSince < settle) return "";
  if (st.actions >= 4) return "";

  st.lastActionAt = now;
  ++st.actions;
  if (stage == "bypass_choice") return bypassAcceptSelectedOn(r) ? "enter" : "down";
  // Newer Claude Code releases open the trust dialog on "No, exit": Enter there ends the program.
  if (stage == "trust" && trustExitSelectedOn(r)) return "down";
  return "enter";
}

// --- Codex screens ----------------------------------------------------------------------------

bool isCodexTrustPrompt(std::string_view s) { return codexTrustOn(recentTmuxPaneText(s, kRecentLines)); }
bool isCodexUpdatePrompt(std::string_view s) {
  return codexUpdateOn(recentTmuxPaneText(s, kRecentLines));
}

bool isCodexBusyStateVisible(std::string_view screen) {
  return hasAny(lowerText(screen),
                {"esc to interrupt", "working (", "messages to be submitted after next tool call"});
}

bool isCodexStatusFooterVisible(std::string_view s) {
  return s.contains("· ") && s.contains("% left") && hasAny(s, {"~/", "/workers/"});
}

// --- echo -----------------------------------------------------------------------------------

std::vector<std::string> promptEchoFragments(std::string_view prompt) {
  std::vector<std::string> out;
  std::string t = normalizePromptEchoText(prompt);
  if (t.empty()) return out;
  auto add = [&out](std::string f) {
    if (f.empty()) return;
    for (const auto& have : out) {
      if (have == f) return;
    }
    out.push_back(std::move(f));
  };
  add(t);
  add(normalizePromptEchoText(trimPromptFragmentRunes(t, kFragmentRunes, false)));
  add(normalizePromptEchoText(trimPromptFragmentRunes(t, kFragmentRunes, true)));

  std::vector<std::string> lines;
  for (const auto& l : splitLines(prompt)) {
    std::string n = normalizePromptEchoText(l);
    if (!n.empty()) lines.push_back(std::move(n));
  }
  if (lines.empty()) return out;
  add(lines.front());
  add(normalizePromptEchoText(trimPromptFragmentRunes(lines.front(), kFragmentRunes, false)));
  if (lines.size() >= 2) {
    add(lines.back());
    add(normalizePromptEchoText(trimPromptFragmentRunes(lines.back(), kFragmentRunes, true)));
  }
  return out;
}

bool promptEchoVisible(std::string_view baseline, std::string_view current,
                       std::string_view prompt) {
  std::string cur = normalizePromptEchoText(current);
  if (cur.empty()) return false;
  std::string base = normalizePromptEchoText(baseline);
  for (const auto& f : promptEchoFragments(prompt)) {
    if (countOccurrences(cur, f) > countOccurrences(base, f)) return true;
  }
  return false;
}

int pasteIndicatorCount(std::string_view screen, std::string_view agentType) {
  if (agentType == "codex") return static_cast<int>(countOccurrences(screen, "[Pasted Content "));
  if (agentType == "claude" || agentType == "openclaw") {
    std::string l = lowerText(screen);
    return static_cast<int>(countOccurrences(l, "pasted content") +
                            countOccurrences(l, "pasted text"));
  }
  return 0;
}

bool codexQueuedPromptVisible(std::string_view baseline, std::string_view current) {
  return codexQueueHintIn(lowerText(current)) && !codexQueueHintIn(lowerText(baseline)) &&
         current.contains("› ");
}

PromptEchoMatch promptEchoConfirmed(std::string_view baseline, std::string_view current,
                                    std::string_view prompt, std::string_view mode,
                                    std::string_view agentType) {
  if (promptEchoVisible(baseline, current, prompt)) return {"matched-text", true};
  if (agentType == "codex" && codexQueuedPromptVisible(baseline, current)) {
    return {"matched-codex-queue-hint", true};
  }
  if ((mode == "chunked" || mode == "bracketed-paste") &&
      pasteIndicatorCount(current, agentType) > pasteIndicatorCount(baseline, agentType)) {
    return {"matched-paste-indicator", true};
  }
  return {"", false};
}

// --- submission ---------------------------------------------------------------------------

bool lineContainsPromptFragment(std::string_view text, std::string_view prompt) {
  std::string n = normalizePromptEchoText(text);
  return !n.empty() && containsFragment(n, promptEchoFragments(prompt));
}

bool claudeSubmitConfirmed(std::string_view screen, std::string_view prompt) {
  if (lowerText(screen).contains("esc to interrupt")) return true;
  return laterLineShowsSubmit(screen, promptEchoFragments(prompt), "● ", "❯");
}

bool codexSubmitConfirmed(std::string_view screen, std::string_view prompt) {
  auto fragments = promptEchoFragments(prompt);
  if (codexQueueHintIn(lowerText(screen)) && lineHasFragment(screen, fragments)) return true;
  return laterLineShowsSubmit(screen, fragments, "• ", "›");
}

bool openClawInputBoxContainsText(std::string_view screen, std::string_view prompt) {
  return openClawInputBoxHas(screen, promptEchoFragments(prompt));
}

bool openClawIdleStatusVisible(std::string_view screen) {
  std::string l = lowerText(screen);
  return l.contains("connected | idle") && l.contains("agent main | session");
}

bool openClawSubmitConfirmed(std::string_view screen, std::string_view prompt) {
  auto fragments = promptEchoFragments(prompt);
  if (openClawInputBoxHas(screen, fragments)) return false;
  if (openClawIdleStatusVisible(screen)) return true;
  auto lines = meaningfulLinesOf(screen);
  int last = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lineHasFragment(lines[i], fragments)) last = static_cast<int>(i);
  }
  return last >= 0 && static_cast<size_t>(last) + 1 < lines.size();
}

bool promptSubmitConfirmed(std::string_view screen, std::string_view prompt,
                           std::string_view agentType) {
  if (agentType == "codex") return codexSubmitConfirmed(screen, prompt);
  if (agentType == "claude" || agentType == "zanu-claude") {
    return claudeSubmitConfirmed(screen, prompt);
  }
  if (agentType == "openclaw") return openClawSubmitConfirmed(screen, prompt);
  return false;
}

}  // namespace zanu
