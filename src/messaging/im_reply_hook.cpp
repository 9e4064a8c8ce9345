#include "messaging/im_reply_hook.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "base/guarded.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "core/pane_ids.h"
#include "gateway/reply_text.h"
#include "history/inspector_current.h"
#include "messaging/im_manager.h"
#include "messaging/im_outbound.h"
#include "panes/reply_callback_hook.h"

namespace zanu {

namespace {

Guarded<imTypingTimings>& typingTimings() {
  static Guarded<imTypingTimings> g;
  return g;
}

}  // namespace

// One running typing keep-alive.
struct imTypingSession {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  void stop() {
    {
      std::lock_guard lk(mu);
      stopped = true;  // closing twice is harmless
    }
    cv.notify_all();
  }
  // True when stopped before the deadline.
  bool waitUntil(std::chrono::steady_clock::time_point t) {
    std::unique_lock lk(mu);
    return cv.wait_until(lk, t, [this] { return stopped; });
  }
};

namespace {

struct TypingRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<imTypingSession>> sessions;
};

TypingRegistry& typingRegistry() {
  static TypingRegistry r;
  return r;
}

void imTypingRun(std::shared_ptr<imTypingSession> s, int64_t accountID, std::string pane,
                 std::shared_ptr<botTransport> transport, botPeer peer) {
  auto t = typingTimings().get();
  auto start = std::chrono::steady_clock::now();
  auto safety = start + t.safety;
  if (auto r = transport->Typing(peer); !r) {
    logf("[im] typing send failed account={}: {}", accountID, r.error().message);
  }
  auto next = start + t.every;
  for (;;) {
    auto wake = std::min(next, safety);
    if (s->waitUntil(wake)) return;
    if (std::chrono::steady_clock::now() >= safety) {
      logf("[im] typing safety-stop account={} pane={}", accountID, shortPaneID(pane));
      imTypingStop(accountID, pane);
      return;
    }
    if (auto r = transport->Typing(peer); !r) {
      logf("[im] typing renew failed account={}: {}", accountID, r.error().message);
    }
    next += t.every;
  }
}

// Each account's reply sends, one after another in the order they were queued.
struct ReplySender {
  std::mutex mu;
  std::condition_variable idle;
  std::map<int64_t, std::deque<std::function<void()>>> queues;
  std::map<int64_t, bool> running;
  int active = 0;  // accounts with a draining task
};

ReplySender& replySender() {
  static ReplySender s;
  return s;
}

void enqueueReplySend(int64_t accountID, std::function<void()> job) {
  auto& s = replySender();
  bool start = false;
  {
    std::lock_guard lk(s.mu);
    s.queues[accountID].push_back(std::move(job));
    if (!s.running[accountID]) {
      s.running[accountID] = true;
      ++s.active;
      start = true;
    }
  }
  if (!start) return;
  spawnTask("im-reply-send", [accountID] {
    auto& s = replySender();
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lk(s.mu);
        auto& q = s.queues[accountID];
        if (q.empty()) {
          s.running[accountID] = false;
          s.queues.erase(accountID);
          --s.active;
          s.idle.notify_all();
          return;
        }
        next = std::move(q.front());
        q.pop_front();
      }
      try {
        next();
      } catch (const std::exception& e) {
        logf("[im] reply send failed account={}: {}", accountID, e.what());
      }
    }
  });
}

}  // namespace

std::string imTypingKey(int64_t accountID, std::string_view pane) {
  return std::to_string(accountID) + "|" + normPaneID(pane);
}

void setIMTypingTimings(const imTypingTimings& t) { typingTimings().set(t); }

void imTypingEnsure(int64_t accountID, std::string_view pane, std::shared_ptr<botTransport> transport,
                    std::string_view chatID, std::string_view contextToken) {
  if (!transport || isBlank(chatID)) return;
  auto s = std::make_shared<imTypingSession>();
  {
    auto& r = typingRegistry();
    std::lock_guard lk(r.mu);
    auto [it, inserted] = r.sessions.emplace(imTypingKey(accountID, pane), s);
    if (!inserted) return;
  }
  std::string full = normPaneID(pane);
  logf("[im] typing start account={} pane={}", accountID, shortPaneID(full));
  botPeer peer{std::string(chatID), std::string(contextToken)};
  spawnTask("im-typing", [s, accountID, full, transport, peer] { imTypingRun(s, accountID, full, transport, peer); });
}

void imTypingStop(int64_t accountID, std::string_view pane) {
  std::shared_ptr<imTypingSession> s;
  {
    auto& r = typingRegistry();
    std::lock_guard lk(r.mu);
    auto it = r.sessions.find(imTypingKey(accountID, pane));
    if (it == r.sessions.end()) return;
    s = it->second;
    r.sessions.erase(it);
  }
  s->stop();
  logf("[im] typing stop account={} pane={}", accountID, shortPaneID(normPaneID(pane)));
}

void imReplyPushHook::onItems(const std::vector<Json>& items) {
  if (items.empty()) return;
  imTypingEnsure(accountID_, pane_, transport_, peer_.ChatID, peer_.ContextToken);
  for (const auto& item : items) {
    std::string text = renderReplyItemForIM(&item);
    if (text.empty()) continue;
    std::string clamped = imClampMessage(text);
    std::string type = getString(item, "type");
    int64_t id = accountID_;
    auto transport = transport_;
    enqueueReplySend(id, [id, transport, clamped, type] {
      auto acc = imGetAccount(id);
      if (!acc) return;
      auto peer = imPeerForAccount(*acc);
      if (isBlank(peer.chatID)) return;
      auto sent = imSendOutbound(id, transport, botPeer{peer.chatID, peer.contextToken}, clamped, "reply");
      if (!sent) {
        logf("[im] reply per-item push failed account={} type={} err={}", id, type, sent.error().message);
      } else {
        logf("[im] reply per-item push account={} type={} len={}", id, type, clamped.size());
      }
    });
  }
}

void imReplyPushHook::finalize(const aiGatewayReplySnapshot& reply) {
  bool active = agentInspectorStatusIsActive(reply.status);
  if (!active) imTypingStop(accountID_, pane_);
  logf("[im] reply finalize account={} turn={} status={} items={} active={}", accountID_,
       reply.turn_id, reply.status, reply.items.size(), active ? "true" : "false");
}

aiGatewayReplyHooks imReplyHooksForPane(std::string_view pane, bool continuation) {
  aiGatewayReplyHooks hooks = peekCallbackHooksForPane(pane);
  std::set<int64_t> ids;
  if (continuation) {
    if (auto s = imPeekReplyPushAccountsForPane(pane)) ids = *s;
  } else if (auto s = imDrainReplyPushAccountsForPane(pane)) {
    ids = *s;
    for (int64_t id : ids) imRegisterReplyPushForInbound(pane, id);
  }
  std::string full = normPaneID(pane);
  for (int64_t id : ids) {
    auto acc = imGetAccount(id);
    if (!acc || isBlank(acc->BoundPaneID)) continue;
    auto transport = imTransportFor(id);
    if (!transport) continue;
    auto peer = imPeerForAccount(*acc);
    hooks.push_back(std::make_shared<imReplyPushHook>(id, full, transport, botPeer{peer.chatID, peer.contextToken}));
    logf("[im] reply hook attached account={} pane={} transport={} continuation={}", id, shortPaneID(full),
         transport->Kind(), continuation ? "true" : "false");
  }
  return hooks;
}

bool imReplySendsIdle(std::chrono::milliseconds limit) {
  auto& s = replySender();
  std::unique_lock lk(s.mu);
  return s.idle.wait_for(lk, limit, [&] { return s.active == 0; });
}

}  // namespace zanu
