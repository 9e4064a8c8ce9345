#include "relay/turn_recorder.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>

#include "base/log.h"
#include "base/outside_addresses.h"
#include "base/strings.h"
#include "gateway/history_files.h"
#include "gateway/recorded_headers.h"
#include "gateway/reply_loader.h"
#include "gateway/reply_items.h"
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
#include "relay/recorder_common.h"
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

}  // namespace

namespace recorder {

void notifyReplyFinished(std::string_view agent, std::string_view status) {
  std::function<void(std::string_view, std::string_view)> fn;
  {
    auto& s = notifier();
    std::lock_guard lock(s.mu);
    fn = s.fn;
  }
  if (fn) fn(agent, status);
}

void publish(const std::string& agent, aiGatewayChatEvent&& e, const RuntimeEventContext& ctx) {
  theChatHub().publishAgent(agent, e.first, std::move(e.second), ctx);
}

std::string eventText(std::string_view text) {
  if (text.size() <= kEventTextLimit) return std::string(text);
  size_t end = kEventTextLimit;
  // Back to the start of a code point: continuation bytes are 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace recorder

using recorder::publish;
using recorder::stamp;

namespace {

// Each agent's last "system" and "tools" with their figures: the same every turn, mostly.
agentCompositionMemo& compositionMemo(const std::string& agent) {
  static auto* mu = new std::mutex;
  static auto* memos = new std::map<std::string, std::unique_ptr<agentCompositionMemo>, std::less<>>;
  std::lock_guard lock(*mu);
  auto& slot = (*memos)[agent];
  if (!slot) slot = std::make_unique<agentCompositionMemo>();
  return *slot;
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
  bool tookDecoded = false;
  if (decodedBody && decodedBody->is_object() && !trimmedBody.empty()) {
    bodyValue = std::move(*decodedBody);
    tookDecoded = true;
  } else if (!trimmedBody.empty()) {
    auto parsed = parseJSON(trimmedBody);
    bodyValue = parsed ? std::move(*parsed) : Json(std::string(trimmedBody));
  }
  const bool hasObject = bodyValue.is_object() && !trimmedBody.empty();
  static const Json kNoObject = Json::object();
  const Json& bodyObject = hasObject ? bodyValue : kNoObject;

  // The previous reply's figures; its items only when this request carries tool results back
  // (a tool round continues its turn). The store's copy serves while reply.json is as this
  // process last wrote it: a new turn does not read a reply of megabytes to start.
  const bool toolResults = hasObject && aiGatewayIsToolContinuation(bodyObject);
  aiGatewayReplySnapshot prev = aiGatewayLoadPreviousReply(agent, toolResults);
  aiGatewayUsageTotalsResult prevTotals = aiGatewayReplyTotals(prev);
  double prevCost = prev.cost_credit;
  if (prevCost <= 0) {
    prevCost = 0;
    for (const auto& span : prev.http_requests) {
      if (!span.auxiliary) prevCost += span.cost_credit;
    }
  }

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
    // The agent's edits of the file from now on are kept by this turn's writes.
    aiGatewayCurrentEdits& edits = aiGatewayCurrentEditsOf(agent);
    std::lock_guard editing(edits.mu);
    s->currentEdits_ = &edits;
    s->currentEditsSeen_ = edits.count;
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
  bool continuation = toolResults && !isBlank(prev.turn_id);
  std::vector<Json> items;
  std::string turnID = ids.turnID;
  if (continuation) {
    items = std::move(prev.items);  // a copy of its own: the stored reply is never changed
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
  r.last_usage = std::move(prev.last_usage);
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
  s->question_ = std::move(question);  // a question can be the whole prompt: held once
  s->startedAt_ = now;
  s->order_ = aiGatewayNextWriteOrder();
  s->auxKind_ = aux;
  s->auxiliary_ = !aux.empty();
  // Title, suggestion and probe requests are no turn of the agent: nobody is told they ended
  // (a reply callback would be used up, and "work done" typed, while the agent still works).
  if (!s->auxiliary_) s->replyHooks_ = newReplyHooksForPane(agent, continuation);
  s->composition_ = agentCompositionFromBody(bodyObject, compositionMemo(agent));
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
  // A body the caller decoded is one it found to write as it decodes (aiGatewayWritesAsDecoded)
  // and is numbered just above: nothing is left for the writes to check.
  s->currentNumbered_ = tookDecoded && !ownedBody && aiGatewayBodyAlreadyNumbered(cur.body);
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
  p["answer"] = recorder::eventText(reply_.answer);
  p["thinking"] = recorder::eventText(reply_.thinking);
  p["question"] = eventQuestionLocked();
  return p;
}

const std::string& aiGatewayAuditSession::eventQuestionLocked() const {
  // The same at the start and at the end of the turn: cleaned once, in one pass, however long.
  if (!eventQuestion_) {
    // The body's question is looked for only when the session has none. The session's own is
    // sanitized already and most often stays as it is: then only the event's part is copied.
    std::string fromBody;
    const bool own = !isBlank(question_);
    if (!own) fromBody = aiGatewayCurrentQuestion(current_);
    const std::string& question = own ? question_ : fromBody;
    if (aiGatewaySanitizeKeepsQuestion(question)) {
      eventQuestion_ = recorder::eventText(question);
    } else {
      std::string cleaned = question;
      aiGatewaySanitizeUserQuestionInPlace(cleaned);
      eventQuestion_ = recorder::eventText(cleaned);
    }
  }
  return *eventQuestion_;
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

}  // namespace zanu
