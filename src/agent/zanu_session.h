#pragma once
// One in-process session per built-in agent: the conversation, turn admission (one turn at a
// time, texts queued meanwhile), cancel and retry, and the process-wide registry.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/zanu_conversation.h"
#include "agent/zanu_delivery.h"
#include "agent/zanu_events.h"
#include "agent/zanu_request.h"

namespace zanu {

// A turn in flight as readers see it without waiting for the turn lock, which the turn holds
// for its whole model window (a model call that hangs holds it for minutes).
struct ZanuTurnView {
  bool running = false;
  // The conversation as of the turn's last step; none until the turn published it.
  std::shared_ptr<const ZanuMessages> messages;
};

class zanuSession {
 public:
  // The turn lock: held for a whole model window and for every read or change of the two below.
  std::mutex mu;
  ZanuMessages messages;
  std::string convID;
  // Guarded by mu as well: the written messages of the last model request.
  ZanuRequestEncodeCache requestCache;

  void setCancel(ZanuContextPtr ctx);
  // Cancels the turn in flight and drops queued texts; true when a turn was in flight.
  bool cancelInFlight();
  // Ownership carries a token (never 0): only its holder releases it, so a late release can
  // never free a session that a newer caller owns.
  // When owned, queues the text and gives 0; otherwise the caller owns the session now.
  uint64_t enqueueIfBusy(std::string text);
  // The new ownership's token, or 0 when the session is owned.
  uint64_t tryOwnTurn();
  // (queued texts joined by "\n", true), keeping the ownership; else releases it.
  std::pair<std::string, bool> drainPending(uint64_t owner);
  void forceRelease(uint64_t owner);
  bool busyNow();
  ZanuTurnView turnView();
  // The turn driver marks its run; the tool loop publishes the conversation (mu held) before
  // each model call and when the call returned.
  void beginTurnView();
  void publishTurnLocked();
  void endTurnView();
  // When the turns end: the caches that spare the rounds of a turn writing the whole
  // conversation again each hold a copy of it, so they go, and an idle session holds its
  // conversation once (the next turn's first round writes it whole).
  void releaseTurnCaches(std::string_view agent);
  // With mu held: drops a trailing outcome message; true when the conversation then ends with
  // a user message.
  bool dropTrailingOutcomeLocked();

 private:
  std::mutex qmu_;
  uint64_t owner_ = 0;
  uint64_t nextOwner_ = 0;
  std::vector<std::string> pending_;
  std::mutex cancelMu_;
  ZanuContextPtr cancel_;
  std::mutex viewMu_;
  ZanuTurnView view_;
};
using ZanuSessionPtr = std::shared_ptr<zanuSession>;

// The registered session, else one built (legacy files imported, snapshots restored) and registered.
ZanuSessionPtr getZanuSession(std::string_view agent, std::string_view workspace);
bool zanuSessionRegistered(std::string_view agent);
// Registers the sessions of this machine's built-in agents; before the server listens.
void warmZanuSessions();
// At start-up: a session whose conversation ends with the user's side had its turn cut by the
// server's stop; it gets the interrupted outcome, in the conversation and its snapshot, once.
bool markZanuTurnInterrupted(const ZanuSessionPtr& s, std::string_view agent);

// The turn driver; the caller owns the session (owner: its token) and the driver releases it.
void runZanuOwnedTurnsCore(const ZanuSessionPtr& s, uint64_t owner, std::string_view agent,
                           std::string_view workspace, std::string text, bool retry, const ZanuEmit& emit);
bool cancelZanuPane(std::string_view agent);
// (started, reason).
std::pair<bool, std::string> retryZanuPane(std::string_view agent, std::string_view workspace);

// The program an agent type runs in its pane ("" when there is none to look for).
std::string cliCommandForAgentType(std::string_view agentType);

// Forgets every session (tests only).
void resetZanuSessionsForTests();

}  // namespace zanu
