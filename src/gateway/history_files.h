#pragma once
// An agent's gateway history directory: where it lives (with the moves and copies from older
// layouts), the per-conversation current.json and reply.json with their top-level links, the
// readers of both, and the process-wide store of the latest full reply of every agent.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include "core/foreign_files.h"
#include "base/error.h"
#include "base/json.h"
#include "core/pane_row.h"
#include "gateway/history_records.h"

namespace zanu {

// An agent id names a folder: a blank id, one holding "/", "\" or a NUL byte, and "." or ".."
// name none.
bool aiGatewayValidAgentID(std::string_view agent);
inline constexpr std::string_view kInvalidAgentID = "invalid agent id";

// ".zanu/history" in the pane's workspace (database open and workspace set), else in the
// agent's folder of the workers directory; runs the migrations. "" for an invalid agent id.
std::string aiGatewayHistoryDir(std::string_view agent);
// rel (below the history directory) as a place in the agent's workspace, which the agent can
// write: for the foreign-file module. nullopt for an invalid agent id.
std::optional<ForeignPath> aiGatewayHistoryPlace(std::string_view agent, std::string_view rel);
// While one lives, aiGatewayHistoryDir on this thread resolves (and migrates) each agent's
// directory once, and the pane rows it reads are read once: one request or turn, one lookup.
// Scopes nest; the outermost one owns the memo.
struct HistoryDirMemo;
class aiGatewayHistoryDirScope {
 public:
  aiGatewayHistoryDirScope();
  ~aiGatewayHistoryDirScope();

 private:
  PaneRowReadScope rows_;
  ThreadMemoScope<HistoryDirMemo> memo_;
  // The turn's files share their folders' descriptors, looked at once.
  ForeignDirScope dirs_;
};

// The history directory's "chat/<sanitized conversation id>"; "" for an invalid agent id.
std::string aiGatewayConversationDir(std::string_view agent, std::string_view conversationID);
// The conversation id trimmed, "_nil" when empty, every code point other than ASCII letters,
// digits, "-" and "_" replaced by one "_".
std::string sanitizeConvID(std::string_view conversationID);
std::string aiGatewayReplySnapshotPath(std::string_view agent);
std::string aiGatewaySystemPromptPath(std::string_view agent);

// Whether writing the value gives the bytes that writing its encode-and-decode copy gives:
// true unless it holds text that is not UTF-8 or a number that does not read back the same.
bool aiGatewayWritesAsDecoded(const Json& v);

// Two-space indented JSON with a final newline, written to a unique temporary sibling and
// renamed over the path.
Status aiGatewayWriteJSONAtomic(const std::string& path, const Json& value);
// Makes linkPath a symbolic link to the relative target (left alone when it already is one).
Status ensureRelSymlink(const std::string& linkPath, const std::string& target);
// Writes the conversation's file and points the top-level file of that name at it (a plain
// copy where links cannot be made).
Status aiGatewayWriteSnapshotFile(std::string_view agent, std::string_view fileName,
                                  std::string_view conversationID, const Json& value);
// The same with the value already written as aiGatewayWriteSnapshotFile writes it.
Status aiGatewayWriteSnapshotBytes(std::string_view agent, std::string_view fileName,
                                   std::string_view conversationID, std::string data);
// Writes of a turn carry its order: each call gives a higher one than any before. An ordered
// write never replaces what a write of a higher order (a later turn) put in place, at the
// conversation's file and at the top-level file alike; order 0 writes whatever is there.
uint64_t aiGatewayNextWriteOrder();
Status aiGatewayWriteSnapshotBytes(std::string_view agent, std::string_view fileName,
                                   std::string_view conversationID, std::string data, uint64_t order);
// The turn that took the order has ended: no write of that order comes any more.
void aiGatewayWriteOrderDone(uint64_t order);
// The oldest order of a turn still running (one past the last handed out when none runs).
uint64_t aiGatewayOldestRunningOrder();
// Tests: the paths whose landed order is remembered (those written since the oldest running
// turn began, at most 65,536), and the snapshot paths and folders whose last write is
// remembered (at most 1,024 of each: the conversations worked on lately).
size_t aiGatewayOrderedPathsKept();
// Tests: the landings noted for those paths (at most about twice as many as the paths).
size_t aiGatewayOrderedLandingsKept();
size_t aiGatewayRecentPathsKept();
// Tests: the snapshot files kept decoded beside their bytes (entries and bytes; at most 256
// of each kind and 8 MiB of bytes in all of each kind).
std::pair<size_t, size_t> aiGatewayDecodedSnapshotsHeld();
// The built-in agent writes its own current.json beside its turns' records (the seeding before
// a model call, a turn's outcome after it). Such a write holds the agent's edit lock while it
// reads and replaces the file, and counts itself. A turn whose body the agent owns notes the
// count as it loads the body; its recorder, finding the count moved, writes its own fields
// around the body the file holds then, so a late final write never drops the agent's record.
struct aiGatewayCurrentEdits {
  std::mutex mu;
  uint64_t count = 0;  // guarded by mu
};
// The agent's entry (trimmed id); entries live as long as the process.
aiGatewayCurrentEdits& aiGatewayCurrentEditsOf(std::string_view agent);
// The body of the conversation's own current.json (not the top-level link's), when it holds
// a non-empty object.
std::optional<Json> aiGatewayReadConversationCurrentBody(std::string_view agent, std::string_view conversationID);
// Numbers the record's body (kept in the caller's record) and sets its max_history_id.
void aiGatewayNumberCurrentSnapshot(std::string_view agent, aiGatewayCurrentSnapshot& current);
// Numbers the record's body (kept in the caller's record) and writes current.json.
Status aiGatewayWriteCurrentSnapshot(std::string_view agent, aiGatewayCurrentSnapshot& current);
// The bytes of reply.json for this record (its light form).
std::string aiGatewayReplyFileBytes(const aiGatewayReplySnapshot& reply);
// The same with one more item after the record's own (none: as above).
std::string aiGatewayReplyFileBytes(const aiGatewayReplySnapshot& reply, const aiGatewayTrailingItem* trailing);
// Stores the full record in the live store, then writes its light form as reply.json.
Status aiGatewayWriteReplySnapshot(std::string_view agent, const aiGatewayReplySnapshot& reply);
// The same with the light form's bytes given (aiGatewayReplyFileBytes of the record).
Status aiGatewayWriteReplySnapshotBytes(std::string_view agent, const aiGatewayReplySnapshot& reply,
                                        std::string bytes);

Status aiGatewayWriteReplySnapshotBytes(std::string_view agent, const aiGatewayReplySnapshot& reply,
                                        std::string bytes, uint64_t order);

template <typename T>
struct aiGatewaySnapshotRead {
  T record;                  // empty unless the file decoded
  std::optional<Error> err;  // read or decode failure; none for a blank file
  bool notExist = false;     // the file (or its link target) does not exist
};
aiGatewaySnapshotRead<aiGatewayCurrentSnapshot> aiGatewayReadCurrentSnapshot(std::string_view agent);
// reply.json read whole; what it held also goes to the live store, matched to the file when
// nothing wrote it during the read.
aiGatewaySnapshotRead<aiGatewayReplySnapshot> aiGatewayReadReplySnapshotFile(std::string_view agent);
// The figures and ids of a large reply.json (no answer, thinking, tool calls or items), read
// without building its texts, or a small one's whole record; kept in the live store the same
// way. None for a file that is missing or not read this way: the caller reads it whole.
std::optional<aiGatewayReplySnapshot> aiGatewayReadReplyHeadFile(std::string_view agent);

// The live store, keyed by the trimmed agent id (a blank one is ignored); entries handed out
// are copies. A reply with more than 256 KiB of text (answer, thinking, tool calls, items) is
// kept without those: reply.json holds them. A turn's store never replaces a later turn's.
void aiGatewayStoreLiveReplySnapshot(std::string_view agent, const aiGatewayReplySnapshot& reply);
void aiGatewayStoreLiveReplySnapshot(std::string_view agent, aiGatewayReplySnapshot&& reply);
// A turn's store, with the turn's write order.
void aiGatewayStoreLiveReplySnapshot(std::string_view agent, const aiGatewayReplySnapshot& reply, uint64_t order);
std::optional<aiGatewayReplySnapshot> aiGatewayGetLiveReplySnapshot(std::string_view agent);
// The stored reply when reply.json is still as its write left it (no one wrote it since):
// what reading the file back would give a new turn, without reading it. None otherwise, or
// when items are asked for and the store kept none.
std::optional<aiGatewayReplySnapshot> aiGatewayLiveReplyOfFile(std::string_view agent, bool withItems);

// The first "models" entry when not blank, else the first span's non-blank model, else the
// record's own model; trimmed.
std::string aiGatewayReplyPrimaryModel(const aiGatewayReplySnapshot& reply);

}  // namespace zanu
