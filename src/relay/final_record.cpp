// The final record of a turn: the completion parses the reply, accounts its usage, writes the
// usage lines and the final current.json and reply.json, and tells the browser, the pane
// subsystem and the reply hooks.
#include <algorithm>
#include <semaphore>

#include "base/log.h"
#include "base/strings.h"
#include "gateway/history_files.h"
#include "gateway/reply_items.h"
#include "gateway/request_ids.h"
#include "gateway/response_parsing.h"
#include "gateway/status_map.h"
#include "gateway/tool_activity.h"
#include "gateway/value_helpers.h"
#include "history/model_prices.h"
#include "relay/decompress.h"
#include "relay/recorder_common.h"
#include "relay/reply_mirror.h"
#include "relay/retry_transport.h"
#include "relay/turn_recorder.h"
#include "relay/usage_lines.h"

namespace zanu {

using recorder::millisBetween;
using recorder::publish;
using recorder::stamp;

namespace {

// A last text item longer than this is written to reply.json from the reply's text in place.
// Above the live store's whole-reply size, so the store (which then keeps the reply's head
// only) never misses the item.
constexpr size_t kTrailingItemBytes = 256u << 10;

// Two at a time: a counting lock for std::lock_guard.
class LongWriteTurns {
 public:
  void lock() { slots_.acquire(); }
  void unlock() { slots_.release(); }

 private:
  std::counting_semaphore<2> slots_{2};
};

LongWriteTurns& longWriteTurns() {
  static auto* t = new LongWriteTurns;
  return *t;
}

// Whether the decompressor could change the body (its encoding header or magic bytes).
bool mayBeCompressed(const Headers& headers, std::string_view body) {
  if (body.size() <= 3) return false;
  std::string enc = toLowerASCII(headers.get("Content-Encoding"));
  if (containsStr(enc, "gzip") || containsStr(enc, "zstd")) return true;
  auto b = [&](size_t i) { return static_cast<unsigned char>(body[i]); };
  return (b(0) == 0x1F && b(1) == 0x8B) || (b(0) == 0x28 && b(1) == 0xB5 && b(2) == 0x2F && b(3) == 0xFD);
}

}  // namespace

bool aiGatewayClosedByAgent(const std::optional<std::string>& err) {
  return err && (*err == kAIGatewayClientClosed || *err == kClientClosedBeforeEnd);
}

void aiGatewayAuditSession::completeFromResponse(int statusCode, const Headers& headers, std::string_view body,
                                                 const std::optional<std::string>& err,
                                                 std::optional<aiGatewayParsedReply> streamParsed) {
  complete(statusCode, headers, body, nullptr, err, std::move(streamParsed));
}

void aiGatewayAuditSession::completeTakingBody(int statusCode, const Headers& headers, std::string&& body,
                                               const std::optional<std::string>& err,
                                               std::optional<aiGatewayParsedReply> streamParsed) {
  complete(statusCode, headers, body, &body, err, std::move(streamParsed));
}

void aiGatewayAuditSession::complete(int statusCode, const Headers& headers, std::string_view body,
                                     std::string* ownedBody, const std::optional<std::string>& err,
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
    const bool failed = err.has_value() || statusCode >= 400;
    // The agent closed its call (a cancel): recorded as such, with the reason as its text.
    const bool cancelled = aiGatewayClosedByAgent(err);
    const bool mirrorOn = aiGatewayReplyMirrorEnabled();

    // The body is decoded only for what reads it: the parse (a stream parsed as it passed is
    // not parsed again), the mirror, or the error text of a failed reply. Decoding stops at
    // the record limit too; a body that is not compressed is not copied.
    std::string decodedText;
    std::string_view decoded = body;
    if ((!streamParsed || mirrorOn || (failed && !err)) && mayBeCompressed(headers, body)) {
      bool cut = false;
      decodedText = aiGatewayMaybeGunzipCapped(headers, body, aiGatewayRecordLimit(), &cut);
      decoded = decodedText;
      if (cut && !recordCutAt_) {
        recordCutAt_ = decodedText.size();
        logf("[ai-gateway] reply over the record limit, recording cut at {} bytes", decodedText.size());
      }
    }
    aiGatewayParsedReply parsed = streamParsed ? std::move(*streamParsed) : aiGatewayParseResponse(headers, decoded);
    if (mirrorOn) {
      mirror = aiGatewayMirrorRequest{agentID_, turnID_, requestID_, conversationID_, provider_, model_, question_,
                                      startedAt_, current_.method, current_.url, current_.headers,
                                      aiGatewayCloneJSONValue(current_.body)};
      mirrorBody = decoded;
      mirrorParsed = parsed;
    }
    // The body is read for the last time here: a failed reply's error text. Then it goes, so a
    // reply of megabytes is not held beside the record made of it.
    std::string errorText = failed ? aiGatewayExtractErrorText(decoded, err) : std::string();
    decoded = {};
    std::string().swap(decodedText);
    if (ownedBody) std::string().swap(*ownedBody);

    if (reply_.http_requests.empty()) {
      aiGatewayRequestSpan span;
      span.turn_id = turnID_;
      span.conversation_id = conversationID_;
      span.request_id = requestID_;
      span.provider = provider_;
      span.model = model_;
      reply_.http_requests.push_back(std::move(span));
    }
    const std::string outcome = cancelled ? "cancelled" : failed ? "failed" : recordCutAt_ ? "cut" : "completed";

    auto& span = reply_.http_requests.front();
    span.status = outcome;
    span.updated_at = now;
    span.status_code = statusCode;
    const int64_t latency = millisBetween(startedAt_, nowT);
    span.latency_ms = latency;
    // A text the stream's parse left to the session is the session's streamed text.
    const std::string_view parsedThinking = parsed.thinkingFromStream ? std::string_view(reply_.thinking)
                                                                      : std::string_view(parsed.thinking);
    const std::string_view parsedAnswer =
        parsed.answerFromStream ? std::string_view(reply_.answer) : std::string_view(parsed.answer);
    span.thinking_preview = aiGatewayPreviewText(parsedThinking, 180);
    span.answer_preview = aiGatewayPreviewText(parsedAnswer, 220);
    span.tool_call_count = static_cast<int64_t>(parsed.toolCalls.size());
    span.usage = parsed.usage;
    auto totals = aiGatewayUsageTotals(parsed.usage);
    span.input_tokens = totals.input;
    span.output_tokens = totals.output;
    span.total_tokens = totals.total;
    span.cost_credit = aiGatewayEstimateCostCredit(model_, parsed.usage);

    // The items: the pending one (its text is the tail of the streamed answer, so it goes
    // before the parsed texts replace the streamed ones), or when the stream left none, the
    // parsed reply's. A long last text item is written to reply.json from the reply's text in
    // place and becomes an item only once the file is written: the text is not held three
    // times (reply, item, file) at once.
    size_t before = reply_.items.size();
    std::optional<aiGatewayTrailingItem> trailing;
    bool trailingPending = false;
    if (const std::string_view pendingText = pendingTextLocked();
        pendingText.size() > kTrailingItemBytes && !isBlank(pendingText) &&
        (pendingItem_->Kind == "thinking" ? parsed.thinkingFromStream : parsed.answerFromStream)) {
      trailing = aiGatewayTrailingItem{static_cast<int64_t>(before) + 1, pendingItem_->Kind, pendingText};
      trailingPending = true;
    } else {
      // reply.json is written once below with everything: the flush does not write it first.
      flushPendingItemLocked(false);
    }

    current_.updated_at = now;
    current_.active_request_ids.clear();
    reply_.updated_at = now;
    // Moved, not copied: a reply of megabytes is held once.
    std::string titleAnswer = auxKind_ == "title" ? std::string(parsedAnswer) : std::string();
    if (!parsed.thinkingFromStream) reply_.thinking = std::move(parsed.thinking);
    if (!parsed.answerFromStream) reply_.answer = std::move(parsed.answer);
    reply_.tool_calls = std::move(parsed.toolCalls);
    reply_.last_stop_reason = parsed.stopReason;

    if (reply_.items.size() == before && !trailingPending) {
      auto nextID = [&] { return static_cast<int64_t>(reply_.items.size()) + 1; };
      if (!reply_.thinking.empty()) reply_.items.push_back(aiGatewayTextItem(nextID(), "thinking", reply_.thinking));
      if (reply_.tool_calls.empty() && reply_.answer.size() > kTrailingItemBytes) {
        trailing = aiGatewayTrailingItem{nextID(), "text", reply_.answer};  // the last item, written in place
      } else if (!reply_.answer.empty()) {
        reply_.items.push_back(aiGatewayTextItem(nextID(), "text", reply_.answer));
      }
      for (const auto& call : reply_.tool_calls) {
        if (call.tool_id.empty() && call.tool_name.empty()) continue;
        reply_.items.push_back(aiGatewayToolUseItem(nextID(), call.tool_id, call.tool_name, call.arguments));
      }
    }
    aiGatewayDedupShadowToolCallItemsInPlace(reply_.items);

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
      aiGatewayResponseUsage response;
      response.ts = now;
      response.conversationID = conversationID_;
      response.turnID = turnID_;
      response.requestID = requestID_;
      response.provider = provider_;
      response.model = model_;
      response.status = outcome;
      response.statusCode = statusCode;
      response.replyStartMs = firstByteAt_ ? millisBetween(startedAt_, *firstByteAt_) : latency;
      response.latencyMs = latency;
      aiGatewayAppendResponseUsage(agentID_, response, sp, parsed.usage, composition_);
    }

    if (failed) {
      if (reply_.answer.empty()) {
        reply_.answer = std::move(errorText);
        reply_.http_requests.front().answer_preview = aiGatewayPreviewText(reply_.answer, 220);
      }
      current_.status = reply_.status = cancelled ? "cancelled" : "failed";
    } else {
      current_.status.clear();
      reply_.status.clear();
    }
    aiGatewayStatusMap map = aiGatewayBuildStatusMap(current_, reply_);
    current_.status = reply_.status = map.Primary;
    reply_.status_map = std::move(map);

    if (!auxiliary_) {
      // current.json takes the final status too: a start still waiting is replaced by it (its
      // bytes serve the write).
      if (auto st = writeFinalCurrentFileLocked(); !st) {
        logf("[ai-gateway] write current snapshot failed for {}: {}", agentID_, st.error().message);
      }
      Status st;
      if (trailing) {
        // The file's bytes are as long as the reply: long replies finishing together take
        // turns at them, two at a time, so their copies do not pile up.
        std::lock_guard turn(longWriteTurns());
        st = writeReplyFileLocked(reply_, aiGatewayReplyFileBytes(reply_, &*trailing));
      } else {
        st = writeReplyFileLocked(reply_);
      }
      if (!st) logf("[ai-gateway] write reply snapshot failed for {}: {}", agentID_, st.error().message);
      startSettled_.store(true, std::memory_order_release);
    } else if (auxKind_ == "title") {
      aiGatewayWriteTitleFile(agentID_, turnID_, model_, outcome, titleAnswer, now);
    }
    // The long last item, now that the file holds it, for those that read the record after
    // the file: the hooks and the mirror. Without them a long reply's text is done with once
    // it is on disk (the live store keeps a long reply's head only).
    const bool recordRead = !replyHooks_.empty() || mirror.has_value();
    const bool dropTexts = trailing && !recordRead;
    if (trailingPending) {
      if (recordRead) {
        flushPendingItemLocked(false, trailing->id);
      } else {
        pendingItem_.reset();
        pendingTextFrom_ = std::string::npos;
      }
    } else if (trailing && recordRead) {
      reply_.items.push_back(aiGatewayTextItem(trailing->id, "text", reply_.answer));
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
    if (dropTexts) {
      std::string().swap(reply_.answer);
      std::string().swap(reply_.thinking);
    }
  }

  if (statusEvent) publish(agentID_, std::move(*statusEvent), eventContext_);
  publish(agentID_, {"current_updated", std::move(updated)}, eventContext_);
  recorder::notifyReplyFinished(agentID_, replyStatus);
  if (!backstop.empty()) {
    logf("[im] reply backstop push agent={} items={} (live flush missed)", agentID_, backstop.size());
    for (const auto& h : hooks) h->onItems(backstop);
  }
  for (const auto& h : hooks) h->finalize(finalReply);
  if (mirror) aiGatewayWriteReplyMirror(&*mirror, statusCode, headers, mirrorBody, mirrorParsed, finalReply);
}

}  // namespace zanu
