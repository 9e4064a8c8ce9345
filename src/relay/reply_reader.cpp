// The reader of a recorded reply: each chunk the agent got is fed here; event streams are
// split into lines (a gzip one inflated on the way) and parsed as they pass, and the end or
// an early close completes the turn.
#include <zlib.h>

#include "base/log.h"
#include "base/strings.h"
#include "gateway/response_parsing.h"
#include "relay/reply_mirror.h"
#include "relay/turn_recorder.h"

namespace zanu {

namespace {
constexpr size_t kPresizeLimit = 8u << 20;
}

aiGatewayAuditReadCloser::aiGatewayAuditReadCloser(std::shared_ptr<aiGatewayAuditSession> session, int statusCode,
                                                   Headers headers, int64_t contentLength)
    : audit_(std::move(session)), statusCode_(statusCode), headers_(std::move(headers)),
      limit_(aiGatewayRecordLimit()) {
  isStream_ = containsStr(toLowerASCII(trimSpace(headers_.get("Content-Type"))), "text/event-stream");
  const bool gzip = isStream_ && equalFoldASCII(trimSpace(headers_.get("Content-Encoding")), "gzip");
  // A plain event stream is parsed as it passes and needs no copy of its bytes, unless a
  // failed status's error text or the mirror reads them. A gzip one keeps its (compressed)
  // bytes: the completion parses them should inflating fail on the way.
  keepBody_ = !isStream_ || gzip || statusCode >= 400 || aiGatewayReplyMirrorEnabled();
  if (keepBody_ && contentLength > 0 && static_cast<uint64_t>(contentLength) <= kPresizeLimit) {
    buf_.reserve(static_cast<size_t>(contentLength));
  }
  if (gzip) {
    if (audit_) logf("[audit] gzip SSE side-channel armed agent={}", audit_->agentID());
    gz_ = new z_stream{};
    if (inflateInit2(gz_, 15 + 16) != Z_OK) {
      logf("[audit] gzip side-channel reader init failed: {}", gz_->msg ? gz_->msg : "inflateInit2");
      gzFailed_ = true;
    }
  }
  parseLive_ = isStream_ && !gzFailed_;
  // The mirror is handed the parse with its texts.
  textsKept_ = parseLive_ && audit_ && !aiGatewayReplyMirrorEnabled();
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
  bytes = withinLimit(bytes, received_);
  received_ += bytes.size();
  if (keepBody_) buf_.append(bytes);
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
    // The live parse stands for the whole stream unless inflating it failed on the way.
    std::optional<aiGatewayParsedReply> parsed;
    if (parseLive_ && !gzFailed_) parsed = parser_.take();
    audit_->completeTakingBody(statusCode_, headers_, std::move(buf_), err, std::move(parsed));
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
    // The session keeps the stream's text: the parse does not keep it a second time.
    if (parseLive_) {
      if (textsKept_) {
        parser_.addKeptDelta(*delta);
      } else {
        parser_.addDelta(*delta);
      }
    }
    audit_->emitReplyStreamDelta("content_block_delta", *delta);
    return;
  }
  aiGatewaySSELine parsed = aiGatewayParseSSELine(line);
  if (parsed.kind != "data" || !parsed.payload || !parsed.payload->is_object()) return;
  Json& payload = *parsed.payload;
  std::vector<aiGatewayStreamDelta> deltas = aiGatewayExtractStreamDeltas(payload);
  // A Chat Completions event's text, as a plain delta's, is the session's to keep.
  if (parseLive_) {
    if (textsKept_) {
      parser_.addKept(payload, deltas);
    } else {
      parser_.add(payload, deltas);
    }
  }
  audit_->emitReplyStreamPayload(payload, deltas);
}

}  // namespace zanu
