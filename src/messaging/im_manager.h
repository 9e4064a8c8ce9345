#pragma once
// One poll worker per enabled messaging account.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "messaging/im.h"

namespace zanu {

// The waits of the manager and its workers; the defaults are the real values, tests shorten them.
struct imManagerTimings {
  using ms = std::chrono::milliseconds;
  ms reconcileEvery{30000};
  ms accountReadRetry{10000};
  ms backoffStart{2000};
  ms backoffCap{60000};       // the back-off doubles while below this
  ms pollErrorWait{3000};
  ms predecessorWait{50000};  // a stopped worker of the same account may still be polling
};
imManagerTimings imTimings();
void setIMManagerTimings(const imManagerTimings& t);

// Reconciles once, then every reconcileEvery in a task of its own.
void imManagerStart();
void imReconcile();
// Stops the account's worker (its state is not touched), then reconciles.
void imReconcileAccount(int64_t accountID);
// Stops the account's worker without a reconcile (the delete route).
void imStopWorker(int64_t accountID);
// Stops the account's worker, as imStopWorker, and waits (at most predecessorWait) until it and
// any earlier stopped worker of the account have ended: the routes that remove or replace an
// account's login call it first, so no worker of the old login writes after them. Until the
// returned hold is dropped the reconcile starts no worker for the account, so none starts from
// the login that is being removed.
[[nodiscard]] std::shared_ptr<void> imStopWorkerAndHold(int64_t accountID);
// The live transport of the account's worker, or none.
std::shared_ptr<botTransport> imTransportFor(int64_t accountID);

std::string imLoadCursor(const imAccount& acc);
void imSaveCursor(imAccount& acc, std::string_view cursor);

// Tests: stop the reconcile task and every worker, and wait until they have ended.
void imManagerStopForTests();

}  // namespace zanu
