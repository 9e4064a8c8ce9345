#pragma once
// One in-process session per built-in agent: the conversation, turn admission (one turn at a
// time, texts queued meanwhile), cancel and retry, and the process-wide registry.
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

class zanuSession {
 public:
  // The turn lock: held for a whole model window and for every read or change of the two below.
  std::mutex mu;
  ZanuMessages messages;
  std::string convID;

  void setCancel(ZanuContextPtr ctx);
  // Cancels the turn in flight and drops queued texts; true when a turn was in flight.
  bool cancelInFlight();
  // When busy, queues the text and gives true; otherwise the caller now owns the session.
  bool enqueueIfBusy(std::string text);
  bool tryOwnTurn();
  // (queued texts joined by "\n", true), keeping the session owned; else releases it.
  std::pair<std::string, bool> drainPending();
  void forceRelease();
  bool busyNow();
  // With mu held: drops a trailing outcome message; true when the conversation then ends with
  // a user message.
  bool dropTrailingOutcomeLocked();

 private:
  std::mutex qmu_;
  bool busy_ = false;
  std::vector<std::string> pending_;
  std::mutex cancelMu_;
  ZanuContextPtr cancel_;
};
using ZanuSessionPtr = std::shared_ptr<zanuSession>;

// The registered session, else one built (legacy files imported, snapshots restored) and registered.
ZanuSessionPtr getZanuSession(std::string_view agent, std::string_view workspace);
bool zanuSessionRegistered(std::string_view agent);
// Registers the sessions of this machine's built-in agents; before the server listens.
void warmZanuSessions();

// The turn driver; the caller owns the session and gets the ownership back released.
void runZanuOwnedTurnsCore(const ZanuSessionPtr& s, std::string_view agent, std::string_view workspace,
                           std::string text, bool retry, const ZanuEmit& emit);
bool cancelZanuPane(std::string_view agent);
// (started, reason).
std::pair<bool, std::string> retryZanuPane(std::string_view agent, std::string_view workspace);

// The program an agent type runs in its pane ("" when there is none to look for).
std::string cliCommandForAgentType(std::string_view agentType);

// Forgets every session (tests only).
void resetZanuSessionsForTests();

}  // namespace zanu
