#include "panes/detectors.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/paths.h"

namespace zanu {
namespace {

using namespace std::chrono_literals;

std::string screen(const std::string& name) {
  std::string path = std::string(test::sourceRootPath()) + "/tests/fixtures/screens/" + name;
  auto text = readFile(path);
  EXPECT_TRUE(text.has_value()) << "missing fixture " << path;
  return text.value_or("");
}

std::string repeatRunes(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(Detectors, ReadinessPerAgentType) {
  struct Case {
    const char* fixture;
    const char* type;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"claude_ready.txt", "claude", true},
      {"claude_ready.txt", "zanu-claude", true},
      {"claude_prompt_line.txt", "claude", true},
      {"claude_working.txt", "claude", false},
      {"claude_trust_over_shortcuts.txt", "claude", false},
      // Its "❯ No, exit" line is not the input line.
      {"claude_trust_lowercase.txt", "claude", false},
      {"claude_theme.txt", "claude", false},
      {"claude_security_notes.txt", "claude", false},
      {"claude_bypass_choice.txt", "claude", false},
      {"claude_bypass_confirm.txt", "zanu-claude", false},
      {"codex_busy.txt", "codex", true},
      {"codex_banner_ready.txt", "codex", true},
      {"codex_footer_ready.txt", "codex", true},
      {"codex_no_banner.txt", "codex", false},
      {"codex_trust.txt", "codex", false},
      {"codex_update.txt", "codex", false},
      {"opencode_ready.txt", "opencode", true},
      {"openclaw_ready.txt", "openclaw", true},
      {"openclaw_connecting.txt", "openclaw", false},
      {"kiro_ready.txt", "kiro-cli", true},
      {"zanu_ready.txt", "zanu", true},
      // Types without a detector never become ready, whatever the screen shows.
      {"claude_ready.txt", "gemini", false},
      {"opencode_ready.txt", "cursor", false},
      {"zanu_ready.txt", "", false},
      // A detector of another type does not fire on a foreign screen.
      {"claude_ready.txt", "codex", false},
      {"codex_busy.txt", "claude", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAgentInputReady(c.type, screen(c.fixture)), c.ready)
        << c.fixture << " as " << (*c.type ? c.type : "\"\"");
  }
}

TEST(Detectors, FirstRunScreens) {
  struct Case {
    const char* fixture;
    const char* stageWithBypass;
    const char* stageWithoutBypass;
    bool acceptSelected;
    bool codexTrust;
    bool codexUpdate;
  };
  const std::vector<Case> cases = {
      {"claude_theme.txt", "theme", "theme", false, false, false},
      {"claude_security_notes.txt", "security_notes", "security_notes", false, false, false},
      {"claude_trust_over_shortcuts.txt", "trust", "trust", false, false, false},
      {"claude_trust_lowercase.txt", "trust", "trust", false, false, false},
      {"claude_bypass_choice.txt", "bypass_choice", "", false, false, false},
      {"claude_bypass_accept_selected.txt", "bypass_choice", "", true, false, false},
      {"claude_bypass_confirm.txt", "bypass_confirm", "", false, false, false},
      {"claude_ready.txt", "", "", false, false, false},
      {"codex_trust.txt", "", "", false, true, false},
      {"codex_update.txt", "", "", false, false, true},
      {"codex_busy.txt", "", "", false, false, false},
  };
  for (const auto& c : cases) {
    std::string s = screen(c.fixture);
    EXPECT_EQ(detectClaudePromptStage(s, true), c.stageWithBypass) << c.fixture;
    EXPECT_EQ(detectClaudePromptStage(s, false), c.stageWithoutBypass) << c.fixture;
    EXPECT_EQ(isClaudeBypassAcceptSelected(s), c.acceptSelected) << c.fixture;
    EXPECT_EQ(isCodexTrustPrompt(s), c.codexTrust) << c.fixture;
    EXPECT_EQ(isCodexUpdatePrompt(s), c.codexUpdate) << c.fixture;
  }
}

TEST(Detectors, OnlyRecentLinesCount) {
  // A trust screen scrolled out above the last 80 lines no longer blocks readiness.
  std::string s = screen("claude_trust_over_shortcuts.txt");
  for (int i = 0; i < 80; ++i) s += "output line " + std::to_string(i) + "\n";
  s += "? for shortcuts";
  EXPECT_TRUE(isClaudeInputReady(s));
  EXPECT_FALSE(isClaudeTrustPrompt(s));

  std::string many;
  for (int i = 0; i < 100; ++i) many += (i ? "\n" : "") + std::to_string(i);
  std::string recent = recentTmuxPaneText(many, 80);
  EXPECT_TRUE(recent.starts_with("20\n21\n"));
  EXPECT_TRUE(recent.ends_with("\n99"));
  EXPECT_EQ(recentTmuxPaneText("a\nb", 80), "a\nb");
  EXPECT_EQ(recentTmuxPaneText("a\nb\nc", 0), "a\nb\nc");
}

TEST(Detectors, SanitizeRemovesEscapesAndControls) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"\x1b[1;32mgreen\x1b[0m", "green"},
      {"\x1b[?2004hpaste\x1b[?2004l", "paste"},
      {"a\x1bMb\x1b\\c", "abc"},                    // ESC Fe (0x40-0x5F, "[" excepted)
      {"a\x1b" "7b", "a7b"},                          // ESC 7 is no Fe: only ESC goes
      {"\x1b[12", "[12"},                             // incomplete CSI: only ESC goes
      {"x\x1b]0;title\x07y", "x0;titley"},           // ESC ] is an Fe; BEL is a control
      {"tab\tnl\ncr\r", "tab\tnl\ncr\r"},             // kept
      {"\x01\x08\x0b\x0c\x0e\x1f\x7f", ""},
      {"c1:\xc2\x85\xc2\x9f|\xc2\xa0", "c1:|\xc2\xa0"},  // U+0085, U+009F dropped; NBSP kept
      {"bad\x85" "byte", "bad\x85" "byte"},             // invalid UTF-8 byte is no control
      {"❯ ready ─", "❯ ready ─"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeTmuxPaneText(c.in), c.out) << c.in;
  }
}

TEST(Detectors, TextNormalForms) {
  EXPECT_EQ(normalizePromptEchoText("  Hello\n\n  WORLD\t again "), "hello world again");
  EXPECT_EQ(normalizePromptEchoText("ÄÖÜ Straße"), "äöü straße");
  EXPECT_EQ(normalizePromptEchoText(" \n\t"), "");

  struct Trim {
    std::string in;
    int n;
    bool fromEnd;
    std::string out;
  };
  const std::vector<Trim> trims = {
      {"  héllo  ", 3, false, "hél"}, {"  héllo  ", 3, true, "llo"},
      {"  héllo  ", 5, false, "héllo"}, {"abc", 0, true, "abc"},
      {"abc", -1, false, "abc"},     {"日本語テキスト", 2, true, "スト"},
  };
  for (const auto& t : trims) {
    EXPECT_EQ(trimPromptFragmentRunes(t.in, t.n, t.fromEnd), t.out) << t.in << " " << t.n;
  }

  std::vector<std::string> lines = {"  ───── ", "", "  hello ", "- - -", "━━═", " ❯ x "};
  EXPECT_EQ(normalizeNonEmptyMeaningfulLines(lines), (std::vector<std::string>{"hello", "❯ x"}));
}

TEST(Detectors, PromptEchoFragments) {
  // 300 code points on one line: the whole, the first 96 and the last 96; the line fragments
  // repeat these and are not added again.
  std::string longLine = repeatRunes("é", 100) + repeatRunes("b", 100) + repeatRunes("ü", 100);
  auto f = promptEchoFragments(longLine);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], longLine);
  EXPECT_EQ(f[1], repeatRunes("é", 96));
  EXPECT_EQ(f[2], repeatRunes("ü", 96));

  EXPECT_TRUE(promptEchoFragments("  \n ").empty());
  EXPECT_EQ(promptEchoFragments("  Fix   THE bug "), (std::vector<std::string>{"fix the bug"}));
  EXPECT_EQ(promptEchoFragments("First line\n\nSecond  line\n"),
            (std::vector<std::string>{"first line second line", "first line", "second line"}));
}

TEST(Detectors, PromptEchoConfirmed) {
  const std::string prompt = "Please refactor\nthe   Parser module";
  struct Case {
    const char* name;
    std::string baseline, current, prompt, mode, type;
    std::string kind;
    bool matched;
  };
  const std::vector<Case> cases = {
      {"case and white space differ", "", "> PLEASE REFACTOR THE\n  parser   MODULE", prompt,
       "bracketed-paste", "claude", "matched-text", true},
      {"fragment as often on the baseline", "> please refactor", "> please refactor",
       "please refactor", "literal", "claude", "", false},
      {"fragment once more than on the baseline", "> please refactor",
       "> please refactor\n> please refactor", "please refactor", "literal", "claude",
       "matched-text", true},
      {"empty current screen", "", " \n ", "x", "literal", "claude", "", false},
      {"claude paste indicator", "> [Pasted text #1 +12 lines]",
       "> [Pasted text #1 +12 lines]\n> [Pasted text #2 +40 lines]", "other words",
       "bracketed-paste", "claude", "matched-paste-indicator", true},
      {"zanu-claude paste indicator does not count", "",
       "> [Pasted text #1 +40 lines]", "other words", "bracketed-paste", "zanu-claude", "",
       false},
      {"paste indicator needs a paste mode", "", "> [Pasted text #1 +40 lines]", "other words",
       "literal", "claude", "", false},
      {"codex chunked paste indicator", "", "› [Pasted Content 1203 chars]", "other words",
       "chunked", "codex", "matched-paste-indicator", true},
      {"codex queue hint", "› ", "› \n  tab to queue message", "other words", "literal",
       "codex", "matched-codex-queue-hint", true},
      {"codex queue hint already there", "queue message", "› \nqueue message", "other words",
       "literal", "codex", "", false},
      {"queue hint is codex only", "", "› \nqueue message", "other words", "literal", "claude",
       "", false},
  };
  for (const auto& c : cases) {
    auto got = promptEchoConfirmed(c.baseline, c.current, c.prompt, c.mode, c.type);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.matched, c.matched) << c.name;
  }
}

TEST(Detectors, PromptSubmitConfirmed) {
  const std::string prompt = "run the tests";
  struct Case {
    const char* name;
    std::string screen, type;
    bool confirmed;
  };
  const std::vector<Case> cases = {
      {"claude busy", "> run the tests\n✻ Working… (esc to interrupt)", "claude", true},
      {"claude reply after prompt", "> run the tests\n\n● Running the suite now.", "claude", true},
      {"claude fresh input line", "> run the tests\n──────\n❯ \n──────", "zanu-claude", true},
      {"claude prompt still in the input line", "──────\n❯ run the tests\n──────", "claude",
       false},
      {"claude no prompt on screen", "● Hello\n❯ ", "claude", false},
      {"codex reply bullet", "› run the tests\n\n• Ran 12 tests, all green", "codex", true},
      {"codex fresh input", "› run the tests\n\n› ", "codex", true},
      {"codex queued", "› run the tests\n  queue message   tab", "codex", true},
      {"codex prompt still typed", "› run the tests", "codex", false},
      {"openclaw still in input box", "history\n──────\n run the tests\n──────\nconnected | idle\n"
       "agent main | session main", "openclaw", false},
      {"openclaw idle after send", "you: run the tests\n──────\n\n──────\n connected | idle\n"
       " agent main | session main", "openclaw", true},
      {"openclaw reply below prompt", "you: run the tests\nassistant: done\n──────\n\n──────\n"
       "connected | running", "openclaw", true},
      {"openclaw prompt is the last line", "──────\n\n──────\nyou: run the tests", "openclaw",
       false},
      {"no submission test for opencode", "> run the tests\n● done", "opencode", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(promptSubmitConfirmed(c.screen, prompt, c.type), c.confirmed) << c.name;
  }
}

class AutoConfirm : public ::testing::Test {
 protected:
  TimePoint at(std::chrono::milliseconds ms) const { return start + ms; }
  TimePoint start = fromUnixNanos(1'700'000'000'000'000'000);
  claudeAutoConfirmState st;
};

TEST_F(AutoConfirm, ThemeScreenIsPaced) {
  const std::string theme = screen("claude_theme.txt");
  struct Step {
    int ms;
    const char* want;
  };
  // Enter at once; nothing until 1.5 s after the stage was first seen; then at most every
  // 700 ms, four keys in all.
  const std::vector<Step> steps = {
      {0, "enter"}, {100, ""},    {800, ""},     {1499, ""}, {1500, "enter"}, {1600, ""},
      {2199, ""},   {2200, "enter"}, {2900, "enter"}, {3600, ""},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(nextClaudeAutoConfirmAction(st, theme, "claude", false, at(std::chrono::milliseconds(s.ms))),
              s.want)
        << "at " << s.ms << " ms";
  }
  EXPECT_EQ(st.actions, 4);
  EXPECT_EQ(st.stage, "theme");

  // The next screen is a new stage with its own count of keys.
  const std::string trust = screen("claude_trust_over_shortcuts.txt");
  EXPECT_EQ(nextClaudeAutoConfirmAction(st, trust, "claude", false, at(3700ms)), "enter");
  EXPECT_EQ(st.stage, "trust");
  EXPECT_EQ(st.actions, 1);
  EXPECT_EQ(nextClaudeAutoConfirmAction(st, trust, "claude", false, at(3800ms)), "");
  EXPECT_EQ(nextClaudeAutoConfirmAction(st, screen("claude_ready.txt"), "claude", false,
                                        at(3900ms)),
            "ready");
}

// A trust dialog that opens on "No, exit" (Enter there would end Claude Code): the selection
// moves down first, then Enter confirms "Yes, I trust this folder".
TEST_F(AutoConfirm, TrustDialogOnNoExitMovesToYesFirst) {
  const std::string onExit = screen("claude_trust_lowercase.txt");
  const std::string onYes = screen("claude_trust_yes_selected.txt");
  EXPECT_EQ(nextClaudeAutoConfirmAction(st, onExit, "claude", false, at(0ms)), "down");
  EXPECT_EQ(st.stage, "trust");
  EXPECT_EQ(nextClaudeAutoConfirmAction(st, onYes, "claude", false, at(800ms)), "");  // the stage settles
  EXPECT_EQ(nextClaudeAutoConfirmAction(st, onYes, "claude", false, at(1500ms)), "enter");
  EXPECT_EQ(st.actions, 2);
  for (bool allow : {false, true}) {
    claudeAutoConfirmState fresh;
    EXPECT_EQ(nextClaudeAutoConfirmAction(fresh, onYes, "claude", allow, at(0ms)), "enter");
  }
}

TEST_F(AutoConfirm, BypassScreensNeedAllowBypass) {
  const std::string choice = screen("claude_bypass_choice.txt");
  for (int ms : {0, 500, 2000}) {
    EXPECT_EQ(nextClaudeAutoConfirmAction(st, choice, "claude", false, at(std::chrono::milliseconds(ms))), "");
  }
  EXPECT_EQ(st.stage, "");
  EXPECT_EQ(st.actions, 0);
  EXPECT_FALSE(st.lastActionAt.has_value());

  // Allowed: Down until the accept option is selected, then Enter, on the short pacing.
  EXPECT_EQ(nextClaudeAutoConfirmAction(st, choice, "claude", true, at(3000ms)), "down");
  EXPECT_EQ(nextClaudeAutoConfirmAction(st, choice, "claude", true, at(3200ms)), "");
  const std::string accept = screen("claude_bypass_accept_selected.txt");
  EXPECT_EQ(nextClaudeAutoConfirmAction(st, accept, "claude", true, at(3250ms)), "enter");
  EXPECT_EQ(nextClaudeAutoConfirmAction(st, screen("claude_bypass_confirm.txt"), "claude", true,
                                        at(3400ms)),
            "enter");
}

TEST_F(AutoConfirm, StopsWhenAnotherProgramReplacesClaude) {
  const std::string shell = "dev@host:~$ ";
  EXPECT_EQ(nextClaudeAutoConfirmAction(st, shell, "bash", false, at(0ms)), "");
  EXPECT_EQ(nextClaudeAutoConfirmAction(st, shell, " Claude ", false, at(100ms)), "");
  EXPECT_TRUE(st.sawClaude);
  EXPECT_EQ(nextClaudeAutoConfirmAction(st, shell, "", false, at(200ms)), "");
  EXPECT_EQ(nextClaudeAutoConfirmAction(st, shell, "bash", false, at(300ms)), "stop");
  // While a first-run screen shows, the command name alone does not stop the watch.
  claudeAutoConfirmState fresh;
  fresh.sawClaude = true;
  EXPECT_EQ(nextClaudeAutoConfirmAction(fresh, screen("claude_theme.txt"), "node", false, at(0ms)),
            "enter");
}

}  // namespace
}  // namespace zanu
