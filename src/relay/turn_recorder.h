#pragma once
// The turn recorder: one session per upstream model request of an agent. It writes the
// request (current.json) and the reply (reply.json, the live store) to the agent's history
// directory, follows the reply as it streams through, and at the end accounts usage, writes
// the usage logs, publishes the turn to the browser and hands it to the reply hooks.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "gateway/history_records.h"
#include "gateway/reply_hooks.h"
#include "gateway/reply_items.h"
#include "gateway/request_ids.h"
#include "history/usage_logs.h"
#include "hub/runtime_events.h"
#include "net/http.h"

struct z_stream_s;

namespace zanu {

struct aiGatewayCurrentEdits;

// The error a reply body closed before its end completes with.
inline constexpr std::string_view kClientClosedBeforeEnd = "client closed before end of reply";
// The status code of a call the agent closed before any reply came: no upstream status exists,
// and a gateway error (502) would blame the provider for what the agent chose.
inline constexpr int kAgentClosedStatus = 499;
// Whether a completion's error says the agent closed its call (before any reply, or before the
// reply's end): such a call is recorded "cancelled", not "failed".
bool aiGatewayClosedByAgent(const std::optional<std::string>& err);

// During a stream reply.json is rewritten at most this often, and only while the turn's file
// bytes so far plus kLiveReplyWriteReserve stay within the file the rewrite writes (status
// changes, flushed items and completion always write).
inline constexpr std::chrono::milliseconds kLiveReplyWriteInterval{100};
// What a turn writes after its last live rewrite besides the final reply.json and current.json:
// the usage and composition records and the log lines of the completion.
inline constexpr size_t kLiveReplyWriteReserve = 2048;
// Tests hold the interval long to see which writes the rule leaves out.
void setLiveReplyWriteInterval(std::chrono::milliseconds interval);

// The most reply bytes a turn records (decoded), whatever the reply's length: the agent still
// gets every byte, the recording stops there and the turn is marked "cut". Default 64 MiB;
// ZANU_AI_GATEWAY_RECORD_LIMIT_MB sets it at start, tests set it directly.
inline constexpr size_t kDefaultAIGatewayRecordLimit = 64u << 20;
size_t aiGatewayRecordLimit();
void setAIGatewayRecordLimit(size_t bytes);

// A browser event waiting to be published: (type, data).
using aiGatewayChatEvent = std::pair<std::string, Json>;

// How the start of a turn reaches its files.
enum class aiGatewayStartWrite {
  Now,       // both files written before writeStartSnapshots returns
  Deferred,  // written by the first later write of reply.json, or after kStartWriteDelay
};
// A turn that has written nothing else by then writes its start files after this long.
inline constexpr std::chrono::milliseconds kStartWriteDelay{50};

class aiGatewayAuditSession : public std::enable_shared_from_this<aiGatewayAuditSession> {
 public:
  ~aiGatewayAuditSession();
  // Writes current.json and reply.json and publishes the start; nothing for an auxiliary
  // session. The first write error is returned (and nothing published).
  // Deferred: the start is numbered, kept and published at once, and its files go out with
  // the turn's next write of reply.json (current.json first, then reply.json, as written now),
  // so a short turn replaces reply.json once instead of twice. A turn still waiting after
  // kStartWriteDelay writes them from a background task; write errors are logged then.
  Status writeStartSnapshots(aiGatewayStartWrite mode = aiGatewayStartWrite::Now);
  // Writes start files still waiting (the deferred start's task calls it).
  void flushStartFiles();
  // A newer deferred start of the agent began: start files still waiting are dropped when it
  // is of the same conversation (it replaces both), else left to this turn or the delay.
  void yieldStartTo(const std::string& conversationID);
  // The request as it leaves for the provider; credentials are masked in what is kept.
  void recordOutboundRequest(std::string_view method, std::string_view url, const Headers& headers);
  void markResponseStarted();
  // The reply was longer than the record limit: the recording holds its first n bytes.
  void markRecordCut(size_t n);
  // Finishes the turn; only the first call has any effect.
  // streamParsed: the parse of the body's event stream, made line by line as it passed; used
  // when the body is taken as it is (not compressed).
  void completeFromResponse(int statusCode, const Headers& headers, std::string_view body,
                            const std::optional<std::string>& err,
                            std::optional<aiGatewayParsedReply> streamParsed = std::nullopt);
  // The same with the body handed over: it is freed as soon as it has been read.
  void completeTakingBody(int statusCode, const Headers& headers, std::string&& body,
                            const std::optional<std::string>& err,
                            std::optional<aiGatewayParsedReply> streamParsed = std::nullopt);
  // Applies one stream payload (a decoded "data" object).
  void emitReplyStreamPayload(Json payload);
  // The same with the payload's deltas already extracted (aiGatewayExtractStreamDeltas).
  void emitReplyStreamPayload(const Json& payload, const std::vector<aiGatewayStreamDelta>& deltas);
  // A payload of this type whose one delta is all it holds (aiGatewayPlainStreamDelta).
  void emitReplyStreamDelta(std::string_view type, const aiGatewayStreamDelta& delta);

  // Copies for callers that show or test the session.
  std::string agentID() const { return agentID_; }
  std::string turnID() const;
  bool auxiliary() const { return auxiliary_; }
  bool finalized() const;
  aiGatewayReplySnapshot replyCopy() const;

 private:
  friend std::shared_ptr<aiGatewayAuditSession> newAIGatewayAuditSession(
      std::string_view provider, std::string_view agentID, std::string_view upstreamBaseURL,
      std::string_view requestPath, std::string_view method, const Headers& headers, std::string_view body,
      Json* decodedBody);

  // Writes current.json as the start numbered it, and reply.json as it is now unless the
  // caller writes it right after (replyFollows); nothing once written.
  void flushStartFilesLocked(bool replyFollows);
  // payload: for its usage; none when it holds no usage.
  void applyStreamPayload(const Json* payload, std::vector<aiGatewayReplyEvent> events);
  // Live side; all run under mu_.
  bool applyStreamUsageLocked(const Json& payload);
  std::optional<aiGatewayChatEvent> applyStreamEventsLocked(const std::vector<aiGatewayReplyEvent>& events);
  // True when an item was flushed.
  bool switchPendingItemLocked(std::string_view kind, std::string_view toolID, std::string_view toolName);
  // write false: the caller writes reply.json itself right after (the completion). id: the
  // item's id when not the next one (the completion's, fixed before its items changed).
  bool flushPendingItemLocked(bool write = true, std::optional<int64_t> id = std::nullopt);
  void complete(int statusCode, const Headers& headers, std::string_view body, std::string* ownedBody,
                const std::optional<std::string>& err, std::optional<aiGatewayParsedReply> streamParsed);
  std::optional<Json> pendingItemAsMapLocked(int64_t id) const;
  // The pending text or thinking item's text: the tail of the reply's answer or thinking.
  std::string_view pendingTextLocked() const;
  // force: status change, item flush or usage change; else the rate and bytes rule applies.
  void writeLiveReplySnapshotLocked(bool force);
  // reply.json (and the live store) from this record, its bytes counted for the turn.
  Status writeReplyFileLocked(const aiGatewayReplySnapshot& reply);
  Status writeReplyFileLocked(const aiGatewayReplySnapshot& reply, std::string data);
  // current.json as the record stands now, numbered, its bytes counted for the turn.
  Status writeCurrentFileLocked();
  // The final current.json: around the body the file holds when the agent edited it since
  // the start, else as writeCurrentFileLocked.
  Status writeFinalCurrentFileLocked();
  void numberCurrentLocked();
  // The question of the "current_updated" events, cleaned and made once.
  const std::string& eventQuestionLocked() const;
  std::optional<aiGatewayChatEvent> broadcastStatusLocked();
  std::vector<aiGatewayChatEvent> streamChatEvents(const std::vector<aiGatewayReplyEvent>& events);
  Json currentUpdatedPayloadLocked() const;
  // The live browser events of the turn, each with its ids in place.
  struct StreamEventShapes {
    Json delta, thinking, tool;
  };
  const StreamEventShapes& streamEventShapesLocked();
  // formatRFC3339 of now (whole seconds), made once a second.
  const std::string& nowStampLocked();
  size_t liveReplySizeLocked() const;
  // What the completion writes after the last live rewrite besides the final reply.json.
  size_t finalWritesReserveLocked() const;

  mutable std::mutex mu_;
  bool finalized_ = false;
  // A deferred start not yet on disk: the bytes of current.json as the start built it.
  std::optional<std::string> pendingStartCurrent_;
  // A long deferred start not written out yet (pendingStartCurrent_ then holds no bytes): its
  // fields as the start had them, the body apart (current_'s, unchanged since).
  std::shared_ptr<const aiGatewayCurrentSnapshot> startHead_;
  // A long start's bytes once on disk, kept for the completion's current.json, and where the
  // body member lies in the start's bytes.
  std::string keptStartCurrent_;
  size_t startBodyFrom_ = 0, startBodyTo_ = 0;
  // Starts of this many bytes are kept; below, the completion writes current.json afresh.
  static constexpr size_t kKeepStartCurrentFrom = 1u << 20;
  // Room left in the start's bytes for the completion's fields (outbound headers).
  static constexpr size_t kCurrentRewriteSpare = 4096;
  // Set once this turn's deferred start is on disk with the reply.json that follows it, or was
  // superseded: a newer start of the agent then has nothing to wait for and skips this lock.
  std::atomic<bool> startSettled_{false};
  std::optional<size_t> recordCutAt_;
  // The order of this turn's writes (aiGatewayNextWriteOrder): a later turn's files win.
  uint64_t order_ = 0;
  mutable std::optional<std::string> eventQuestion_;
  bool currentNumbered_ = false;  // current_.body numbered and checked for its writes
  // A body the agent owns: its edits (aiGatewayCurrentEditsOf) and their count at the start.
  aiGatewayCurrentEdits* currentEdits_ = nullptr;
  uint64_t currentEditsSeen_ = 0;
  std::string agentID_, provider_, model_, turnID_, requestID_, conversationID_, question_;
  TimePoint startedAt_{};
  std::optional<TimePoint> firstByteAt_;
  int64_t replyEventIndex_ = 0;
  aiGatewayCurrentSnapshot current_;
  aiGatewayReplySnapshot reply_;
  aiGatewayReplyHooks replyHooks_;
  std::string lastStatusPush_;
  bool auxiliary_ = false;
  std::string auxKind_;
  std::optional<aiGatewayPendingItem> pendingItem_;
  // Where the pending text or thinking item's text begins in the reply's answer or thinking.
  size_t pendingTextFrom_ = std::string::npos;
  int64_t pushedItems_ = 0;
  agentCompositionRecord composition_;
  // The request as decoded; the finished reply's first span carries it (see newAIGatewayAuditSession).
  Json requestBody_;
  // The pane's runtime-event context, looked up once for every event the turn publishes.
  RuntimeEventContext eventContext_;
  // When and at what size reply.json was last written during the stream.
  std::chrono::steady_clock::time_point lastLiveWriteAt_{};
  size_t lastLiveWriteSize_ = 0;
  // Bytes the turn wrote to its files so far, and the size of the last reply.json it wrote.
  size_t turnFileBytes_ = 0;
  size_t lastReplyFileBytes_ = 0;
  // The size of the last current.json: the completion writes it once more.
  size_t lastCurrentFileBytes_ = 0;
  // The live previews, followed from each delta.
  aiGatewayGrowingPreview thinkingPreview_{180}, answerPreview_{220};
  // The live browser events' shapes, made once.
  std::optional<StreamEventShapes> streamEventShapes_;
  // Whether answer and thinking have held text, and whether the stream built the status map.
  bool answerHasText_ = false, thinkingHasText_ = false, liveMapBuilt_ = false;
  // The time stamp of the second the last payload came in.
  SecondStamp stamp_;
};

// Never fails: an unreadable body is recorded as text and ids fall back to fresh ones.
// decodedBody, when given, is the body already decoded (a JSON object that the body's text
// decodes to); it is taken over instead of decoding the text again.
std::shared_ptr<aiGatewayAuditSession> newAIGatewayAuditSession(
    std::string_view provider, std::string_view agentID, std::string_view upstreamBaseURL,
    std::string_view requestPath, std::string_view method, const Headers& headers, std::string_view body,
    Json* decodedBody = nullptr);

// The reply body on its way to the agent: each chunk the agent got is fed here after it was
// written, and the end or an early close completes the session (once, whatever the mix).
// Event streams are split into lines as they pass; a gzip event stream is inflated on the fly
// for that, while the recorded bytes stay as received.
class aiGatewayAuditReadCloser {
 public:
  aiGatewayAuditReadCloser(std::shared_ptr<aiGatewayAuditSession> session, int statusCode, Headers headers,
                           int64_t contentLength);
  ~aiGatewayAuditReadCloser();
  aiGatewayAuditReadCloser(const aiGatewayAuditReadCloser&) = delete;
  aiGatewayAuditReadCloser& operator=(const aiGatewayAuditReadCloser&) = delete;

  void feed(std::string_view bytes);
  // The body was read to its end.
  void end();
  // Closed: before the end this completes the turn as failed with err (or the client-closed
  // error); after the end it does nothing more.
  void close(std::optional<std::string> err = std::nullopt);
  bool isStream() const { return isStream_; }

 private:
  void finish(const std::optional<std::string>& err);
  void flushSSEEvents(bool final);
  void handleSSELine(std::string_view line);
  void inflate(std::string_view bytes);
  void closeInflater();
  // Takes what of bytes fits under the record limit; the rest is not recorded.
  std::string_view withinLimit(std::string_view bytes, size_t already);

  std::shared_ptr<aiGatewayAuditSession> audit_;
  int statusCode_;
  Headers headers_;
  // The bytes as received, kept only where the completion reads them: a reply that is not an
  // event stream, a failed one (its error text), or all while the debug mirror is on. A stream
  // parsed as it passes is counted, not kept.
  std::string buf_;
  bool keepBody_ = true;
  size_t received_ = 0;  // bytes taken within the record limit
  std::string ssePending_;
  bool isStream_ = false;
  // The stream is parsed as its lines pass (gzip ones as they are inflated), for the completion.
  bool parseLive_ = false;
  // The parse leaves the text deltas to the session's reply, which holds the same text.
  bool textsKept_ = false;
  aiGatewayStreamParser parser_;
  bool startMarked_ = false;
  bool done_ = false;
  z_stream_s* gz_ = nullptr;  // armed for a gzip event stream
  bool gzFailed_ = false;
  size_t limit_;
  size_t inflated_ = 0;  // decoded bytes of a gzip event stream
  bool cut_ = false;
};

// The legacy reply folder: "reply" in the agent's history directory ("" for an invalid id).
std::string aiGatewayReplyDir(std::string_view agent);

// Told when a recorded reply of an agent ends (agent id, reply status); installed by the
// composition root, since the pane subsystem stands above the gateway.
void setReplyFinishedNotifier(std::function<void(std::string_view agent, std::string_view status)> fn);

}  // namespace zanu
