#include "agent/zanu_conversation.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <sys/stat.h>

#include "agent/zanu_stream.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "gateway/history_files.h"
#include "gateway/outcome_kind.h"
#include "gateway/reply_loader.h"
#include "gateway/value_helpers.h"
#include "history/inspector_current.h"

namespace zanu {

namespace {

namespace fs = std::filesystem;

std::string convTrimmedString(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? getMember(obj, key) : nullptr;
  return v != nullptr && v->is_string() ? trimSpace(v->get<std::string>()) : std::string();
}

std::string convRawString(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? getMember(obj, key) : nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool convContentEmpty(const Json& msg) {
  const Json* c = getMember(msg, "content");
  if (c == nullptr || c->is_null()) return true;
  if (c->is_array()) return c->empty();
  if (c->is_string()) return isBlank(c->get<std::string>());
  return false;
}

Json convTextBlock(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

// Equal values, object members in any order, numbers of the same kind only (1 and 1.0 are
// written alike but not taken for each other).
bool sameJSONAnyKeyOrder(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !sameJSONAnyKeyOrder(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!sameJSONAnyKeyOrder(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// True when `kept` (an entry of the snapshot's old message list) is the message itself apart
// from the "id" the numbering gave it; that "id" is then removed, so the entry can stand for a
// fresh copy of the message.
bool takeKeptMessage(Json& kept, const Json& message) {
  if (!kept.is_object() || !message.is_object()) return false;
  const bool numbered = !message.contains("id");
  if (kept.size() != message.size() + (numbered ? 1 : 0) || (numbered && !kept.contains("id"))) return false;
  for (auto it = message.begin(); it != message.end(); ++it) {
    auto k = kept.find(it.key());
    if (k == kept.end() || !sameJSONAnyKeyOrder(*k, it.value())) return false;
  }
  if (numbered) kept.erase("id");
  return true;
}

}  // namespace

std::string zanuNewConversationID() {
  std::string b = randomBytes(16);
  if (b.size() != 16) return "conv-" + std::to_string(unixNanos(nowTime()));
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = hexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

std::string zanuHistoryPath(std::string_view workspace) {
  return pathJoin({workspace, ".zanu", "zanu", "conversation.json"});
}

void migrateZanuStateDir(std::string_view workspace) {
  std::string newDir = pathJoin({workspace, ".zanu", "zanu"});
  std::string oldDir = pathJoin({workspace, ".zanu", "dispatcher"});
  if (fileExists(newDir) || !isDirectory(oldDir)) return;
  if (::rename(oldDir.c_str(), newDir.c_str()) != 0) {
    logf("[zanu-migrate] {} → {} failed: {}", oldDir, newDir, errnoText(errno));
  }
}

void zanuForEachBlock(const Json& message, const std::function<void(const Json&, const std::string&)>& visit) {
  const Json* c = message.is_object() ? getMember(message, "content") : nullptr;
  if (c == nullptr || !c->is_array()) return;
  for (const Json& b : *c) {
    if (!b.is_object()) continue;
    const Json* t = getMember(b, "type");
    visit(b, t != nullptr && t->is_string() ? t->get<std::string>() : std::string());
  }
}

std::vector<std::string> zanuToolUseIDs(const Json& message) {
  std::vector<std::string> ids;
  zanuForEachBlock(message, [&](const Json& b, const std::string& type) {
    if (type != "tool_use") return;
    std::string id = convRawString(b, "id");
    if (!id.empty()) ids.push_back(id);
  });
  return ids;
}

std::set<std::string> zanuToolResultIDs(const Json& message) {
  std::set<std::string> ids;
  zanuForEachBlock(message, [&](const Json& b, const std::string& type) {
    if (type != "tool_result") return;
    std::string id = convRawString(b, "tool_use_id");
    if (!id.empty()) ids.insert(id);
  });
  return ids;
}

ZanuMessages zanuBalanceToolCalls(const ZanuMessages& messages) {
  ZanuMessages out;
  out.reserve(messages.size() + 1);
  for (size_t i = 0; i < messages.size(); ++i) {
    out.push_back(messages[i]);
    std::vector<std::string> calls = zanuToolUseIDs(messages[i]);
    if (calls.empty()) continue;
    const Json* next = i + 1 < messages.size() ? &messages[i + 1] : nullptr;
    std::set<std::string> results;
    bool nextIsUser = false;
    if (next != nullptr) {
      results = zanuToolResultIDs(*next);
      nextIsUser = next->is_object() && convRawString(*next, "role") == "user";
    }
    Json stubs = Json::array();
    for (const auto& id : calls) {
      if (results.contains(id)) continue;
      stubs.push_back(Json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", kZanuToolResultStub}});
    }
    if (stubs.empty()) continue;
    if (nextIsUser) {
      const Json* c = getMember(*next, "content");
      if (c != nullptr && c->is_array()) {
        for (const Json& e : *c) stubs.push_back(e);
      } else if (c != nullptr && c->is_string() && !isBlank(c->get<std::string>())) {
        stubs.push_back(convTextBlock(c->get<std::string>()));
      }
      out.push_back(Json{{"role", "user"}, {"content", std::move(stubs)}});
      ++i;
    } else {
      out.push_back(Json{{"role", "user"}, {"content", std::move(stubs)}});
    }
  }
  return out;
}

void zanuBalanceToolCallsInPlace(ZanuMessages& messages) {
  // Most lists need nothing: look before copying a long conversation.
  for (size_t i = 0; i < messages.size(); ++i) {
    std::vector<std::string> calls = zanuToolUseIDs(messages[i]);
    if (calls.empty()) continue;
    std::set<std::string> results = i + 1 < messages.size() ? zanuToolResultIDs(messages[i + 1]) : std::set<std::string>();
    for (const auto& id : calls) {
      if (!results.contains(id)) {
        messages = zanuBalanceToolCalls(messages);
        return;
      }
    }
  }
}

std::string zanuToolResultText(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::vector<std::string> parts;
    for (const Json& e : content) {
      std::string t = e.is_object() ? convRawString(e, "text") : std::string();
      if (!t.empty()) parts.push_back(t);
    }
    return joinStrings(parts, "\n");
  }
  return toJSON(content);
}

std::string zanuMessageOutcomeKind(const Json& message) {
  if (!message.is_object() || convRawString(message, "role") != "assistant") return "";
  std::string kind;
  zanuForEachBlock(message, [&](const Json& b, const std::string& type) {
    if (!kind.empty() || type != "text") return;
    std::string text = convRawString(b, "text");
    if (!text.empty()) kind = zanuOutcomeKindFromText(text);
  });
  return kind;
}

Json zanuStripWireAnnotations(const Json& message) {
  Json out = message;
  if (!out.is_object()) return out;
  out.erase("id");
  auto it = out.find("content");
  if (it != out.end() && it->is_array()) {
    Json list = Json::array();
    for (const Json& e : *it) {
      if (e.is_object() && e.contains("cache_control")) {
        Json copy = e;
        copy.erase("cache_control");
        list.push_back(std::move(copy));
      } else {
        list.push_back(e);
      }
    }
    *it = std::move(list);
  }
  return out;
}

ZanuMessages zanuMessagesFromChatShape(const Json& messages) {
  ZanuMessages out;
  Json pending = Json::array();
  auto flushPending = [&] {
    if (pending.empty()) return;
    out.push_back(Json{{"role", "user"}, {"content", pending}});
    pending = Json::array();
  };
  if (!messages.is_array()) return out;
  for (const Json& m : messages) {
    if (!m.is_object()) continue;
    std::string role = convTrimmedString(m, "role");
    if (role == "tool") {
      pending.push_back(Json{{"type", "tool_result"},
                             {"tool_use_id", convTrimmedString(m, "tool_call_id")},
                             {"content", convTrimmedString(m, "content")}});
    } else if (role == "user") {
      flushPending();
      const Json* c = getMember(m, "content");
      out.push_back(Json{{"role", "user"}, {"content", c != nullptr ? *c : Json()}});
    } else if (role == "assistant") {
      flushPending();
      Json blocks = Json::array();
      std::string reasoning = convTrimmedString(m, "reasoning_content");
      if (!reasoning.empty() && reasoning != ".") {
        blocks.push_back(Json{{"type", "thinking"}, {"thinking", reasoning}, {"signature", ""}});
      }
      const Json* c = getMember(m, "content");
      if (c != nullptr && c->is_array()) {
        for (const Json& e : *c) {
          if (e.is_object() && convTrimmedString(e, "type") == "text") {
            blocks.push_back(convTextBlock(convTrimmedString(e, "text")));
          }
        }
      } else if (c != nullptr && c->is_string() && !isBlank(c->get<std::string>())) {
        blocks.push_back(convTextBlock(c->get<std::string>()));
      }
      const Json* calls = getMember(m, "tool_calls");
      if (calls != nullptr && calls->is_array()) {
        for (const Json& call : *calls) {
          if (!call.is_object()) continue;
          const Json* fn = getMember(call, "function");
          Json fnObj = fn != nullptr && fn->is_object() ? *fn : Json::object();
          std::string args = convTrimmedString(fnObj, "arguments");
          Json input = Json::object();
          if (!args.empty()) {
            if (auto parsed = parseJSON(args)) input = *parsed;
          }
          blocks.push_back(Json{{"type", "tool_use"},
                                {"id", convTrimmedString(call, "id")},
                                {"name", convTrimmedString(fnObj, "name")},
                                {"input", std::move(input)}});
        }
      }
      if (!blocks.empty()) out.push_back(Json{{"role", "assistant"}, {"content", std::move(blocks)}});
    }
  }
  flushPending();
  return out;
}

ZanuMessages zanuMessagesFromCurrentBody(const Json& body) {
  ZanuMessages out;
  const Json* list = body.is_object() ? getMember(body, "messages") : nullptr;
  if (list == nullptr || !list->is_array() || list->empty()) return out;
  if (!body.contains("system")) {
    for (const Json& m : *list) {
      if (!m.is_object()) continue;
      std::string role = convTrimmedString(m, "role");
      if (role == "system" || role == "tool" || m.contains("tool_calls") || m.contains("reasoning_content")) {
        return zanuMessagesFromChatShape(*list);
      }
    }
  }
  for (const Json& m : *list) {
    if (!isNonEmptyObject(m)) continue;
    Json stripped = zanuStripWireAnnotations(m);
    if (!convContentEmpty(stripped)) out.push_back(std::move(stripped));
  }
  return out;
}

namespace {

// A rescued call is known by what it asks for: its id holds the round it ran in, which the reply
// items do not carry.
std::string rescuedCallKey(const Json& block) {
  const Json* input = getMember(block, "input");
  return convTrimmedString(block, "name") + '\n' + toJSONSorted(input != nullptr ? *input : Json());
}

// The model rounds of the newest turn: the assistant replies since the last user question.
int turnRoundsSoFar(const ZanuMessages& messages) {
  int rounds = 0;
  for (size_t i = messages.size(); i-- > 0;) {
    const std::string role = convTrimmedString(messages[i], "role");
    if (role == "assistant") ++rounds;
    if (role == "user" && zanuToolResultIDs(messages[i]).empty()) break;
  }
  return rounds;
}

}  // namespace

std::optional<Json> zanuAssistantFromReplyItems(const std::vector<Json>& items, const ZanuMessages& messages) {
  std::set<std::string> known, rescued;
  for (const Json& m : messages) {
    zanuForEachBlock(m, [&](const Json& b, const std::string& type) {
      if (type != "tool_use") return;
      std::string id = convTrimmedString(b, "id");
      if (!id.empty()) known.insert(id);
      if (id.starts_with("dsml_rescue_")) rescued.insert(rescuedCallKey(b));
    });
  }
  // A text item whose markup was already rescued into a call of the conversation stands for
  // that call, like a tool-use item with a known id.
  auto takenMarkup = [&](const Json& item) {
    if (rescued.empty() || convTrimmedString(item, "type") != "text") return false;
    std::string text = getString(item, "text");
    if (zanuDSMLMarkerIndex(text) < 0) return false;
    auto [blocks, found] = zanuRescueDSML(Json::array({convTextBlock(std::move(text))}), 0);
    if (!found) return false;
    for (const Json& b : blocks) {
      if (convTrimmedString(b, "type") == "tool_use" && rescued.contains(rescuedCallKey(b))) return true;
    }
    return false;
  };
  size_t start = 0;
  for (size_t i = items.size(); i-- > 0;) {
    if ((convTrimmedString(items[i], "type") == "tool_use" && known.contains(convTrimmedString(items[i], "tool_id"))) ||
        takenMarkup(items[i])) {
      start = i + 1;
      break;
    }
  }
  Json blocks = Json::array();
  for (size_t i = start; i < items.size(); ++i) {
    const Json& item = items[i];
    std::string type = convTrimmedString(item, "type");
    if (type == "text") {
      std::string text = convTrimmedString(item, "text");
      if (!text.empty()) blocks.push_back(convTextBlock(text));
    } else if (type == "tool_use") {
      const Json* input = getMember(item, "input");
      blocks.push_back(Json{{"type", "tool_use"},
                            {"id", convTrimmedString(item, "tool_id")},
                            {"name", convTrimmedString(item, "name")},
                            {"input", input != nullptr ? *input : Json()}});
    }
  }
  if (blocks.empty()) return std::nullopt;
  // Markup the tool loop had not taken yet becomes the calls it would have run.
  if (auto [rescuedBlocks, found] = zanuRescueDSML(blocks, turnRoundsSoFar(messages)); found) {
    blocks = std::move(rescuedBlocks);
  }
  return Json{{"role", "assistant"}, {"content", std::move(blocks)}};
}

ZanuMessages zanuRestoreSessionMessages(std::string_view agent, std::string_view conversationID) {
  aiGatewayCurrentSnapshot current = agentInspectorLoadCurrent(agent);
  std::string snapConv = trimSpace(current.conversation_id);
  if (!snapConv.empty() && !conversationID.empty() && snapConv != conversationID) return {};
  ZanuMessages messages;
  if (current.body.is_object()) messages = zanuMessagesFromCurrentBody(current.body);
  if (messages.empty()) return {};
  aiGatewayReplySnapshot reply = aiGatewayLoadReplySnapshot(agent);
  std::string replyConv = trimSpace(reply.conversation_id);
  // A reply whose message the conversation holds already answered an earlier question: the
  // agent wrote the next question before a stop cut the turn that was to answer it.
  const bool answeredBefore = reply.history_id > 0 && reply.history_id <= aiGatewayCurrentBodyMaxHistoryID(current.body);
  if (convTrimmedString(messages.back(), "role") != "assistant" && reply.status == "completed" &&
      !reply.items.empty() && reply.turn_id != "slash-ack" && !answeredBefore &&
      (replyConv.empty() || snapConv.empty() || replyConv == snapConv)) {
    if (auto assistant = zanuAssistantFromReplyItems(reply.items, messages)) messages.push_back(std::move(*assistant));
  }
  return zanuBalanceToolCalls(messages);
}

aiGatewayCurrentSnapshot zanuSeededSnapshot(std::string_view agent, std::string_view conversationID,
                                            std::string_view timestamp, const ZanuMessages& messages,
                                            const aiGatewayCurrentSnapshot& loaded) {
  return zanuSeededSnapshot(agent, conversationID, timestamp, messages, aiGatewayCurrentSnapshot(loaded));
}

aiGatewayCurrentSnapshot zanuSeededSnapshot(std::string_view agent, std::string_view conversationID,
                                            std::string_view timestamp, const ZanuMessages& messages,
                                            aiGatewayCurrentSnapshot&& loaded) {
  aiGatewayCurrentSnapshot s = std::move(loaded);
  Json list = Json::array();
  list.get_ref<Json::array_t&>().reserve(messages.size() + 1);
  if (!isNonEmptyObject(s.body)) {
    for (const Json& m : messages) list.push_back(m);
    s.body = Json{{"messages", std::move(list)}};
    s.started_at = std::string(timestamp);
    s.timestamp = std::string(timestamp);
  } else {
    // The body is changed in place: its "messages" keeps its position among the keys.
    Json& body = s.body;
    auto oldIt = body.find("messages");
    Json* old = oldIt != body.end() && oldIt->is_array() ? &*oldIt : nullptr;
    size_t off = 0;
    if (!body.contains("system") && old != nullptr && !old->empty() && (*old)[0].is_object() &&
        convTrimmedString((*old)[0], "role") == "system") {
      list.push_back(std::move((*old)[0]));
      off = 1;
    }
    // A message the old list already holds at the same place is taken from it, not copied again.
    for (size_t i = 0; i < messages.size(); ++i) {
      Json* kept = old != nullptr && off + i < old->size() ? &(*old)[off + i] : nullptr;
      if (kept != nullptr && takeKeptMessage(*kept, messages[i])) {
        list.push_back(std::move(*kept));
      } else {
        list.push_back(messages[i]);
      }
    }
    body["messages"] = std::move(list);
  }
  s.agent_id = std::string(agent);
  s.conversation_id = std::string(conversationID);
  s.updated_at = std::string(timestamp);
  s.turn_id.clear();
  s.request_id.clear();
  s.request_ids.clear();
  s.active_request_ids.clear();
  s.conversation_ids = {std::string(conversationID)};
  s.status = "completed";
  return s;
}

namespace {

// The snapshot the last seeding of an agent wrote, with the identity of the file it left. A turn
// seeds before every model round and a long conversation's snapshot runs to megabytes: while
// current.json is still that file, the next seeding starts from memory instead of reading and
// parsing it again. Every writer replaces the file by a rename, so any other write changes the
// identity and the next seeding reads the file.
struct SeedFileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0, ctimeNs = 0;
  bool operator==(const SeedFileStamp&) const = default;
};

std::optional<SeedFileStamp> seedFileStamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return SeedFileStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

struct SeedMemoEntry {
  SeedFileStamp stamp;
  aiGatewayCurrentSnapshot snapshot;
};

struct SeedMemo {
  std::mutex mu;
  std::map<std::string, SeedMemoEntry, std::less<>> byAgent;
  size_t hits = 0;
};

SeedMemo& seedMemo() {
  static SeedMemo m;
  return m;
}

// The kept snapshot when the file is still the one it was written to; the entry leaves the memo
// either way (the seeding that takes it stores its successor).
std::optional<aiGatewayCurrentSnapshot> seedMemoTake(std::string_view agent, const std::optional<SeedFileStamp>& stamp) {
  auto& m = seedMemo();
  std::lock_guard lock(m.mu);
  auto it = m.byAgent.find(agent);
  if (it == m.byAgent.end()) return std::nullopt;
  std::optional<aiGatewayCurrentSnapshot> out;
  if (stamp && it->second.stamp == *stamp) {
    out = std::move(it->second.snapshot);
    ++m.hits;
  }
  m.byAgent.erase(it);
  return out;
}

void seedMemoStore(std::string_view agent, const SeedFileStamp& stamp, aiGatewayCurrentSnapshot snapshot) {
  auto& m = seedMemo();
  std::lock_guard lock(m.mu);
  m.byAgent.insert_or_assign(std::string(agent), SeedMemoEntry{stamp, std::move(snapshot)});
}

// A value's objects, recursively, with their members in ascending byte order of keys (what
// sortedKeys gives), made by moving the members rather than copying them.
Json sortKeysByMove(Json&& v) {
  if (v.is_object()) {
    std::vector<std::pair<std::string, Json>> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), std::move(it.value()));
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(members.size());
    for (auto& [key, value] : members) out[key] = sortKeysByMove(std::move(value));
    return out;
  }
  if (v.is_array()) {
    for (Json& e : v) e = sortKeysByMove(std::move(e));
  }
  return std::move(v);
}

}  // namespace

void zanuNumberHistoryItems(Json& body) {
  if (!isNonEmptyObject(body) || aiGatewayBodyAlreadyNumbered(body)) return;
  body.erase("history");
  for (const char* key : {"messages", "input"}) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_array() || it->empty()) continue;
    int64_t pos = 0;
    for (Json& item : *it) {
      ++pos;
      if (isNonEmptyObject(item)) item["id"] = pos;
    }
  }
}

namespace {

// What aiGatewayWriteCurrentSnapshot writes, without its copies of the body (a deep copy through
// JSON text, the numbered copy and the sorted copy): the seeded snapshot is this function's own,
// and its body runs to megabytes. The body is numbered and key-sorted in place and stays so.
Status writeSeededSnapshot(std::string_view agent, aiGatewayCurrentSnapshot& s, ZanuSnapshotEncodeCache& cache) {
  zanuNumberHistoryItems(s.body);
  s.max_history_id = aiGatewayCurrentBodyMaxHistoryID(s.body);
  Json body = sortKeysByMove(std::move(s.body));
  s.body = nullptr;
  Json record = s.toJson();
  record["body"] = std::move(body);
  Status st = aiGatewayWriteSnapshotBytes(agent, "current.json", s.conversation_id, cache.write(record));
  s.body = std::move(record["body"]);
  return st;
}

// The encode caches of the agents' current.json files, each taken by the seeding that uses it
// and put back after (two seedings of one agent at once: the second starts without one).
struct SeedEncodings {
  std::mutex mu;
  std::map<std::string, ZanuSnapshotEncodeCache, std::less<>> byAgent;
};

SeedEncodings& seedEncodings() {
  static auto* e = new SeedEncodings;  // never destroyed: seedings may run during exit
  return *e;
}

ZanuSnapshotEncodeCache takeSeedEncoding(std::string_view agent) {
  auto& e = seedEncodings();
  std::lock_guard lock(e.mu);
  auto it = e.byAgent.find(agent);
  if (it == e.byAgent.end()) return {};
  ZanuSnapshotEncodeCache out = std::move(it->second);
  e.byAgent.erase(it);
  return out;
}

void putSeedEncoding(std::string_view agent, ZanuSnapshotEncodeCache cache) {
  auto& e = seedEncodings();
  std::lock_guard lock(e.mu);
  e.byAgent.insert_or_assign(std::string(agent), std::move(cache));
}

// toJSONIndent of the value, as it is written at the given depth inside a document: its line
// breaks are the writer's own (strings never hold a raw one), each followed by the indentation.
void appendIndentedAt(std::string& out, const Json& v, int depth) {
  std::string text = toJSONIndent(v, false);
  const std::string pad(static_cast<size_t>(depth) * 2, ' ');
  size_t from = 0;
  for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    out.append(text, from, nl + 1 - from);
    out += pad;
  }
  out.append(text, from);
}

}  // namespace

std::string ZanuSnapshotEncodeCache::write(const Json& record) {
  const Json* body = record.is_object() ? getMember(record, "body") : nullptr;
  const Json* list = body != nullptr && body->is_object() ? getMember(*body, "messages") : nullptr;
  if (list == nullptr || !list->is_array() || list->empty()) {
    entries_.clear();
    return toJSONIndent(record, true);
  }
  // The writer's layout (two spaces a level, "key": value, members one a line), with each
  // element of body.messages at depth 3 taken from the cache when it is the same value.
  entries_.resize(list->size());
  std::deque<std::string> owned;
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * (record.size() + body->size() + list->size()) + 8);
  auto own = [&](std::string text) { pieces.emplace_back(owned.emplace_back(std::move(text))); };
  auto memberHead = [&](bool first, const std::string& key, int depth) {
    std::string head = first ? "\n" : ",\n";
    head.append(static_cast<size_t>(depth) * 2, ' ');
    head += toJSON(Json(key));
    head += ": ";
    own(std::move(head));
  };
  auto indented = [&](const Json& v, int depth) {
    std::string text;
    appendIndentedAt(text, v, depth);
    own(std::move(text));
  };
  pieces.emplace_back("{");
  bool first = true;
  for (auto it = record.begin(); it != record.end(); ++it) {
    memberHead(first, it.key(), 1);
    first = false;
    if (&*it != body) {
      indented(*it, 1);
      continue;
    }
    pieces.emplace_back("{");
    bool firstInBody = true;
    for (auto bt = body->begin(); bt != body->end(); ++bt) {
      memberHead(firstInBody, bt.key(), 2);
      firstInBody = false;
      if (&*bt != list) {
        indented(*bt, 2);
        continue;
      }
      pieces.emplace_back("[");
      for (size_t i = 0; i < list->size(); ++i) {
        const Json& el = (*list)[i];
        Entry& e = entries_[i];
        if (!e.valid || !zanuSameJSONExact(e.value, el)) {
          e.text.clear();
          appendIndentedAt(e.text, el, 3);
          e.value = el;
          e.valid = true;
          ++written_;
        }
        pieces.emplace_back(i == 0 ? "\n      " : ",\n      ");
        pieces.emplace_back(e.text);
      }
      pieces.emplace_back("\n    ]");
    }
    pieces.emplace_back("\n  }");
  }
  pieces.emplace_back("\n}\n");
  return concatPieces(pieces);
}

size_t zanuSeedEncodedMessages(std::string_view agent) {
  auto& e = seedEncodings();
  std::lock_guard lock(e.mu);
  auto it = e.byAgent.find(agent);
  return it == e.byAgent.end() ? 0 : it->second.written();
}

void zanuSeedCurrentSnapshot(std::string_view agent, std::string_view conversationID, const ZanuMessages& messages,
                             const Json* requestHead) {
  std::string ts = formatRFC3339(nowTime(), true);
  const std::string h = aiGatewayHistoryDir(agent);
  if (h.empty()) return;  // no history directory for this id: nothing to read or write
  const std::string path = pathJoin({h, "current.json"});
  // Read and replaced under the agent's edit lock, and counted: a turn's recorder still running
  // then writes its fields around this body instead of its own older one.
  auto& edits = aiGatewayCurrentEditsOf(agent);
  std::lock_guard editing(edits.mu);
  ++edits.count;
  std::optional<aiGatewayCurrentSnapshot> kept = seedMemoTake(agent, seedFileStamp(path));
  aiGatewayCurrentSnapshot seeded = zanuSeededSnapshot(agent, conversationID, ts, messages,
                                                       kept ? std::move(*kept) : agentInspectorLoadCurrent(agent));
  kept.reset();
  if (requestHead != nullptr && requestHead->is_object()) {
    if (!seeded.body.is_object()) seeded.body = Json::object();
    for (auto it = requestHead->begin(); it != requestHead->end(); ++it) {
      if (it.key() != "messages") seeded.body[it.key()] = it.value();
    }
  }
  ZanuSnapshotEncodeCache encoding = takeSeedEncoding(agent);
  Status written = writeSeededSnapshot(agent, seeded, encoding);
  putSeedEncoding(agent, std::move(encoding));
  if (!written) return;
  if (auto stamp = seedFileStamp(path)) seedMemoStore(agent, *stamp, std::move(seeded));
}

void zanuReleaseSeedCaches(std::string_view agent) {
  (void)takeSeedEncoding(agent);
  (void)seedMemoTake(agent, std::nullopt);
}

bool zanuSeedCachesHeld(std::string_view agent) {
  {
    auto& e = seedEncodings();
    std::lock_guard lock(e.mu);
    if (e.byAgent.contains(agent)) return true;
  }
  auto& m = seedMemo();
  std::lock_guard lock(m.mu);
  return m.byAgent.contains(agent);
}

size_t zanuSeedMemoryHits() {
  auto& m = seedMemo();
  std::lock_guard lock(m.mu);
  return m.hits;
}

void zanuForgetSeededSnapshots() {
  auto& m = seedMemo();
  std::lock_guard lock(m.mu);
  m.byAgent.clear();
}

Json zanuOutcomeMessage(std::string_view kind, std::string_view reason) {
  std::string_view text = kind == "cancelled" ? kZanuCancelledOutcome
                          : kind == "interrupted" ? kZanuInterruptedOutcome
                                                  : kZanuFailedOutcome;
  Json content = Json::array({convTextBlock(std::string(text))});
  if (!isBlank(reason)) content.push_back(convTextBlock(trimSpace(reason)));
  return Json{{"role", "assistant"}, {"content", std::move(content)}};
}

void zanuAttachOutcomeToSnapshot(std::string_view agent, std::string_view kind, std::string_view reason) {
  // The turn's recorder may finish after this write (it sees the agent's connection close
  // later): the count tells it to keep this body, the lock keeps the two writes apart.
  auto& edits = aiGatewayCurrentEditsOf(agent);
  std::lock_guard editing(edits.mu);
  ++edits.count;
  aiGatewayCurrentSnapshot current = agentInspectorLoadCurrent(agent);
  if (!isNonEmptyObject(current.body)) return;
  const Json* old = getMember(current.body, "messages");
  Json list = old != nullptr && old->is_array() ? *old : Json::array();
  if (!list.empty() && !zanuMessageOutcomeKind(list.back()).empty()) return;
  int64_t next = aiGatewayCurrentBodyMaxHistoryID(current.body) + 1;
  Json message = zanuOutcomeMessage(kind, reason);
  list.push_back(Json{{"id", next}, {"role", "assistant"}, {"content", std::move(message["content"])}});
  current.body["messages"] = std::move(list);
  (void)aiGatewayWriteCurrentSnapshot(agent, current);
}

bool zanuSameJSONExact(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !zanuSameJSONExact(i->second, j->second)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      const auto& x = a.get_ref<const Json::array_t&>();
      const auto& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!zanuSameJSONExact(x[i], y[i])) return false;
      }
      return true;
    }
    case Json::value_t::number_float: {
      double x = a.get<double>(), y = b.get<double>();
      return x == y && std::signbit(x) == std::signbit(y);  // NaN never matches: written as null anyway
    }
    default:
      return a == b;
  }
}

std::string zanuCutBytes(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  size_t pos = maxBytes;
  // A character is at most four bytes: back off to its first byte, never further.
  while (pos > 0 && maxBytes - pos < 3 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return std::string(text.substr(0, pos)) + "…";
}

}  // namespace zanu
