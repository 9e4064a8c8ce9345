#include "messaging/im_manager.h"

#include <condition_variable>
#include <map>
#include <set>
#include <mutex>

#include "base/guarded.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "core/db.h"
#include "messaging/im_inbound.h"
#include "messaging/im_tg_commands.h"

namespace zanu {

namespace {

Guarded<imManagerTimings>& timingsSlot() {
  static Guarded<imManagerTimings> g;
  return g;
}

}  // namespace

// A stop that waits can notice: closed once, never reopened.
class imStopSignal {
 public:
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // True when closed before d passed.
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [this] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

struct imWorker {
  int64_t accID = 0;
  imStopSignal stop;
  imStopSignal ended;
  std::mutex mu;
  std::shared_ptr<botTransport> transport;
  // A stopped worker of the same account that may still be in its last poll.
  std::shared_ptr<imWorker> predecessor;

  void setTransport(std::shared_ptr<botTransport> t) {
    std::lock_guard lk(mu);
    transport = std::move(t);
  }
  std::shared_ptr<botTransport> getTransport() {
    std::lock_guard lk(mu);
    return transport;
  }
  bool sleep(std::chrono::milliseconds d) { return stop.waitFor(d); }
  void loop();
};

namespace {

struct IMManagerState {
  std::mutex mu;  // the workers map
  std::map<int64_t, std::shared_ptr<imWorker>> workers;
  std::map<int64_t, std::shared_ptr<imWorker>> stopped;  // stopped, maybe still running
  std::map<int64_t, int> held;  // accounts whose login a route is removing or replacing
  std::mutex tickerMu;
  std::shared_ptr<imStopSignal> tickerStop;
  std::shared_ptr<imStopSignal> tickerEnded;
};

IMManagerState& manager() {
  static IMManagerState m;
  return m;
}

// Under manager().mu: closes the worker's stop and keeps it until it has ended.
void stopWorkerLocked(IMManagerState& m, std::map<int64_t, std::shared_ptr<imWorker>>::iterator it) {
  it->second->stop.close();
  m.stopped[it->first] = it->second;
  m.workers.erase(it);
}

void startWorkerLocked(IMManagerState& m, int64_t id) {
  auto w = std::make_shared<imWorker>();
  w->accID = id;
  if (auto old = m.stopped.find(id); old != m.stopped.end()) {
    if (!old->second->ended.closed()) w->predecessor = old->second;
    m.stopped.erase(old);
  }
  m.workers[id] = w;
  spawnTask("im-worker-" + std::to_string(id), [w] {
    w->loop();
    w->ended.close();
  });
  logf("[im] started worker account={}", id);
}

}  // namespace

imManagerTimings imTimings() { return timingsSlot().get(); }
void setIMManagerTimings(const imManagerTimings& t) { timingsSlot().set(t); }

std::string imLoadCursor(const imAccount& acc) {
  if (!acc.Config) return "";
  const Json* c = getMember(*acc.Config, "cursor");
  if (!c || !c->is_string()) return "";
  return trimSpace(c->get<std::string>());
}

void imSaveCursor(imAccount& acc, std::string_view cursor) {
  acc.setConfig("cursor", std::string(cursor));
  DB* d = db();
  if (!d) return;
  std::string text = "{}";
  try {
    text = toJSON(*acc.Config);
  } catch (...) {
  }
  auto r = d->run("UPDATE im_accounts SET config=?, updated_at=datetime('now') WHERE id=?",
                  {text, acc.ID});
  if (!r) logf("[im] save cursor failed id={}: {}", acc.ID, r.error().message);
}

void imWorker::loop() {
  auto t = imTimings();
  if (predecessor) {
    // Two polls on one token make Telegram refuse one and could hand a batch out twice.
    predecessor->ended.waitFor(t.predecessorWait);
    predecessor.reset();
  }
  auto backoff = t.backoffStart;
  for (;;) {
    // Connect.
    imAccount acc;
    std::shared_ptr<botTransport> tr;
    for (;;) {
      if (stop.closed()) return;
      auto got = imGetAccount(accID);
      if (!got) {
        if (sleep(t.accountReadRetry)) return;
        continue;
      }
      acc = std::move(*got);
      if (!acc.Enabled) {
        imSetAccountState(accID, "disabled", "");
        return;
      }
      auto built = imBuildTransport(acc, [this] { return stop.closed(); });
      if (!built) {
        if (stop.closed()) return;
        imSetAccountState(accID, "error", built.error().message);
        if (sleep(backoff)) return;
        if (backoff < t.backoffCap) backoff *= 2;
        continue;
      }
      if (stop.closed()) return;
      tr = std::move(*built);
      break;
    }
    setTransport(tr);
    imSetAccountState(accID, "connected", "");
    if (acc.Platform == "telegram") {
      std::string token = trimSpace(acc.Secret);
      spawnTask("tg-commands", [token] { telegramSyncBotCommands(token); });
    }
    std::string cursor = imLoadCursor(acc);
    std::string bound = acc.BoundPaneID;  // as last read, for the online look-ahead

    // Poll.
    for (;;) {
      if (stop.closed()) return;
      auto polled = tr->Poll(cursor, [this] { return stop.closed(); });
      // Stopped meanwhile: neither the cursor nor the batch is taken up; the account's next
      // worker, if any, asks for the batch again from the stored cursor.
      if (stop.closed()) return;
      if (!polled) {
        if (stop.closed()) return;
        if (polled.error().is(IMErrorKind::SessionExpired)) {
          logf("[im] account={} session expired, re-authenticating", accID);
          imSetAccountState(accID, "logged_out", "");
          setTransport(nullptr);
          backoff = t.backoffStart;
          break;
        }
        logf("[im] account={} poll error: {}", accID, polled.error().message);
        imSetAccountState(accID, "error", polled.error().message);
        if (sleep(t.pollErrorWait)) return;
        continue;
      }
      // The first message's pane check (a tmux round trip) runs while the cursor is stored.
      std::optional<imOnlineLookahead> ahead;
      if (!polled->messages.empty() && !isBlank(bound)) ahead = imLookAheadOnline(bound);
      if (imAccountStateIs(accID, "error")) imSetAccountState(accID, "connected", "");
      if (!polled->cursor.empty() && polled->cursor != cursor) {
        imSaveCursor(acc, polled->cursor);
        cursor = polled->cursor;
      }
      for (const auto& msg : polled->messages) {
        const imOnlineLookahead* first = ahead ? &*ahead : nullptr;
        auto fresh = imGetAccount(accID);
        if (fresh) {
          fresh->Config = acc.Config;
          bound = fresh->BoundPaneID;
          imHandleInbound(&*fresh, tr, msg, first);
        } else {
          imHandleInbound(&acc, tr, msg, first);
        }
        ahead.reset();  // later messages look for themselves, after the earlier deliveries
      }
    }
  }
}

void imReconcile() {
  if (!db()) return;
  auto accounts = imListAccounts();
  if (!accounts) {
    logf("[im] reconcile list failed: {}", accounts.error().message);
    return;
  }
  std::set<int64_t> enabled;
  for (const auto& a : *accounts) {
    if (a.Enabled) enabled.insert(a.ID);
  }
  auto& m = manager();
  std::lock_guard lk(m.mu);
  std::erase_if(m.stopped, [](const auto& kv) { return kv.second->ended.closed(); });
  for (auto it = m.workers.begin(); it != m.workers.end();) {
    if (enabled.count(it->first)) {
      ++it;
      continue;
    }
    int64_t id = it->first;
    auto next = std::next(it);
    stopWorkerLocked(m, it);
    it = next;
    imSetAccountState(id, "disabled", "");
    logf("[im] stopped worker account={}", id);
  }
  for (int64_t id : enabled) {
    if (!m.workers.count(id) && !m.held.count(id)) startWorkerLocked(m, id);
  }
}

void imStopWorker(int64_t accountID) {
  auto& m = manager();
  std::lock_guard lk(m.mu);
  auto it = m.workers.find(accountID);
  if (it != m.workers.end()) stopWorkerLocked(m, it);
}

std::shared_ptr<void> imStopWorkerAndHold(int64_t accountID) {
  auto& m = manager();
  std::vector<std::shared_ptr<imWorker>> running;
  {
    std::lock_guard lk(m.mu);
    ++m.held[accountID];
    if (auto it = m.workers.find(accountID); it != m.workers.end()) stopWorkerLocked(m, it);
    if (auto it = m.stopped.find(accountID); it != m.stopped.end()) running.push_back(it->second);
  }
  std::shared_ptr<void> hold(nullptr, [accountID](void*) {
    auto& m = manager();
    std::lock_guard lk(m.mu);
    if (auto it = m.held.find(accountID); it != m.held.end() && --it->second == 0) m.held.erase(it);
  });
  for (auto& w : running) {
    if (!w->ended.waitFor(imTimings().predecessorWait)) logf("[im] account={} worker still running after its stop", accountID);
  }
  return hold;
}

void imReconcileAccount(int64_t accountID) {
  imStopWorker(accountID);
  imReconcile();
}

std::shared_ptr<botTransport> imTransportFor(int64_t accountID) {
  std::shared_ptr<imWorker> w;
  {
    auto& m = manager();
    std::lock_guard lk(m.mu);
    auto it = m.workers.find(accountID);
    if (it == m.workers.end()) return nullptr;
    w = it->second;
  }
  return w->getTransport();
}

void imManagerStart() {
  imReconcile();
  auto stop = std::make_shared<imStopSignal>();
  auto ended = std::make_shared<imStopSignal>();
  {
    auto& m = manager();
    std::lock_guard lk(m.tickerMu);
    m.tickerStop = stop;
    m.tickerEnded = ended;
  }
  spawnTask("im-reconcile", [stop, ended] {
    while (!stop->waitFor(imTimings().reconcileEvery)) imReconcile();
    ended->close();
  });
}

void imManagerStopForTests() {
  auto& m = manager();
  std::shared_ptr<imStopSignal> stop, ended;
  {
    std::lock_guard lk(m.tickerMu);
    stop = std::move(m.tickerStop);
    ended = std::move(m.tickerEnded);
  }
  if (stop) {
    stop->close();
    ended->waitFor(std::chrono::seconds(60));
  }
  std::vector<std::shared_ptr<imWorker>> all;
  {
    std::lock_guard lk(m.mu);
    for (auto& [id, w] : m.workers) {
      w->stop.close();
      all.push_back(w);
    }
    for (auto& [id, w] : m.stopped) all.push_back(w);
    m.workers.clear();
    m.stopped.clear();
  }
  for (auto& w : all) w->ended.waitFor(std::chrono::seconds(60));
}

}  // namespace zanu
