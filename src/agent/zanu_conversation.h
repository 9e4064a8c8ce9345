#pragma once
// The built-in agent's conversation: Messages-format message objects kept as generic JSON,
// the rules that keep it valid for the model (every tool call answered), how it is rebuilt
// from the gateway's snapshot files after a restart, and how it is written back to them.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "gateway/history_records.h"

namespace zanu {

using ZanuMessages = std::vector<Json>;

inline constexpr std::string_view kZanuCancelledOutcome = "（本轮未生成回复·已停止）";
inline constexpr std::string_view kZanuFailedOutcome = "（本轮未生成回复·生成失败）";
// A turn the server's stop cut short: a failure by its kind (it may be retried), told apart by
// its text.
inline constexpr std::string_view kZanuInterruptedOutcome = "（本轮未生成回复·服务重启中断）";
inline constexpr std::string_view kZanuToolResultStub =
    "(工具结果不可用:上一回合在收到结果前被打断,系统已自动补平以保持 tool_use/tool_result 配对。)";

// A new UUID v4 text ("conv-<unix nanoseconds>" when the random source fails).
std::string zanuNewConversationID();
// ".zanu/zanu/conversation.json" in the workspace.
std::string zanuHistoryPath(std::string_view workspace);
// Moves ".zanu/dispatcher" to ".zanu/zanu" when only the former exists.
void migrateZanuStateDir(std::string_view workspace);

// Calls visit(block, type) for each object block of a list content; "" when "type" is no text.
void zanuForEachBlock(const Json& message, const std::function<void(const Json&, const std::string&)>& visit);
std::vector<std::string> zanuToolUseIDs(const Json& message);
std::set<std::string> zanuToolResultIDs(const Json& message);
// A new list in which every tool call is answered by the message after it (stubs first).
ZanuMessages zanuBalanceToolCalls(const ZanuMessages& messages);
// messages = zanuBalanceToolCalls(messages), without the copy when nothing is missing.
void zanuBalanceToolCallsInPlace(ZanuMessages& messages);
std::string zanuToolResultText(const Json& content);

// "cancelled", "error" or "" for a message (assistant messages with an outcome text only).
std::string zanuMessageOutcomeKind(const Json& message);

Json zanuStripWireAnnotations(const Json& message);
ZanuMessages zanuMessagesFromChatShape(const Json& messages);
ZanuMessages zanuMessagesFromCurrentBody(const Json& body);
// (assistant message) from the reply items that follow the last known tool call; none when
// they add nothing.
std::optional<Json> zanuAssistantFromReplyItems(const std::vector<Json>& items, const ZanuMessages& messages);
ZanuMessages zanuRestoreSessionMessages(std::string_view agent, std::string_view conversationID);

aiGatewayCurrentSnapshot zanuSeededSnapshot(std::string_view agent, std::string_view conversationID,
                                            std::string_view timestamp, const ZanuMessages& messages,
                                            const aiGatewayCurrentSnapshot& loaded);
// The same, taking the loaded snapshot over (its old messages are not copied).
aiGatewayCurrentSnapshot zanuSeededSnapshot(std::string_view agent, std::string_view conversationID,
                                            std::string_view timestamp, const ZanuMessages& messages,
                                            aiGatewayCurrentSnapshot&& loaded);
// The message numbering that writing current.json applies (aiGatewayAnnotateCurrentBodyHistoryIDs),
// done in place.
void zanuNumberHistoryItems(Json& body);
// Writes a current.json record as toJSONIndent(record, true) does, keeping the written form of
// each element of body.messages with the value it was written from: the next record of the same
// conversation writes only the elements that are new or changed.
class ZanuSnapshotEncodeCache {
 public:
  std::string write(const Json& record);
  // How many elements were written rather than taken from the cache.
  size_t written() const { return written_; }

 private:
  struct Entry {
    bool valid = false;
    Json value;
    std::string text;
  };
  std::vector<Entry> entries_;
  size_t written_ = 0;
};
// Tests: the written() count of the agent's kept cache (0 when none).
size_t zanuSeedEncodedMessages(std::string_view agent);
// Lets go of what seeding keeps for the agent (the snapshot last written and the written form of
// its messages, each a copy of the whole conversation): they serve the rounds of one turn, and a
// session held between turns keeps its conversation once. Whether anything is kept (tests).
void zanuReleaseSeedCaches(std::string_view agent);
bool zanuSeedCachesHeld(std::string_view agent);
// Writes current.json with the whole conversation; write errors are ignored. The snapshot it
// wrote is kept in memory and used in place of the file while the file is unchanged.
// requestHead, when given, is the request about to be sent without its messages: its members
// (the system prompt, the tools, the model) stand in the body beside the conversation, so the
// body reads as the request the model gets.
void zanuSeedCurrentSnapshot(std::string_view agent, std::string_view conversationID, const ZanuMessages& messages,
                             const Json* requestHead = nullptr);
// Tests and benchmarks: drops the kept snapshots, so the next seedings read their files; how
// many seedings started from a kept snapshot.
void zanuForgetSeededSnapshots();
size_t zanuSeedMemoryHits();
// The outcome message of a turn of the kind ("cancelled", "error" or "interrupted", the last
// written as a failure of its own text): its outcome text, then
// the reason as a second text block when there is one, so the conversation keeps why no reply
// came (the kind is read from the first block).
Json zanuOutcomeMessage(std::string_view kind, std::string_view reason = {});
// Appends the outcome message of the kind (with its reason) to current.json's body unless it
// already ends with one.
void zanuAttachOutcomeToSnapshot(std::string_view agent, std::string_view kind, std::string_view reason = {});

// Equal values that are also written alike: same types, object members in the same order,
// numbers of the same kind (1 and 1.0, 0 and -0 differ). What an encoding kept for one value may
// stand for the encoding of the other.
bool zanuSameJSONExact(const Json& a, const Json& b);

// The text cut to at most maxBytes bytes at a whole UTF-8 character, "…" appended when cut.
std::string zanuCutBytes(std::string_view text, size_t maxBytes);

}  // namespace zanu
