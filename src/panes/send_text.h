#pragma once
// One delivery of a (possibly merged) text into an agent pane: wait until the agent's input
// line is ready, paste in the mode that suits the text, press Enter, and for the agents that
// need it confirm the echo before Enter and the submission after it.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/error.h"
#include "panes/send_worker.h"

namespace zanu {

struct tmuxSendTrace;

// The waits of a delivery; the defaults are the real values, tests shorten them.
struct SendTimings {
  using ms = std::chrono::milliseconds;
  ms claudeReadyLimit{90000};    // claude, zanu-claude
  ms openClawReadyLimit{150000};
  ms readyPoll{500};
  ms echoWindow{2000};
  ms echoPoll{150};
  ms echoPollCodex{60};
  ms echoSecondLook{150};        // not for codex
  ms submitWindow{1500};
  ms submitPoll{200};
  ms submitWindowCodex{1200};
  ms submitPollCodex{80};
  ms enterPause{300};            // before Enter without confirmation
  ms chunkedEnterPause{500};
  ms pastePiecePause{15};        // between bracketed-paste pieces
  ms chunkPause{30};             // between chunked pieces
  ms tmuxTimeout{10000};         // every tmux call of a delivery
  ms workerIdle{60000};          // a send worker with nothing to do this long ends
  ms absentGrace{1500};          // a shell prompt in front this long: the agent is not running
  size_t workerLimit = kMaxPaneSendWorkers;  // live send workers at most
};

SendTimings sendTimings();
void setSendTimings(const SendTimings& t);
// The readiness limits of every agent type from ZANU_SEND_READY_WAIT (a duration such as
// "20s"), when it is set and valid; called once at start-up. A bad value is logged and ignored.
void applySendReadyWaitFromEnv();

// What a delivery does for one canonical agent type.
struct AgentSendProfile {
  bool readyWait = false;                       // wait for the detector's ready input line
  std::chrono::milliseconds readyLimit{0};
  bool confirm = false;                         // echo and submit confirmation (at ":main.0")
  std::chrono::milliseconds echoPoll{0};
  std::optional<std::chrono::milliseconds> echoSecondLook;
  std::chrono::milliseconds submitWindow{0};
  std::chrono::milliseconds submitPoll{0};
  int enterPresses = 0;                         // before the give-up step
  bool softTimeout = false;                     // unconfirmed submission counts as done (codex)
};
AgentSendProfile agentSendProfile(std::string_view agentType, const SendTimings& t);

// Paste modes and piece sizes.
inline constexpr std::string_view kModeBracketedPaste = "bracketed-paste";
inline constexpr std::string_view kModeLiteral = "literal";
inline constexpr std::string_view kModeChunked = "chunked";
inline constexpr size_t kLiteralMaxRunes = 600;
inline constexpr size_t kChunkRunes = 80;
inline constexpr size_t kPastePieceRunes = 256;

// One delivery; only the pane's send worker calls it.
SendResult sendTextToPaneDirect(std::string_view pane, std::string_view text);

// How a pane's agent program stands, as far as the server can tell while a send waits for it.
struct AgentProgramState {
  bool installed = true;      // false: its program is not on this machine
  bool shellInFront = false;  // a shell, not the agent, is the pane's foreground, at its prompt
  std::string label;          // the program's name for people ("Claude Code")
};
// The look is made by a higher module (it knows the programs and the shell); the application
// installs it. checkInstalled: also look the program up on disk (once per wait).
using AgentProgramProbe =
    std::function<AgentProgramState(const std::string& pane, std::string_view type, bool checkInstalled)>;
void setAgentProgramProbe(AgentProgramProbe probe);

// Waits for the agent's input line when the pane's row names an agent with a detector; a pane
// without a row is not waited for. A wait for an agent that cannot come (its program is not
// installed, or a shell prompt has stood in front for absentGrace) fails at once with the reason.
Status ensurePaneReadyForSend(const std::string& pane, tmuxSendTrace& trace);
Status waitForAgentInputReady(const std::string& pane, std::string_view agentType,
                              const tmuxSendTrace* trace);
bool shouldConfirmPromptBeforeEnter(std::string_view pane, std::string_view agentType);

// "bracketed-paste" for text with a line break, "literal" up to 600 code points, else "chunked".
std::string promptPasteMode(std::string_view text);
struct PasteOutcome {
  std::string mode;
  Status err;
};
PasteOutcome sendPromptText(const std::string& pane, std::string_view text,
                            const tmuxSendTrace* trace);
Status sendPromptBracketedPaste(const std::string& pane, std::string_view text);
Status sendPromptChunked(const std::string& pane, std::string_view text);
// Consecutive runs of n code points (invalid bytes kept, each one code point); the text alone
// when n <= 0 or it is not longer than n.
std::vector<std::string> splitTextByRunes(std::string_view text, int n);

// The match kind once the pasted text shows on the screen, else why not.
Result<std::string> waitForPromptEchoBeforeEnter(const std::string& pane,
                                                 std::string_view agentType,
                                                 std::string_view text, std::string_view mode,
                                                 const tmuxSendTrace* trace,
                                                 std::string_view baseline);
// Presses Enter and watches the screen for the agent taking the prompt.
Status submitPromptWithConfirmation(const std::string& pane, std::string_view agentType,
                                    std::string_view text, const tmuxSendTrace* trace);

void logPromptSend(const std::string& pane, std::string_view mode, std::string_view text);
// The first line, trimmed, cut to 80 code points plus "..." when longer.
std::string promptPreview(std::string_view text);

// The opening-prompt queue's simple typing: each line literally, Enter after each; tmux errors
// are ignored.
void sendPaneText(std::string_view pane, std::string_view text);

}  // namespace zanu
