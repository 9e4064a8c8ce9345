#include "relay/turn_recorder.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>

#include "base/log.h"
#include "base/outside_addresses.h"
#include "base/strings.h"
#include "gateway/history_files.h"
#include "gateway/recorded_headers.h"
#include "gateway/reply_loader.h"
#include "gateway/request_ids.h"
#include "gateway/request_reading.h"
#include "gateway/response_parsing.h"
#include "gateway/status_map.h"
#include "gateway/tool_activity.h"
#include "gateway/value_helpers.h"
#include "history/inspector_current.h"
#include "history/model_prices.h"
#include "hub/chat_hub.h"
#include "relay/decompress.h"
#include "relay/reply_mirror.h"

namespace zanu {

namespace {

struct NotifierSlot {
  std::mutex mu;
  std::function<void(std::string_view, std::string_view)> fn;
};
NotifierSlot& notifier() {
  static auto* s = new NotifierSlot;  // never destroyed: used from detached tasks
  return *s;
}

void notifyReplyFinished(std::string_view agent, std::string_view status) {
  std::function<void(std::string_view, std::string_view)> fn;
  {
    auto& s = notifier();
    std::lock_guard lock(s.mu);
    fn = s.fn;
  }
  if (fn) fn(agent, status);
}

// The event's data goes on to the runtime-event log: it is handed over, not copied.
void publish(const std::string& agent, aiGatewayChatEvent&& e, const RuntimeEventContext& ctx) {
  theChatHub().publishAgent(agent, e.first, std::move(e.second), ctx);
}

std::string stamp(TimePoint t) { return formatRFC3339(t); }

// Whether the decompressor could change the body (its encoding header or magic bytes).
bool mayBeCompressed(const Headers& headers, std::string_view body) {
  if (body.size() <= 3) return false;
  std::string enc = toLowerASCII(headers.get("Content-Encoding"));
  if (containsStr(enc, "gzip") || containsStr(enc, "zstd")) return true;
  auto b = [&](size_t i) { return static_cast<unsigned char>(body[i]); };
  return (b(0) == 0x1F && b(1) == 0x8B) || (b(0) == 0x28 && b(1) == 0xB5 && b(2) == 0x2F && b(3) == 0xFD);
}

int64_t millisBetween(TimePoint from, TimePoint to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// scheme://host of a URL text and its path (query and fragment dropped).
std::pair<std::string, std::string> splitBaseURL(std::string_view url) {
  std::string u = trimSpace(url);
  if (auto cut = u.find_first_of("?#"); cut != std::string::npos) u.resize(cut);
  auto sep = u.find("://");
  size_t hostStart = sep == std::string::npos ? 0 : sep + 3;
  auto slash = u.find('/', hostStart);
  if (slash == std::string::npos) return {u, ""};
  return {u.substr(0, slash), u.substr(slash)};
}

}  // namespace

namespace {
std::atomic<size_t>& recordLimitSlot() {
  static std::atomic<size_t> limit{[] {
    const char* env = std::getenv("ZANU_AI_GATEWAY_RECORD_LIMIT_MB");
    if (env) {
      if (auto mb = parseInt64(env); mb && *mb > 0) return static_cast<size_t>(*mb) << 20;
    }
    return kDefaultAIGatewayRecordLimit;
  }()};
  return limit;
}
}  // namespace

size_t aiGatewayRecordLimit() { return recordLimitSlot().load(); }
void setAIGatewayRecordLimit(size_t bytes) {
  recordLimitSlot().store(bytes > 0 ? bytes : kDefaultAIGatewayRecordLimit);
}

void setReplyFinishedNotifier(std::function<void(std::string_view agent, std::string_view status)> fn) {
  auto& s = notifier();
  std::lock_guard lock(s.mu);
  s.fn = std::move(fn);
}

std::string aiGatewayReplyDir(std::string_view agent) {
  std::string dir = aiGatewayHistoryDir(agent);
  return dir.empty() ? "" : dir + "/reply";
}

std::shared_ptr<aiGatewayAuditSession> newAIGatewayAuditSession(
    std::string_view provider, std::string_view agentID, std::string_view upstreamBaseURL,
    std::string_view requestPath, std::string_view method, const Headers& headers, std::string_view body,
    Json* decodedBody) {
  std::shared_ptr<aiGatewayAuditSession> s(new aiGatewayAuditSession);
  const TimePoint now = nowTime();
  const std::string ts = stamp(now);
  const std::string agent(agentID);

  // The previous reply's figures.
  aiGatewayReplySnapshot prev = aiGatewayLoadReplySnapshot(agent);
  aiGatewayUsageTotalsResult prevTotals = aiGatewayReplyTotals(prev);
  double prevCost = prev.cost_credit;
  if (prevCost <= 0) {
    prevCost = 0;
    for (const auto& span : prev.http_requests) {
      if (!span.auxiliary) prevCost += span.cost_credit;
    }
  }

  // The body: {} when blank, its text when it is not JSON.
  // A body that starts and ends with visible ASCII (a JSON object does) is its own trimmed
  // form: no copy of it is made.
  auto plainEdge = [](char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x80; };
  std::string trimmedCopy;
  std::string_view trimmedBody = body;
  if (body.empty() || !plainEdge(body.front()) || !plainEdge(body.back())) {
    trimmedCopy = trimSpace(body);
    trimmedBody = trimmedCopy;
  }
  Json bodyValue = Json::object();
  if (decodedBody && decodedBody->is_object() && !trimmedBody.empty()) {
    bodyValue = std::move(*decodedBody);
  } else if (!trimmedBody.empty()) {
    auto parsed = parseJSON(trimmedBody);
    bodyValue = parsed ? std::move(*parsed) : Json(std::string(trimmedBody));
  }
  const bool hasObject = bodyValue.is_object() && !trimmedBody.empty();
  static const Json kNoObject = Json::object();
  const Json& bodyObject = hasObject ? bodyValue : kNoObject;

  std::string model = hasObject ? aiGatewayTextOf(bodyObject, "model") : "";
  aiGatewayRequestIDs ids = aiGatewayRequestIdentifiers(headers, bodyObject);
  std::string question = aiGatewayExtractQuestion(bodyObject);

  auto [origin, basePath] = splitBaseURL(upstreamBaseURL);
  std::string url = aiGatewayMaskURLSecrets(origin + resolveOpenClawProviderTargetPath(basePath, requestPath));
  if (!model.empty() && containsStr(toLowerASCII(url), outsideAddress(OutsideAddress::DeepSeekAPIHost))) {
    model = "deepseek-v4-pro";
  }

  aiGatewayRequestSpan span;
  span.turn_id = ids.turnID;
  span.conversation_id = ids.conversationID;
  span.request_id = ids.requestID;
  span.provider = std::string(provider);
  span.model = model;
  span.url = url;
  span.method = std::string(method);
  span.status = "streaming";
  span.started_at = span.updated_at = ts;
  span.auxiliary = provider == "unknown";

  // The body as current.json keeps it (set last, below); the built-in agent may have written
  // its own already.
  std::optional<Json> ownedBody;
  if (trimSpace(aiGatewayHeaderFirst(headers, "X-Zanu-Current-Owned")) == "1") {
    aiGatewayCurrentSnapshot stored = agentInspectorLoadCurrent(agent);
    if (stored.conversation_id == ids.conversationID && isNonEmptyObject(stored.body)) ownedBody = std::move(stored.body);
  }

  auto& cur = s->current_;
  cur.turn_id = ids.turnID;
  cur.agent_id = agent;
  cur.conversation_id = ids.conversationID;
  cur.request_id = ids.requestID;
  cur.provider = std::string(provider);
  cur.model = model;
  cur.url = url;
  cur.method = std::string(method);
  cur.headers = aiGatewayMaskedHeaders(headers);
  cur.timestamp = cur.started_at = cur.updated_at = ts;
  cur.status = "thinking";
  cur.request_ids = {ids.requestID};
  cur.active_request_ids = {ids.requestID};
  cur.conversation_ids = {ids.conversationID};

  // A request that only carries tool results back continues the previous turn.
  bool continuation = hasObject && aiGatewayIsToolContinuation(bodyObject) && !isBlank(prev.turn_id);
  std::vector<Json> items;
  std::string turnID = ids.turnID;
  if (continuation) {
    items = prev.items;
    aiGatewayInjectToolResultsIntoItems(items, bodyObject);
    turnID = prev.turn_id;
  }

  auto& r = s->reply_;
  r.turn_id = turnID;
  r.conversation_id = ids.conversationID;
  r.status = "thinking";
  r.started_at = r.updated_at = ts;
  r.items = std::move(items);
  r.http_requests.push_back(std::move(span));
  r.input_tokens = prevTotals.input;
  r.output_tokens = continuation ? prevTotals.output : 0;
  r.cache_creation_input_tokens = prev.cache_creation_input_tokens;
  r.cache_read_input_tokens = prev.cache_read_input_tokens;
  r.total_tokens = continuation ? prevTotals.total : prevTotals.input;
  r.cost_credit = continuation ? prevCost : 0;
  r.last_usage = prev.last_usage;
  r.last_input_tokens = prev.last_input_tokens;
  r.last_output_tokens = prev.last_output_tokens;
  r.last_total_tokens = prev.last_total_tokens;
  r.last_cost_credit = prev.last_cost_credit;
  r.models = aiGatewayOptionalStringList(model);
  r.status_map = kAIGatewayStartStatusMap;

  std::string aux = trimSpace(aiGatewayHeaderFirst(headers, "X-Zanu-Aux"));
  if (aux.empty()) aux = aiGatewayAuxiliaryKind(question, bodyObject);

  s->agentID_ = agent;
  s->provider_ = std::string(provider);
  s->model_ = model;
  s->turnID_ = turnID;
  s->requestID_ = ids.requestID;
  s->conversationID_ = ids.conversationID;
  s->question_ = question;
  s->startedAt_ = now;
  s->auxKind_ = aux;
  s->auxiliary_ = !aux.empty();
  // Title, suggestion and probe requests are no turn of the agent: nobody is told they ended
  // (a reply callback would be used up, and "work done" typed, while the agent still works).
  if (!s->auxiliary_) s->replyHooks_ = newReplyHooksForPane(agent, continuation);
  s->composition_ = agentCompositionFromBody(bodyObject);
  s->pushedItems_ = static_cast<int64_t>(r.items.size());
  s->eventContext_ = lookupRuntimeEventContext(runtimeSessionID(agent));
  // Last: bodyObject refers to it until here. A long conversation's body is large: current.json
  // numbers the body itself, and a copy is kept only for the debug mirror, whose finished reply
  // carries the request in its span. The live store and reply.json hold no request bodies.
  if (ownedBody) {
    cur.body = std::move(*ownedBody);
    if (aiGatewayReplyMirrorEnabled()) s->requestBody_ = std::move(bodyValue);
  } else if (aiGatewayReplyMirrorEnabled()) {
    cur.body = aiGatewayAnnotateCurrentBodyHistoryIDs(agent, bodyValue);
    s->requestBody_ = std::move(bodyValue);
  } else {
    cur.body = aiGatewayAnnotateCurrentBodyHistoryIDs(agent, std::move(bodyValue));
  }
  cur.max_history_id = aiGatewayCurrentBodyMaxHistoryID(cur.body);
  r.history_id = cur.max_history_id > 0 ? cur.max_history_id + 1 : 0;
  return s;
}

std::string aiGatewayAuditSession::turnID() const {
  std::lock_guard lock(mu_);
  return turnID_;
}

bool aiGatewayAuditSession::finalized() const {
  std::lock_guard lock(mu_);
  return finalized_;
}

aiGatewayReplySnapshot aiGatewayAuditSession::replyCopy() const {
  std::lock_guard lock(mu_);
  return reply_;
}

Json aiGatewayAuditSession::currentUpdatedPayloadLocked() const {
  Json p = Json::object();
  p["agent_id"] = agentID_;
  p["conversation_id"] = current_.conversation_id;
  p["turn_id"] = current_.turn_id;
  p["updated_at"] = current_.updated_at;
  p["history_id"] = current_.max_history_id;
  p["status"] = current_.status;
  p["answer"] = reply_.answer;
  p["thinking"] = reply_.thinking;
  // The body's question is looked for only when the session has none.
  std::string question = trimSpace(question_);
  if (question.empty()) question = trimSpace(aiGatewayCurrentQuestion(current_));
  p["question"] = aiGatewaySanitizeUserQuestion(question);
  return p;
}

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

// Each agent's latest deferred start. A newer start settles an older one still waiting: of the
// same conversation it is superseded (the newer start replaces both its files), of another
// conversation it is written first. Concurrent turns of an agent so reach the files in the
// order they began, as undeferred starts do. Starts of one agent take turns here; other
// agents' do not wait.
struct AgentStarts {
  std::mutex mu;
  std::weak_ptr<aiGatewayAuditSession> latest;
};
struct StartOrder {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<AgentStarts>, std::less<>> byAgent;
};
std::shared_ptr<AgentStarts> agentStarts(const std::string& agent) {
  static auto* o = new StartOrder;
  std::lock_guard lock(o->mu);
  auto& slot = o->byAgent[agent];
  if (!slot) slot = std::make_shared<AgentStarts>();
  return slot;
}

}  // namespace

aiGatewayAuditSession::~aiGatewayAuditSession() {
  std::lock_guard lock(mu_);
  flushStartFilesLocked(false);
}

void aiGatewayAuditSession::flushStartFiles() {
  std::lock_guard lock(mu_);
  flushStartFilesLocked(false);
}

void aiGatewayAuditSession::yieldStartTo(const std::string& conversationID) {
  if (startSettled_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  if (!pendingStartCurrent_) return;
  if (current_.conversation_id == conversationID) {
    pendingStartCurrent_.reset();  // the newer start writes both files of this conversation
    startSettled_.store(true, std::memory_order_release);
    return;
  }
  flushStartFilesLocked(false);
}

void aiGatewayAuditSession::flushStartFilesLocked(bool replyFollows) {
  if (!pendingStartCurrent_) return;
  std::string current = std::move(*pendingStartCurrent_);
  pendingStartCurrent_.reset();
  turnFileBytes_ += current.size();
  if (auto st = aiGatewayWriteSnapshotBytes(agentID_, "current.json", current_.conversation_id, std::move(current));
      !st) {
    logf("[ai-gateway] write current snapshot failed for {}: {}", agentID_, st.error().message);
    return;
  }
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
  {
    std::lock_guard lock(mu_);
    if (std::string dir = aiGatewayReplyDir(agentID_); !dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    replyEventIndex_ = 0;
    if (deferred) {
      aiGatewayNumberCurrentSnapshot(agentID_, current_);
      startBytes = current_.toIndentedJSON();
    } else {
      if (auto st = aiGatewayWriteCurrentSnapshot(agentID_, current_); !st) return st;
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
    if (auto older = starts->latest.lock()) older->yieldStartTo(current_.conversation_id);
    starts->latest = weak_from_this();
    {
      std::lock_guard lock(mu_);
      pendingStartCurrent_ = std::move(startBytes);
      startSettled_.store(false, std::memory_order_relaxed);
      aiGatewayStoreLiveReplySnapshot(agentID_, reply_);
    }
    order.unlock();
    startWriteTimer().add(weak_from_this());
  }
  if (statusEvent) publish(agentID_, std::move(*statusEvent), eventContext_);
  publish(agentID_, {"current_updated", std::move(updated)}, eventContext_);
  return {};
}

void aiGatewayAuditSession::recordOutboundRequest(std::string_view method, std::string_view url,
                                                  const Headers& headers) {
  std::lock_guard lock(mu_);
  if (reply_.http_requests.empty()) return;
  std::string masked = aiGatewayMaskURLSecrets(url);
  current_.url = masked;
  current_.method = std::string(method);
  current_.headers = aiGatewayMaskedHeaders(headers);
  auto& span = reply_.http_requests.front();
  span.url = masked;
  span.method = std::string(method);
  span.request_headers = aiGatewayMaskedHeaders(headers);
}

void aiGatewayAuditSession::markRecordCut(size_t n) {
  std::lock_guard lock(mu_);
  if (!recordCutAt_) {
    recordCutAt_ = n;
    logf("[ai-gateway] reply over the record limit, recording cut at {} bytes", n);
  }
}

void aiGatewayAuditSession::markResponseStarted() {
  std::lock_guard lock(mu_);
  if (!firstByteAt_) firstByteAt_ = nowTime();
}

void aiGatewayAuditSession::completeFromResponse(int statusCode, const Headers& headers, std::string_view body,
                                                 const std::optional<std::string>& err,
                                                 std::optional<aiGatewayParsedReply> streamParsed) {
  std::optional<aiGatewayChatEvent> statusEvent;
  Json updated;
  aiGatewayReplySnapshot finalReply;
  std::vector<Json> backstop;
  aiGatewayReplyHooks hooks;
  std::string replyStatus;
  // The debug mirror's copy of this request, written last, outside the lock.
  std::optional<aiGatewayMirrorRequest> mirror;
  std::string mirrorBody;
  aiGatewayParsedReply mirrorParsed;
  {
    std::lock_guard lock(mu_);
    if (finalized_) return;
    finalized_ = true;
    const TimePoint nowT = nowTime();
    const std::string now = stamp(nowT);

    // Decoding stops at the record limit too; a body that is not compressed is not copied.
    std::string decodedText;
    std::string_view decoded = body;
    if (mayBeCompressed(headers, body)) {
      bool cut = false;
      decodedText = aiGatewayMaybeGunzipCapped(headers, body, aiGatewayRecordLimit(), &cut);
      decoded = decodedText;
      if (cut && !recordCutAt_) {
        recordCutAt_ = decodedText.size();
        logf("[ai-gateway] reply over the record limit, recording cut at {} bytes", decodedText.size());
      }
    }
    aiGatewayParsedReply parsed = streamParsed && decodedText.empty() && decoded.data() == body.data()
                                      ? std::move(*streamParsed)
                                      : aiGatewayParseResponse(headers, decoded);
    if (aiGatewayReplyMirrorEnabled()) {
      mirror = aiGatewayMirrorRequest{agentID_, turnID_, requestID_, conversationID_, provider_, model_, question_,
                                      startedAt_, current_.method, current_.url, current_.headers,
                                      aiGatewayCloneJSONValue(current_.body)};
      mirrorBody = decoded;
      mirrorParsed = parsed;
    }

    if (reply_.http_requests.empty()) {
      aiGatewayRequestSpan span;
      span.turn_id = turnID_;
      span.conversation_id = conversationID_;
      span.request_id = requestID_;
      span.provider = provider_;
      span.model = model_;
      reply_.http_requests.push_back(std::move(span));
    }
    const bool failed = err.has_value() || statusCode >= 400;
    const std::string outcome = failed ? "failed" : recordCutAt_ ? "cut" : "completed";

    auto& span = reply_.http_requests.front();
    span.status = outcome;
    span.updated_at = now;
    span.status_code = statusCode;
    const int64_t latency = millisBetween(startedAt_, nowT);
    span.latency_ms = latency;
    span.thinking_preview = aiGatewayPreviewText(parsed.thinking, 180);
    span.answer_preview = aiGatewayPreviewText(parsed.answer, 220);
    span.tool_call_count = static_cast<int64_t>(parsed.toolCalls.size());
    span.usage = parsed.usage;
    auto totals = aiGatewayUsageTotals(parsed.usage);
    span.input_tokens = totals.input;
    span.output_tokens = totals.output;
    span.total_tokens = totals.total;
    span.cost_credit = aiGatewayEstimateCostCredit(model_, parsed.usage);

    current_.updated_at = now;
    current_.active_request_ids.clear();
    reply_.updated_at = now;
    reply_.thinking = parsed.thinking;
    reply_.answer = parsed.answer;
    reply_.tool_calls = parsed.toolCalls;
    reply_.last_stop_reason = parsed.stopReason;

    // The items: the pending one, or when the stream left none, the parsed reply's.
    size_t before = reply_.items.size();
    // reply.json is written once below with everything: the flush does not write it first.
    flushPendingItemLocked(false);
    if (reply_.items.size() == before) {
      auto nextID = [&] { return static_cast<int64_t>(reply_.items.size()) + 1; };
      if (!parsed.thinking.empty()) reply_.items.push_back(aiGatewayTextItem(nextID(), "thinking", parsed.thinking));
      if (!parsed.answer.empty()) reply_.items.push_back(aiGatewayTextItem(nextID(), "text", parsed.answer));
      for (const auto& call : parsed.toolCalls) {
        if (call.tool_id.empty() && call.tool_name.empty()) continue;
        reply_.items.push_back(aiGatewayToolUseItem(nextID(), call.tool_id, call.tool_name, call.arguments));
      }
    }
    reply_.items = aiGatewayDedupShadowToolCallItems(reply_.items);

    // Totals of the turn and the figures of this response.
    const auto& sp = reply_.http_requests.front();
    const bool hasUsage = isNonEmptyObject(parsed.usage);
    if (hasUsage) reply_.usage = parsed.usage;
    if (sp.input_tokens > 0) reply_.input_tokens = sp.input_tokens;
    auto cache = aiGatewayCacheTokens(parsed.usage);
    if (cache.creation > 0 || cache.read > 0) {
      reply_.cache_creation_input_tokens = cache.creation;
      reply_.cache_read_input_tokens = cache.read;
    }
    reply_.output_tokens += sp.output_tokens;
    reply_.total_tokens = reply_.output_tokens + reply_.input_tokens;
    reply_.cost_credit += sp.cost_credit;
    if (hasUsage || sp.input_tokens > 0 || sp.output_tokens > 0 || sp.total_tokens > 0 || sp.cost_credit > 0) {
      reply_.last_usage = parsed.usage;
      reply_.last_input_tokens = sp.input_tokens;
      reply_.last_output_tokens = sp.output_tokens;
      reply_.last_total_tokens = sp.total_tokens;
      reply_.last_cost_credit = sp.cost_credit;
    }
    reply_.request_count = 0;
    for (const auto& s : reply_.http_requests) {
      if (!s.auxiliary) ++reply_.request_count;
    }

    if (!auxiliary_) {
      agentUsageLogRecord u;
      u.ts = now;
      u.conversation_id = conversationID_;
      u.turn_id = turnID_;
      u.request_id = requestID_;
      u.provider = provider_;
      u.model = model_;
      u.status = outcome;
      u.status_code = statusCode;
      u.reply_start_ms = firstByteAt_ ? millisBetween(startedAt_, *firstByteAt_) : latency;
      u.latency_ms = latency;
      u.input_tokens = sp.input_tokens;
      u.output_tokens = sp.output_tokens;
      u.cache_read_input_tokens = reply_.cache_read_input_tokens;
      u.cache_creation_input_tokens = reply_.cache_creation_input_tokens;
      u.total_tokens = sp.total_tokens != 0 ? sp.total_tokens : sp.input_tokens + sp.output_tokens;
      u.cost_credit = sp.cost_credit;
      aiGatewayAppendUsageLog(agentID_, u);

      agentCompositionRecord c = composition_;
      c.ts = now;
      c.request_id = requestID_;
      c.input_tokens = sp.input_tokens;
      c.cache_read_input_tokens = reply_.cache_read_input_tokens;
      c.hit_rate = sp.input_tokens < 1 ? 0
                                       : static_cast<double>(reply_.cache_read_input_tokens) /
                                             static_cast<double>(sp.input_tokens);
      aiGatewayAppendComposition(agentID_, c);
    }

    if (failed) {
      std::string text = aiGatewayExtractErrorText(decoded, err);
      if (reply_.answer.empty()) {
        reply_.answer = text;
        reply_.http_requests.front().answer_preview = aiGatewayPreviewText(text, 220);
      }
      current_.status = reply_.status = "failed";
    } else {
      current_.status.clear();
      reply_.status.clear();
    }
    aiGatewayStatusMap map = aiGatewayBuildStatusMap(current_, reply_);
    current_.status = reply_.status = map.Primary;
    reply_.status_map = std::move(map);

    if (!auxiliary_) {
      flushStartFilesLocked(true);
      if (auto st = aiGatewayWriteReplySnapshot(agentID_, reply_); !st) {
        logf("[ai-gateway] write reply snapshot failed for {}: {}", agentID_, st.error().message);
      }
      startSettled_.store(true, std::memory_order_release);
    } else if (auxKind_ == "title") {
      aiGatewayWriteTitleFile(agentID_, turnID_, model_, outcome, parsed.answer, now);
    }
    // The hooks and the mirror get a copy, the request body moved into its span; without them
    // none is made.
    if (!replyHooks_.empty() || mirror) {
      finalReply = reply_;
      if (!finalReply.http_requests.empty()) finalReply.http_requests.front().request_body = std::move(requestBody_);
    }

    if (!auxiliary_ && !replyHooks_.empty()) {
      auto n = static_cast<int64_t>(reply_.items.size());
      pushedItems_ = std::clamp<int64_t>(pushedItems_, 0, n);
      backstop.assign(reply_.items.begin() + pushedItems_, reply_.items.end());
      pushedItems_ = n;
    }
    statusEvent = broadcastStatusLocked();
    updated = currentUpdatedPayloadLocked();
    hooks = replyHooks_;
    replyStatus = reply_.status;
    logf("[ai-gateway] complete agent={} status={} status_code={} answer_len={} thinking_len={} tools={} reply_hooks={}",
         agentID_, replyStatus, statusCode, codePointCount(reply_.answer), codePointCount(reply_.thinking),
         reply_.tool_calls.size(), replyHooks_.size());
  }

  if (statusEvent) publish(agentID_, std::move(*statusEvent), eventContext_);
  publish(agentID_, {"current_updated", std::move(updated)}, eventContext_);
  notifyReplyFinished(agentID_, replyStatus);
  if (!backstop.empty()) {
    logf("[im] reply backstop push agent={} items={} (live flush missed)", agentID_, backstop.size());
    for (const auto& h : hooks) h->onItems(backstop);
  }
  for (const auto& h : hooks) h->finalize(finalReply);
  if (mirror) aiGatewayWriteReplyMirror(&*mirror, statusCode, headers, mirrorBody, mirrorParsed, finalReply);
}

// ---- the reader ----

namespace {
constexpr size_t kPresizeLimit = 8u << 20;
}

aiGatewayAuditReadCloser::aiGatewayAuditReadCloser(std::shared_ptr<aiGatewayAuditSession> session, int statusCode,
                                                   Headers headers, int64_t contentLength)
    : audit_(std::move(session)), statusCode_(statusCode), headers_(std::move(headers)),
      limit_(aiGatewayRecordLimit()) {
  isStream_ = containsStr(toLowerASCII(trimSpace(headers_.get("Content-Type"))), "text/event-stream");
  if (contentLength > 0 && static_cast<uint64_t>(contentLength) <= kPresizeLimit) {
    buf_.reserve(static_cast<size_t>(contentLength));
  }
  if (isStream_ && equalFoldASCII(trimSpace(headers_.get("Content-Encoding")), "gzip")) {
    if (audit_) logf("[audit] gzip SSE side-channel armed agent={}", audit_->agentID());
    gz_ = new z_stream{};
    if (inflateInit2(gz_, 15 + 16) != Z_OK) {
      logf("[audit] gzip side-channel reader init failed: {}", gz_->msg ? gz_->msg : "inflateInit2");
      gzFailed_ = true;
    }
  }
  parseLive_ = isStream_ && !gz_;
}

aiGatewayAuditReadCloser::~aiGatewayAuditReadCloser() { closeInflater(); }

void aiGatewayAuditReadCloser::closeInflater() {
  if (!gz_) return;
  if (!gzFailed_) inflateEnd(gz_);
  delete gz_;
  gz_ = nullptr;
}

void aiGatewayAuditReadCloser::inflate(std::string_view bytes) {
  if (gzFailed_) return;
  gz_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  gz_->avail_in = static_cast<uInt>(bytes.size());
  char out[32768];
  while (gz_->avail_in > 0) {
    gz_->next_out = reinterpret_cast<Bytef*>(out);
    gz_->avail_out = sizeof out;
    int rc = ::inflate(gz_, Z_NO_FLUSH);
    std::string_view piece = withinLimit(std::string_view(out, sizeof out - gz_->avail_out), inflated_);
    inflated_ += piece.size();
    ssePending_.append(piece);
    if (cut_) break;
    if (rc == Z_STREAM_END) {
      // A further gzip member may follow.
      if (gz_->avail_in == 0 || inflateReset(gz_) != Z_OK) break;
      continue;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      logf("[audit] gzip side-channel mid-stream error agent={}: {}", audit_ ? audit_->agentID() : "?",
           gz_->msg ? gz_->msg : zError(rc));
      inflateEnd(gz_);
      gzFailed_ = true;
      break;
    }
    if (rc == Z_BUF_ERROR && gz_->avail_out != 0) break;
  }
  flushSSEEvents(false);
}

std::string_view aiGatewayAuditReadCloser::withinLimit(std::string_view bytes, size_t already) {
  if (already + bytes.size() <= limit_) return bytes;
  bytes = bytes.substr(0, already < limit_ ? limit_ - already : 0);
  if (!cut_) {
    cut_ = true;
    if (audit_) audit_->markRecordCut(already + bytes.size());
  }
  return bytes;
}

void aiGatewayAuditReadCloser::feed(std::string_view bytes) {
  if (bytes.empty() || done_) return;
  if (!startMarked_) {
    startMarked_ = true;
    if (audit_) audit_->markResponseStarted();
  }
  // Past the limit nothing more is kept or followed; the agent still gets every byte.
  if (cut_) return;
  bytes = withinLimit(bytes, buf_.size());
  buf_.append(bytes);
  if (!isStream_) return;
  if (gz_) {
    inflate(bytes);
    return;
  }
  ssePending_.append(bytes);
  flushSSEEvents(false);
}

void aiGatewayAuditReadCloser::end() {
  if (done_) return;
  if (isStream_) flushSSEEvents(true);
  closeInflater();
  finish(std::nullopt);
}

void aiGatewayAuditReadCloser::close(std::optional<std::string> err) {
  if (done_) return;
  if (isStream_) flushSSEEvents(true);
  closeInflater();
  finish(err ? std::move(err) : std::optional<std::string>(std::string(kClientClosedBeforeEnd)));
}

void aiGatewayAuditReadCloser::finish(const std::optional<std::string>& err) {
  if (done_) return;
  done_ = true;
  if (audit_) {
    std::optional<aiGatewayParsedReply> parsed;
    if (parseLive_) parsed = parser_.result();
    audit_->completeFromResponse(statusCode_, headers_, buf_, err, std::move(parsed));
  }
  std::string().swap(buf_);
  std::string().swap(ssePending_);
}

void aiGatewayAuditReadCloser::flushSSEEvents(bool final) {
  size_t start = 0;
  for (;;) {
    auto nl = ssePending_.find('\n', start);
    if (nl == std::string::npos) break;
    handleSSELine(std::string_view(ssePending_).substr(start, nl - start));
    start = nl + 1;
  }
  ssePending_.erase(0, start);
  if (final && !isBlank(ssePending_)) {
    std::string rest = std::move(ssePending_);
    ssePending_.clear();
    handleSSELine(rest);
  }
  if (final) ssePending_.clear();
}

void aiGatewayAuditReadCloser::handleSSELine(std::string_view line) {
  if (!audit_) return;
  // Most lines are one text delta: read without a JSON tree.
  if (auto delta = aiGatewayPlainStreamDelta(line)) {
    if (parseLive_) parser_.addDelta(*delta);
    audit_->emitReplyStreamDelta("content_block_delta", *delta);
    return;
  }
  aiGatewaySSELine parsed = aiGatewayParseSSELine(line);
  if (parsed.kind != "data" || !parsed.payload || !parsed.payload->is_object()) return;
  Json& payload = *parsed.payload;
  std::vector<aiGatewayStreamDelta> deltas = aiGatewayExtractStreamDeltas(payload);
  if (parseLive_) parser_.add(payload, deltas);
  audit_->emitReplyStreamPayload(payload, deltas);
}

}  // namespace zanu
