// The start of a turn: current.json and reply.json as the request leaves for the provider,
// written at once or deferred (then in the order the agent's turns began, or by a background
// task after a short delay), and the writes of current.json.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "base/adaptive_mutex.h"
#include "base/json_indent.h"
#include "base/log.h"
#include "gateway/history_files.h"
#include "relay/recorder_common.h"
#include "relay/turn_recorder.h"

namespace zanu {

using recorder::publish;

namespace {

// Deferred starts still waiting when their delay is up, written in the order they began. The
// task is not counted among the live tasks: it only ever waits or writes one turn's files.
// Most starts are written by their own turn well within the delay, so the task must not wake
// for each one: an add wakes it only from an idle sleep, and while turns come it looks at the
// queue once per delay, dropping the turns that are gone (their starts were written).
class StartWriteTimer {
 public:
  void add(std::weak_ptr<aiGatewayAuditSession> session) {
    std::lock_guard lock(mu_);
    queue_.emplace_back(std::chrono::steady_clock::now() + kStartWriteDelay, std::move(session));
    addedSinceLook_ = true;
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    if (idle_) cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      std::erase_if(queue_, [](const auto& e) { return e.second.expired(); });
      if (queue_.empty()) {
        if (addedSinceLook_) {
          // Entries added from now on are due no sooner than this wait ends.
          addedSinceLook_ = false;
          cv_.wait_for(lock, kStartWriteDelay);
          continue;
        }
        idle_ = true;
        cv_.wait(lock, [this] { return !queue_.empty(); });
        idle_ = false;
        continue;
      }
      if (std::chrono::steady_clock::now() < queue_.front().first) {
        cv_.wait_until(lock, queue_.front().first);
        continue;
      }
      std::weak_ptr<aiGatewayAuditSession> next = std::move(queue_.front().second);
      queue_.pop_front();
      lock.unlock();
      if (auto s = next.lock()) s->flushStartFiles();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::weak_ptr<aiGatewayAuditSession>>> queue_;
  bool started_ = false;
  bool idle_ = false;            // waiting with no deadline: only an add wakes it
  bool addedSinceLook_ = false;  // an add came since the queue was last found empty
};

StartWriteTimer& startWriteTimer() {
  static auto* t = new StartWriteTimer;  // never destroyed: its task outlives main
  return *t;
}

// Each agent's latest deferred start. A newer start of the same conversation supersedes an
// older one still waiting (the newer start replaces both its files). One of another
// conversation is left to its own turn or the delay: the turn order on every path keeps the
// top-level links on the newest turn, and concurrent turns of new conversations (an agent
// without a session id) do not each write their files twice. Starts of one agent take turns
// here; other agents' do not wait.
struct AgentStarts {
  AdaptiveMutex mu;
  std::weak_ptr<aiGatewayAuditSession> latest;
};
struct StartOrder {
  AdaptiveMutex mu;
  std::map<std::string, std::shared_ptr<AgentStarts>, std::less<>> byAgent;
};
std::shared_ptr<AgentStarts> agentStarts(const std::string& agent) {
  static auto* o = new StartOrder;
  std::lock_guard lock(o->mu);
  auto& slot = o->byAgent[agent];
  if (!slot) slot = std::make_shared<AgentStarts>();
  return slot;
}

// The legacy reply folder is made by older versions only: once gone it stays gone while this
// process runs, so each is removed at the first start that finds it, not looked for at each.
bool firstStartIn(const std::string& replyDir) {
  static auto* seen = new std::pair<std::mutex, std::set<std::string, std::less<>>>;
  std::lock_guard lock(seen->first);
  if (seen->second.size() >= 4096) seen->second.clear();
  return seen->second.insert(replyDir).second;
}

}  // namespace

aiGatewayAuditSession::~aiGatewayAuditSession() {
  {
    std::lock_guard lock(mu_);
    flushStartFilesLocked(false);
  }
  if (order_ != 0) aiGatewayWriteOrderDone(order_);
}

void aiGatewayAuditSession::flushStartFiles() {
  std::shared_ptr<const aiGatewayCurrentSnapshot> head;
  {
    std::lock_guard lock(mu_);
    head = startHead_;
  }
  if (head) {
    // A long start is written out here, without the session's lock, while the turn goes on:
    // the body does not change once the start numbered it.
    size_t from = 0, to = 0;
    std::string bytes = head->toIndentedJSON(current_.body, from, to, kCurrentRewriteSpare);
    std::lock_guard lock(mu_);
    if (startHead_ == head && pendingStartCurrent_) {
      *pendingStartCurrent_ = std::move(bytes);
      startBodyFrom_ = from;
      startBodyTo_ = to;
      startHead_.reset();
    }
  }
  std::lock_guard lock(mu_);
  flushStartFilesLocked(false);
}

void aiGatewayAuditSession::yieldStartTo(const std::string& conversationID) {
  if (startSettled_.load(std::memory_order_acquire)) return;
  // Another conversation's start stays (the id is fixed when the turn is made): its lock,
  // held while the older turn writes its files, is not waited for.
  if (conversationID_ != conversationID) return;
  std::lock_guard lock(mu_);
  if (!pendingStartCurrent_) return;
  pendingStartCurrent_.reset();  // the newer start writes both files of this conversation
  startHead_.reset();
  startSettled_.store(true, std::memory_order_release);
}

void aiGatewayAuditSession::flushStartFilesLocked(bool replyFollows) {
  if (!pendingStartCurrent_) return;
  if (startHead_) {
    // Needed before the background task wrote it out: written here.
    *pendingStartCurrent_ = startHead_->toIndentedJSON(current_.body, startBodyFrom_, startBodyTo_, kCurrentRewriteSpare);
    startHead_.reset();
  }
  std::string current;
  if (!finalized_ && pendingStartCurrent_->size() >= kKeepStartCurrentFrom) {
    // The completion writes current.json again around the same body: a long one's bytes stay
    // for it, and the file gets a copy (made here, not while the agent waits for its reply).
    current = *pendingStartCurrent_;
    keptStartCurrent_ = std::move(*pendingStartCurrent_);
  } else {
    current = std::move(*pendingStartCurrent_);
  }
  pendingStartCurrent_.reset();
  turnFileBytes_ += current.size();
  lastCurrentFileBytes_ = current.size();
  std::unique_lock<std::mutex> editing;
  if (currentEdits_) editing = std::unique_lock(currentEdits_->mu);
  if (currentEdits_ && currentEdits_->count != currentEditsSeen_) {
    // The agent wrote the file after this turn began (its outcome): the start is older.
    std::string().swap(keptStartCurrent_);
  } else if (auto st = aiGatewayWriteSnapshotBytes(agentID_, "current.json", current_.conversation_id,
                                                   std::move(current), order_);
             !st) {
    logf("[ai-gateway] write current snapshot failed for {}: {}", agentID_, st.error().message);
    return;
  }
  if (editing) editing.unlock();
  if (replyFollows) return;
  auto pending = pendingItemAsMapLocked(static_cast<int64_t>(reply_.items.size()) + 1);
  if (pending) reply_.items.push_back(std::move(*pending));
  auto st = writeReplyFileLocked(reply_);
  if (pending) reply_.items.pop_back();
  if (!st) logf("[ai-gateway] write current snapshot failed for {}: {}", agentID_, st.error().message);
}

Status aiGatewayAuditSession::writeStartSnapshots(aiGatewayStartWrite mode) {
  if (auxiliary_) return {};
  std::optional<aiGatewayChatEvent> statusEvent;
  Json updated;
  const bool deferred = mode == aiGatewayStartWrite::Deferred;
  std::string startBytes;
  std::shared_ptr<const aiGatewayCurrentSnapshot> startHead;
  size_t startSize = 0;
  {
    std::lock_guard lock(mu_);
    if (std::string dir = aiGatewayReplyDir(agentID_); !dir.empty() && firstStartIn(dir)) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    replyEventIndex_ = 0;
    if (deferred) {
      numberCurrentLocked();
      startSize = 1024 + jsonIndentSizeEstimate(current_.body, 1);
      if (startSize >= kKeepStartCurrentFrom) {
        // A long body is written out by the background task, not while the request waits to
        // go upstream: the start's other fields are kept as they are now.
        Json body = std::move(current_.body);
        startHead = std::make_shared<const aiGatewayCurrentSnapshot>(current_);
        current_.body = std::move(body);
      } else {
        startBytes = current_.toIndentedJSON(startBodyFrom_, startBodyTo_, kCurrentRewriteSpare);
        startSize = startBytes.size();
      }
    } else {
      if (auto st = writeCurrentFileLocked(); !st) return st;
      if (auto st = writeReplyFileLocked(reply_); !st) return st;
    }
    lastLiveWriteAt_ = std::chrono::steady_clock::now();
    lastLiveWriteSize_ = liveReplySizeLocked();
    statusEvent = broadcastStatusLocked();
    updated = currentUpdatedPayloadLocked();
  }
  if (deferred) {
    // Starts of the agent take turns only to settle the older one and to become pending and
    // live: what this turn alone owns was built above, while no other start waited on it.
    std::shared_ptr<AgentStarts> starts = agentStarts(agentID_);
    std::unique_lock order(starts->mu);
    if (auto older = starts->latest.lock()) older->yieldStartTo(conversationID_);
    starts->latest = weak_from_this();
    {
      std::lock_guard lock(mu_);
      lastCurrentFileBytes_ = startSize;
      pendingStartCurrent_ = std::move(startBytes);  // empty while startHead_ waits to be written out
      startHead_ = std::move(startHead);
      startSettled_.store(false, std::memory_order_relaxed);
      aiGatewayStoreLiveReplySnapshot(agentID_, reply_, order_);
    }
    order.unlock();
    startWriteTimer().add(weak_from_this());
  }
  if (statusEvent) publish(agentID_, std::move(*statusEvent), eventContext_);
  publish(agentID_, {"current_updated", std::move(updated)}, eventContext_);
  return {};
}

void aiGatewayAuditSession::numberCurrentLocked() {
  // Once per turn: the body numbered (and checked to write as it decodes) stays so, and the
  // walk over a body of megabytes is not repeated for the final write.
  if (currentNumbered_) return;
  aiGatewayNumberCurrentSnapshot(agentID_, current_);
  currentNumbered_ = true;
}

Status aiGatewayAuditSession::writeFinalCurrentFileLocked() {
  if (!currentEdits_) return writeCurrentFileLocked();
  std::lock_guard editing(currentEdits_->mu);
  if (currentEdits_->count != currentEditsSeen_) {
    // The agent recorded more (a turn's outcome) after this turn began: its body stays, and
    // this turn's final fields go around it.
    if (auto body = aiGatewayReadConversationCurrentBody(agentID_, current_.conversation_id)) {
      current_.body = std::move(*body);
      currentNumbered_ = false;
      pendingStartCurrent_.reset();
      startHead_.reset();
      std::string().swap(keptStartCurrent_);
    }
    currentEditsSeen_ = currentEdits_->count;
  }
  return writeCurrentFileLocked();
}

Status aiGatewayAuditSession::writeCurrentFileLocked() {
  numberCurrentLocked();
  // The start's bytes, written or still waiting (this write replaces them), serve again: the
  // body has not changed since, only the fields around it are written anew.
  std::string earlier = pendingStartCurrent_ ? std::move(*pendingStartCurrent_) : std::move(keptStartCurrent_);
  pendingStartCurrent_.reset();
  startHead_.reset();
  keptStartCurrent_ = std::string();
  std::string bytes = !earlier.empty() && startBodyFrom_ < startBodyTo_ && startBodyTo_ <= earlier.size()
                          ? current_.toIndentedJSONAround(std::move(earlier), startBodyFrom_, startBodyTo_)
                          : current_.toIndentedJSON();
  // Counted with the turn's reply.json writes: the budget of live rewrites sees every byte.
  turnFileBytes_ += bytes.size();
  lastCurrentFileBytes_ = bytes.size();
  return aiGatewayWriteSnapshotBytes(agentID_, "current.json", current_.conversation_id, std::move(bytes), order_);
}

}  // namespace zanu
