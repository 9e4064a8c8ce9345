// The live side of the turn recorder: each stream payload becomes reply events, is applied to
// the reply (text, tool calls, usage, the item being accumulated), keeps reply.json current
// and yields the browser events of the payload.
#include <atomic>

#include "base/log.h"
#include "base/strings.h"
#include "gateway/history_files.h"
#include "gateway/reply_items.h"
#include "gateway/request_ids.h"
#include "gateway/status_map.h"
#include "gateway/value_helpers.h"
#include "history/inspector_current.h"
#include "hub/chat_hub.h"
#include "relay/turn_recorder.h"

namespace zanu {

namespace {

std::atomic<int64_t> liveWriteIntervalMs{kLiveReplyWriteInterval.count()};

// A pending text up to this long is copied into an item for a live write, so that the live
// store holds it with the reply; a longer one is written from the reply's text in place.
constexpr size_t kPendingCopyBytes = 64u << 10;

// The reply text up to which the stream's own rewrites of reply.json go on (status changes,
// flushed items and the completion always write).
constexpr size_t kLiveRewriteTextLimit = 16u << 20;

// The string under key, or empty; a view into obj.
std::string_view stringView(const Json& obj, std::string_view key) {
  const Json& v = jsonMember(obj, key);
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

struct TextDelta {
  std::string_view kind;  // trimmed stream kind
  std::string_view content;
};

// A text delta event's stream kind and content (views into the event); none for other events
// and empty deltas.
std::optional<TextDelta> textDelta(const aiGatewayReplyEvent& e) {
  if (e.Kind != "sse") return std::nullopt;
  std::string_view content = stringView(e.Payload, "content");
  if (content.empty()) return std::nullopt;
  std::string_view kind = stringView(e.Payload, "stream_kind");
  if (kind != "answer" && kind != "thinking") {
    std::string trimmed = trimSpace(kind);
    kind = trimmed == "answer" ? "answer" : trimmed == "thinking" ? "thinking" : "";
  }
  return TextDelta{kind, content};
}

}  // namespace

void setLiveReplyWriteInterval(std::chrono::milliseconds interval) { liveWriteIntervalMs = interval.count(); }

const std::string& aiGatewayAuditSession::nowStampLocked() { return stamp_.of(nowTime()); }

void aiGatewayAuditSession::emitReplyStreamPayload(Json payload) {
  if (!payload.is_object() || payload.empty()) return;
  std::vector<aiGatewayReplyEvent> events = aiGatewayReplyEventsFromStreamPayload(payload);
  applyStreamPayload(&payload, std::move(events));
}

void aiGatewayAuditSession::emitReplyStreamPayload(const Json& payload,
                                                   const std::vector<aiGatewayStreamDelta>& deltas) {
  if (!payload.is_object() || payload.empty()) return;
  applyStreamPayload(&payload, aiGatewayReplyEventsFromStreamPayload(payload, deltas));
}

void aiGatewayAuditSession::emitReplyStreamDelta(std::string_view type, const aiGatewayStreamDelta& delta) {
  std::vector<aiGatewayReplyEvent> events;
  if (auto e = aiGatewayReplyEventOfDelta(type, delta)) events.push_back(std::move(*e));
  applyStreamPayload(nullptr, std::move(events));
}

void aiGatewayAuditSession::applyStreamPayload(const Json* payload, std::vector<aiGatewayReplyEvent> events) {
  std::vector<aiGatewayChatEvent> chat;
  std::optional<aiGatewayChatEvent> statusEvent;
  aiGatewayReplyHooks hooks;
  {
    std::lock_guard lock(mu_);
    if (finalized_) return;
    bool usageChanged = payload && applyStreamUsageLocked(*payload);
    statusEvent = applyStreamEventsLocked(events);
    if (usageChanged) writeLiveReplySnapshotLocked(true);
    chat = streamChatEvents(events);
    hooks = replyHooks_;
  }
  auto& hub = theChatHub();
  for (auto& e : chat) hub.publishAgent(agentID_, e.first, std::move(e.second), eventContext_);
  if (statusEvent) hub.publishAgent(agentID_, statusEvent->first, std::move(statusEvent->second), eventContext_);
  for (const auto& h : hooks) h->handleEvents(events);
}

bool aiGatewayAuditSession::applyStreamUsageLocked(const Json& payload) {
  const Json* usage = nullptr;
  if (const Json& msg = jsonMember(payload, "message"); msg.is_object() && jsonMember(msg, "usage").is_object()) {
    usage = &jsonMember(msg, "usage");
  } else if (const Json& u = jsonMember(payload, "usage"); u.is_object()) {
    usage = &u;
  }
  if (!usage) return false;
  bool changed = false;
  int64_t input = aiGatewayUsageTotals(*usage).input;
  if (input > 0 && input != reply_.input_tokens) {
    reply_.input_tokens = input;
    changed = true;
  }
  auto cache = aiGatewayCacheTokens(*usage);
  if ((cache.creation > 0 || cache.read > 0) &&
      (cache.creation != reply_.cache_creation_input_tokens || cache.read != reply_.cache_read_input_tokens)) {
    reply_.cache_creation_input_tokens = cache.creation;
    reply_.cache_read_input_tokens = cache.read;
    changed = true;
  }
  if (changed) {
    reply_.total_tokens = reply_.input_tokens + reply_.output_tokens;
    reply_.usage = *usage;
    reply_.last_usage = *usage;
  }
  return changed;
}

std::optional<aiGatewayChatEvent> aiGatewayAuditSession::applyStreamEventsLocked(
    const std::vector<aiGatewayReplyEvent>& events) {
  if (events.empty()) return std::nullopt;
  bool changed = false, flushed = false, thinkingGrew = false, answerGrew = false, onlyText = true;
  for (const auto& e : events) {
    if (auto delta = textDelta(e)) {
      const auto [kind, content] = *delta;
      // The pending item's text is the tail of the answer (or thinking) from where the item
      // began: it is not kept a second time.
      if (kind == "answer") {
        answerGrew |= answerPreview_.add(content);
        reply_.answer += content;
        flushed |= switchPendingItemLocked("text", "", "");
        if (pendingTextFrom_ == std::string::npos) pendingTextFrom_ = reply_.answer.size() - content.size();
        changed = true;
      } else if (kind == "thinking") {
        thinkingGrew |= thinkingPreview_.add(content);
        reply_.thinking += content;
        flushed |= switchPendingItemLocked("thinking", "", "");
        if (pendingTextFrom_ == std::string::npos) pendingTextFrom_ = reply_.thinking.size() - content.size();
        changed = true;
      }
    } else if (e.Kind == "tool_call" || e.Kind == "web_search") {
      onlyText = false;
      std::string id = trimSpace(stringView(e.Payload, "tool_id"));
      std::string name = trimSpace(stringView(e.Payload, "tool_name"));
      if (name.empty() && e.Kind == "web_search") name = "web_search_call";
      std::string args(stringView(e.Payload, "arguments"));
      bool upserted = aiGatewayUpsertStreamToolCall(reply_.tool_calls, id, name, args);
      flushed |= switchPendingItemLocked("tool_use", id, name);
      auto& p = *pendingItem_;
      if (!name.empty()) p.ToolName = name;
      if (!id.empty() && p.ToolID.empty()) p.ToolID = id;
      if (std::string out = trimSpace(stringView(e.Payload, "output_tool_id")); !out.empty() && p.OutputToolID.empty()) {
        p.OutputToolID = out;
      }
      if (trimSpace(stringView(e.Payload, "type")).ends_with(".done")) {
        if (!args.empty()) p.Arguments = args;
      } else {
        p.Arguments += args;
      }
      changed |= upserted;
    }
  }
  if (!changed) {
    // A flushed item is on disk already; the item now pending is shown with it.
    if (flushed) writeLiveReplySnapshotLocked(true);
    return std::nullopt;
  }
  const std::string& now = nowStampLocked();
  auto& span = reply_.http_requests.front();
  span.updated_at = now;
  // Previews are folded from the new text only, and only until they are full.
  if (thinkingGrew) span.thinking_preview = thinkingPreview_.preview();
  if (answerGrew) span.answer_preview = answerPreview_.preview();
  span.tool_call_count = static_cast<int64_t>(reply_.tool_calls.size());
  current_.updated_at = now;
  reply_.updated_at = now;
  // The map follows the tool calls, whether answer and thinking hold text, and the request
  // statuses; during the stream only the events change them. A payload that added text to
  // an answer and a thinking that stayed as blank or not blank as they were leaves the map
  // built for an earlier payload as it is.
  const bool answerWas = answerHasText_, thinkingWas = thinkingHasText_;
  if (!answerHasText_) answerHasText_ = !isBlank(reply_.answer);
  if (!thinkingHasText_) thinkingHasText_ = !isBlank(reply_.thinking);
  if (!liveMapBuilt_ || !onlyText || answerWas != answerHasText_ || thinkingWas != thinkingHasText_) {
    aiGatewayStatusMap map = aiGatewayBuildStatusMap(current_, reply_);
    current_.status = reply_.status = map.Primary;
    reply_.status_map = std::move(map);
    liveMapBuilt_ = true;
  }
  auto statusEvent = broadcastStatusLocked();
  writeLiveReplySnapshotLocked(flushed || statusEvent.has_value());
  return statusEvent;
}

bool aiGatewayAuditSession::switchPendingItemLocked(std::string_view kind, std::string_view toolID,
                                                    std::string_view toolName) {
  if (pendingItem_ && pendingItem_->Kind == kind) {
    if (kind == "text" || kind == "thinking") return false;
    if (kind == "tool_use" && (toolID.empty() || toolID == pendingItem_->ToolID)) return false;
  }
  bool flushed = flushPendingItemLocked();
  aiGatewayPendingItem next;
  next.Kind = std::string(kind);
  next.ToolID = std::string(toolID);
  next.ToolName = std::string(toolName);
  pendingItem_ = std::move(next);
  pendingTextFrom_ = std::string::npos;  // set by the caller with the item's first text
  return flushed;
}

std::string_view aiGatewayAuditSession::pendingTextLocked() const {
  if (!pendingItem_ || pendingTextFrom_ == std::string::npos) return {};
  const std::string& whole = pendingItem_->Kind == "thinking" ? reply_.thinking : reply_.answer;
  return pendingTextFrom_ <= whole.size() ? std::string_view(whole).substr(pendingTextFrom_) : std::string_view();
}

bool aiGatewayAuditSession::flushPendingItemLocked(bool write, std::optional<int64_t> id) {
  if (!pendingItem_) return false;
  auto item = pendingItemAsMapLocked(id.value_or(static_cast<int64_t>(reply_.items.size()) + 1));
  pendingItem_.reset();
  pendingTextFrom_ = std::string::npos;
  if (!item) return false;
  reply_.items.push_back(std::move(*item));
  if (auxiliary_) return true;
  // Without write the completion writes reply.json (and the store) right after, once.
  if (write) {
    flushStartFilesLocked(true);
    if (auto st = writeReplyFileLocked(reply_); !st) {
      logf("[ai-gateway] flush reply item write failed for {}: {}", agentID_, st.error().message);
    }
  }
  if (!replyHooks_.empty()) {
    for (const auto& h : replyHooks_) h->onItems({reply_.items.back()});
    pushedItems_ = static_cast<int64_t>(reply_.items.size());
  }
  return true;
}

std::optional<Json> aiGatewayAuditSession::pendingItemAsMapLocked(int64_t id) const {
  if (!pendingItem_) return std::nullopt;
  if (pendingItem_->Kind == "text" || pendingItem_->Kind == "thinking") {
    std::string_view text = pendingTextLocked();
    if (isBlank(text)) return std::nullopt;
    return aiGatewayTextItem(id, pendingItem_->Kind, text);
  }
  return aiGatewayPendingItemObject(*pendingItem_, id);
}

size_t aiGatewayAuditSession::finalWritesReserveLocked() const {
  // The completion writes current.json once more, then the lines and logs.
  return kLiveReplyWriteReserve + lastCurrentFileBytes_;
}

size_t aiGatewayAuditSession::liveReplySizeLocked() const {
  size_t n = reply_.answer.size() + reply_.thinking.size();
  for (const auto& c : reply_.tool_calls) n += c.arguments.size();
  if (pendingItem_) n += pendingItem_->Arguments.size();
  return n;
}

Status aiGatewayAuditSession::writeReplyFileLocked(const aiGatewayReplySnapshot& reply, std::string data) {
  turnFileBytes_ += data.size();
  lastReplyFileBytes_ = data.size();
  Status st = aiGatewayWriteReplySnapshotBytes(agentID_, reply, std::move(data), order_);
  // The start, if it went out, went first: it is on disk now with a reply.json after it.
  if (!pendingStartCurrent_) startSettled_.store(true, std::memory_order_release);
  return st;
}

Status aiGatewayAuditSession::writeReplyFileLocked(const aiGatewayReplySnapshot& reply) {
  return writeReplyFileLocked(reply, aiGatewayReplyFileBytes(reply));
}

void aiGatewayAuditSession::writeLiveReplySnapshotLocked(bool force) {
  if (auxiliary_) return;
  const auto now = std::chrono::steady_clock::now();
  const size_t size = liveReplySizeLocked();
  if (!force) {
    // Rewriting the whole reply at every payload costs the square of the answer's length.
    // A rewrite is allowed only while all the turn wrote so far, with room for its last
    // lines, stays within the file it would write: the live writes so stay within twice the
    // final reply.json and, with the final write, the turn within three times, whatever the
    // answer's length. A start still waiting goes out with a forced write or on its own.
    if (pendingStartCurrent_) return;
    // Past this much text the file is left for the completion's write: a rewrite would hold
    // the reply twice (its text and the file's bytes) for a view nobody reads that fast.
    if (size > kLiveRewriteTextLimit) return;
    if (now - lastLiveWriteAt_ < std::chrono::milliseconds(liveWriteIntervalMs.load())) return;
    if (size == lastLiveWriteSize_) return;
    // The file grows at least by the new text: a bound checked before anything is built.
    const size_t atLeast = lastReplyFileBytes_ + (size > lastLiveWriteSize_ ? size - lastLiveWriteSize_ : 0);
    if (turnFileBytes_ + finalWritesReserveLocked() > atLeast) return;
  }
  flushStartFilesLocked(true);
  // A long pending text is written from where it stands, not copied into an item first.
  std::optional<Json> pending;
  std::string data;
  const std::string_view text = pendingTextLocked();
  if (text.size() > kPendingCopyBytes && !isBlank(text)) {
    aiGatewayTrailingItem trailing{static_cast<int64_t>(reply_.items.size()) + 1, pendingItem_->Kind, text};
    data = aiGatewayReplyFileBytes(reply_, &trailing);
  } else {
    pending = pendingItemAsMapLocked(static_cast<int64_t>(reply_.items.size()) + 1);
    if (pending) reply_.items.push_back(std::move(*pending));
    data = aiGatewayReplyFileBytes(reply_);
  }
  Status st;
  const bool within = force || turnFileBytes_ + finalWritesReserveLocked() <= data.size();
  if (within) st = writeReplyFileLocked(reply_, std::move(data));
  if (pending) reply_.items.pop_back();
  if (!within) return;
  if (!st) logf("[ai-gateway] live reply snapshot (pending) failed for {}: {}", agentID_, st.error().message);
  lastLiveWriteAt_ = now;
  lastLiveWriteSize_ = size;
}

std::optional<aiGatewayChatEvent> aiGatewayAuditSession::broadcastStatusLocked() {
  std::string status =
      aiGatewayFirstNonEmpty({reply_.status_map.Primary, reply_.status, current_.status});
  if (status.empty()) status = "thinking";
  if (status == lastStatusPush_) return std::nullopt;
  lastStatusPush_ = status;
  Json data = Json::object();
  data["agent_id"] = agentID_;
  data["status"] = status;
  data["status_label"] = agentInspectorStatusLabel(status);
  data["status_map"] = reply_.status_map.toJson();
  data["updated_at"] =
      aiGatewayFirstNonEmpty({reply_.updated_at, current_.updated_at, formatRFC3339(nowTime())});
  return aiGatewayChatEvent{"status_change", std::move(data)};
}

const aiGatewayAuditSession::StreamEventShapes& aiGatewayAuditSession::streamEventShapesLocked() {
  // The ids and the history id are fixed once the turn started: each event is a copy of its
  // shape with the changing value set.
  if (!streamEventShapes_) {
    auto shape = [&](Json head) {
      head["agent_id"] = agentID_;
      head["conversation_id"] = current_.conversation_id;
      head["turn_id"] = current_.turn_id;
      head["history_id"] = current_.max_history_id;
      return head;
    };
    StreamEventShapes s;
    s.delta = shape(Json{{"delta", ""}});
    s.thinking = shape(Json{{"status", "thinking"}});
    Json tool = Json::object();
    tool["status"] = "tool_use";
    tool["tool_name"] = "";
    s.tool = shape(std::move(tool));
    streamEventShapes_ = std::move(s);
  }
  return *streamEventShapes_;
}

std::vector<aiGatewayChatEvent> aiGatewayAuditSession::streamChatEvents(
    const std::vector<aiGatewayReplyEvent>& events) {
  std::vector<aiGatewayChatEvent> out;
  const StreamEventShapes& shapes = streamEventShapesLocked();
  // The shape with the value of its member at position i replaced.
  auto with = [](const Json& shape, size_t i, std::string_view value) {
    Json e = shape;
    auto& members = e.get_ref<Json::object_t&>();  // the members in order
    (members.begin() + static_cast<std::ptrdiff_t>(i))->second = std::string(value);
    return e;
  };
  for (const auto& e : events) {
    if (auto delta = textDelta(e)) {
      if (delta->kind == "answer") {
        out.emplace_back("ai_chunk", with(shapes.delta, 0, delta->content));
      } else if (delta->kind == "thinking") {
        out.emplace_back("status_change", shapes.thinking);
        out.emplace_back("thinking_chunk", with(shapes.delta, 0, delta->content));
      }
    } else if (e.Kind == "tool_call" || e.Kind == "web_search") {
      std::string name = trimSpace(stringView(e.Payload, "tool_name"));
      if (name.empty()) name = e.Kind;
      out.emplace_back("status_change", with(shapes.tool, 1, name));
    }
  }
  return out;
}

}  // namespace zanu
