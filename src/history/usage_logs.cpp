#include "history/usage_logs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "core/request_file.h"
#include "base/json_string.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "gateway/history_files.h"

namespace zanu {

namespace {

// Appenders share a log's lock: each line is one write(2) to a file opened for appending,
// which the kernel keeps whole, so they need no turns of their own. A reader holds it alone
// and so never meets a line half written.
std::shared_mutex& usageLogMu() {
  static std::shared_mutex mu;
  return mu;
}

std::shared_mutex& compositionLogMu() {
  static std::shared_mutex mu;
  return mu;
}

void appendLine(std::string_view agent, const char* fileName, std::shared_mutex& mu, std::string line) {
  line += '\n';
  std::shared_lock lock(mu);
  // The history folder is in the agent's workspace: appended link-free, to a regular file of
  // one name only. One write per line, so a line is never split around another writer's.
  auto place = aiGatewayHistoryPlace(trimSpace(agent), fileName);
  if (!place) return;
  (void)appendForeignFile(*place, line);
}

std::string stampIfBlank(const std::string& ts) {
  return isBlank(ts) ? formatRFC3339Nano(nowTime(), true) : ts;
}

// A record's members into a Json object, for toJson; toLine writes the same members with
// JSONCompactObject. One field list serves both.
struct JsonMembers {
  Json& j;
  void string(std::string_view key, std::string_view v) { j[std::string(key)] = std::string(v); }
  void integer(std::string_view key, int64_t v) { j[std::string(key)] = v; }
  void number(std::string_view key, double v) { j[std::string(key)] = v; }
};

template <class Writer>
void usageFields(const agentUsageLogRecord& r, Writer& w) {
  w.string("ts", r.ts);
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) w.string(key, v);
  };
  text("conversation_id", r.conversation_id);
  text("turn_id", r.turn_id);
  text("request_id", r.request_id);
  text("provider", r.provider);
  text("model", r.model);
  text("status", r.status);
  if (r.status_code != 0) w.integer("status_code", r.status_code);
  w.integer("reply_start_ms", r.reply_start_ms);
  w.integer("latency_ms", r.latency_ms);
  w.integer("input_tokens", r.input_tokens);
  w.integer("output_tokens", r.output_tokens);
  w.integer("cache_read_input_tokens", r.cache_read_input_tokens);
  w.integer("cache_creation_input_tokens", r.cache_creation_input_tokens);
  w.integer("total_tokens", r.total_tokens);
  if (r.cost_credit != 0) w.number("cost_credit", r.cost_credit);
}

template <class Writer>
void compositionFields(const agentCompositionRecord& r, Writer& w) {
  w.string("ts", r.ts);
  if (!r.request_id.empty()) w.string("request_id", r.request_id);
  w.string("system_hash", r.system_hash);
  w.string("tools_hash", r.tools_hash);
  w.string("first_msg_hash", r.first_msg_hash);
  w.integer("tools_count", r.tools_count);
  w.integer("msg_count", r.msg_count);
  w.integer("system_est", r.system_est);
  w.integer("tools_est", r.tools_est);
  w.integer("history_est", r.history_est);
  w.integer("input_tokens", r.input_tokens);
  w.integer("cache_read_input_tokens", r.cache_read_input_tokens);
  w.number("hit_rate", r.hit_rate);
  if (!r.first_input_hash.empty()) w.string("first_input_hash", r.first_input_hash);
  if (r.input_count != 0) w.integer("input_count", r.input_count);
}

template <class Record, class Fields>
Json recordJson(const Record& r, Fields fields) {
  Json j = Json::object();
  JsonMembers m{j};
  fields(r, m);
  return j;
}

template <class Record, class Fields>
std::string recordLine(const Record& r, Fields fields) {
  std::string out;
  out.reserve(384);
  JSONCompactObject w(out);
  fields(r, w);
  w.end();
  return out;
}

}  // namespace

Json agentUsageLogRecord::toJson() const {
  return recordJson(*this, [](const auto& r, auto& w) { usageFields(r, w); });
}
std::string agentUsageLogRecord::toLine() const {
  return recordLine(*this, [](const auto& r, auto& w) { usageFields(r, w); });
}
Json agentCompositionRecord::toJson() const {
  return recordJson(*this, [](const auto& r, auto& w) { compositionFields(r, w); });
}
std::string agentCompositionRecord::toLine() const {
  return recordLine(*this, [](const auto& r, auto& w) { compositionFields(r, w); });
}

namespace {

// FNV-1a 64 of an encoding, as sixteen lower-case hex digits ("%016llx" without the format
// parser).
class FnvHash {
 public:
  void add(std::string_view bytes) {
    for (unsigned char c : bytes) {
      h_ ^= c;
      h_ *= 1099511628211ULL;
    }
  }
  std::string hex() const {
    std::string out(16, '0');
    uint64_t h = h_;
    for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<size_t>(i)] = kHexDigits[h & 0xF];
    return out;
  }

 private:
  uint64_t h_ = 14695981039346656037ULL;
};

std::string fnvHex(std::string_view enc) {
  FnvHash h;
  h.add(enc);
  return h.hex();
}

// Code points below U+2E80 count a quarter of a token each, those from it on two thirds of
// one; anything at all counts at least one.
constexpr char32_t kWideFrom = 0x2E80;
int64_t estimateOf(int64_t narrow, int64_t wide, bool empty) {
  int64_t est = narrow / 4 + static_cast<int64_t>(static_cast<double>(wide) / 1.5);
  if (est == 0 && !empty) est = 1;
  return est;
}

// The estimate of an encoding: member order does not change it, so any encoding of the value
// serves.
int64_t tokenEstimateOf(std::string_view enc) {
  int64_t narrow = 0, wide = 0;
  for (size_t i = 0; i < enc.size();) {
    if (size_t run = asciiRunEnd(enc, i); run > i) {  // most of any request
      narrow += static_cast<int64_t>(run - i);
      i = run;
      continue;
    }
    DecodedRune r = decodeRune(enc, i);
    char32_t c = r.valid ? r.rune : 0xFFFD;
    (c >= kWideFrom ? wide : narrow)++;
    i += r.size == 0 ? 1 : r.size;
  }
  return estimateOf(narrow, wide, enc.empty());
}

}  // namespace

namespace {

// A value's hash and estimate, from one encoding; from the memo's entry when the value is the
// one it saw last (the entry then keeps this value).
void valueFigures(const Json* v, agentCompositionMemo::Entry* memo, std::string& hash, int64_t& est) {
  if (!v || v->is_null() || v->is_discarded()) return;
  if (memo && memo->value && *memo->value == *v) {
    hash = memo->hash;
    est = memo->est;
    return;
  }
  std::string enc = toJSONSorted(*v);
  hash = fnvHex(enc);
  est = tokenEstimateOf(enc);
  if (memo) *memo = {*v, hash, est};
}

agentCompositionRecord compositionOf(const Json& body, agentCompositionMemo* memo) {
  agentCompositionRecord r;
  if (!body.is_object()) return r;
  // Each block is encoded once, for its hash and its estimate both: the system prompt and the
  // tools of a coding agent run to tens of kilobytes, the history to megabytes.
  const Json* tools = getMember(body, "tools");
  const Json* messages = getMember(body, "messages");
  {
    // The memo is the agent's, shared by its concurrent turns: held for these two only, not
    // while the history is walked below.
    std::unique_lock<std::mutex> lock;
    if (memo) lock = std::unique_lock(memo->mu);
    valueFigures(getMember(body, "system"), memo ? &memo->system : nullptr, r.system_hash, r.system_est);
    valueFigures(tools, memo ? &memo->tools : nullptr, r.tools_hash, r.tools_est);
  }
  if (messages && messages->is_array() && !messages->empty()) r.first_msg_hash = hashJSON(messages->front());
  if (tools && tools->is_array()) r.tools_count = static_cast<int64_t>(tools->size());
  if (messages && messages->is_array()) r.msg_count = static_cast<int64_t>(messages->size());
  r.history_est = messages ? estJSONTokens(*messages) : 0;
  const Json* input = getMember(body, "input");
  if (input && input->is_array() && !input->empty()) {
    r.first_input_hash = hashJSON(input->front());
    r.input_count = static_cast<int64_t>(input->size());
  }
  return r;
}

}  // namespace

agentCompositionRecord agentCompositionFromBody(const Json& body) { return compositionOf(body, nullptr); }

agentCompositionRecord agentCompositionFromBody(const Json& body, agentCompositionMemo& memo) {
  return compositionOf(body, &memo);
}

void aiGatewayAppendUsageLog(std::string_view agent, agentUsageLogRecord record) {
  if (isBlank(agent)) return;
  record.ts = stampIfBlank(record.ts);
  appendLine(agent, "usage.jsonl", usageLogMu(), record.toLine());
}

void aiGatewayAppendComposition(std::string_view agent, agentCompositionRecord record) {
  if (isBlank(agent)) return;
  record.ts = stampIfBlank(record.ts);
  appendLine(agent, "composition.jsonl", compositionLogMu(), record.toLine());
}

std::string hashJSON(const Json& v) {
  if (v.is_null() || v.is_discarded()) return "";
  // Hashed as it is written: a first message of megabytes is not written out whole.
  FnvHash h;
  toJSONSortedChunks(v, [&h](std::string_view piece) { h.add(piece); });
  return h.hex();
}

int64_t estJSONTokens(const Json& v) {
  if (v.is_null() || v.is_discarded()) return 0;
  // Counted from the value: a conversation is not written out to be counted.
  JSONCodePoints c = countJSONCodePoints(v, kWideFrom);
  return estimateOf(c.below, c.atOrAbove, false);
}

namespace {

// Lines are read leniently: a key of the wrong type counts as absent and a token count given
// as a fraction is truncated toward zero, so an odd line still shows instead of vanishing.
struct UsageDecoder {
  const Json& j;
  std::string text(const char* key) { return getString(j, key); }
  int64_t integer(const char* key) { return getInt(j, key); }
  double number(const char* key) { return getDouble(j, key); }
};

constexpr size_t kUsageLineMax = 1 << 20;

}  // namespace

std::optional<agentUsageLogRecord> agentUsageLogRecord::fromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  UsageDecoder d{j};
  agentUsageLogRecord r;
  r.ts = d.text("ts");
  r.conversation_id = d.text("conversation_id");
  r.turn_id = d.text("turn_id");
  r.request_id = d.text("request_id");
  r.provider = d.text("provider");
  r.model = d.text("model");
  r.status = d.text("status");
  r.status_code = d.integer("status_code");
  r.reply_start_ms = d.integer("reply_start_ms");
  r.latency_ms = d.integer("latency_ms");
  r.input_tokens = d.integer("input_tokens");
  r.output_tokens = d.integer("output_tokens");
  r.cache_read_input_tokens = d.integer("cache_read_input_tokens");
  r.cache_creation_input_tokens = d.integer("cache_creation_input_tokens");
  r.total_tokens = d.integer("total_tokens");
  r.cost_credit = d.number("cost_credit");
  return r;
}

std::optional<agentCompositionRecord> agentCompositionRecord::fromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  UsageDecoder d{j};
  agentCompositionRecord r;
  r.ts = d.text("ts");
  r.request_id = d.text("request_id");
  r.system_hash = d.text("system_hash");
  r.tools_hash = d.text("tools_hash");
  r.first_msg_hash = d.text("first_msg_hash");
  r.tools_count = d.integer("tools_count");
  r.msg_count = d.integer("msg_count");
  r.system_est = d.integer("system_est");
  r.tools_est = d.integer("tools_est");
  r.history_est = d.integer("history_est");
  r.input_tokens = d.integer("input_tokens");
  r.cache_read_input_tokens = d.integer("cache_read_input_tokens");
  r.hit_rate = d.number("hit_rate");
  r.first_input_hash = d.text("first_input_hash");
  r.input_count = d.integer("input_count");
  return r;
}

namespace {

std::atomic<uint64_t> g_usageLogBytesRead{0};
constexpr size_t kBackwardChunk = 64 << 10;
// The most bytes of one over-long line passed over before the read gives up.
constexpr uint64_t kUsageGarbageMax = 16ull << 20;

// Hands each line of an opened file to onLine, the last line first, reading backwards from the
// end in chunks; stops when onLine gives false. Lines of 1 MiB or more are passed over. A log
// only ever grows: what a reader wants is at its end, so its cost follows what it takes.
void readLinesBackward(int fd, const std::function<bool(std::string_view)>& onLine,
                       std::atomic<uint64_t>* bytesRead) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  std::string line;      // the line being gathered, its bytes in file order
  bool tooLong = false;  // a line of 1 MiB or more is dropped whole
  uint64_t passedOver = 0;  // bytes of the over-long line being dropped
  auto finishLine = [&] {
    bool more = tooLong || onLine(line);
    line.clear();
    tooLong = false;
    passedOver = 0;
    return more;
  };
  std::vector<char> buf(kBackwardChunk);
  off_t end = st.st_size;
  while (end > 0) {
    size_t n = static_cast<size_t>(std::min<off_t>(end, static_cast<off_t>(buf.size())));
    off_t start = end - static_cast<off_t>(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, buf.data() + got, n - got, start + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (bytesRead != nullptr) *bytesRead += got;
    if (got < n) return;  // the file shrank or failed: what was read stands
    std::string_view chunk(buf.data(), n);
    while (true) {
      size_t nl = chunk.rfind('\n');
      std::string_view part = nl == std::string_view::npos ? chunk : chunk.substr(nl + 1);
      if (!tooLong) {
        if (line.size() + part.size() >= kUsageLineMax) {
          tooLong = true;
          passedOver = line.size();
          line.clear();
        } else {
          line.insert(0, part);
        }
      }
      if (tooLong) {
        // The log is in the agent's workspace: a huge file with no line end (a sparse file put
        // there) is not a log, and is not read through to its start.
        passedOver += part.size();
        if (passedOver > kUsageGarbageMax) return;
      }
      if (nl == std::string_view::npos) break;
      if (!finishLine()) return;
      chunk = chunk.substr(0, nl);
    }
    end = start;
  }
  finishLine();  // the file's first line
}

// Opens one of an agent's logs for a read (before its lock, without waiting, no link on the
// way: the folder is in the agent's workspace, and a pipe or link in its place is passed over).
std::optional<RequestFile> openAgentLog(std::string_view agent, const char* name) {
  auto place = aiGatewayHistoryPlace(trimSpace(agent), name);
  if (!place) return std::nullopt;
  auto opened = openForeignFile(*place);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

template <typename Record>
bool decodeLine(std::string_view line, const std::function<bool(const Record&)>& fn) {
  std::string t = trimSpace(line);
  if (t.empty()) return true;
  auto parsed = parseJSON(t);
  if (!parsed) return true;
  auto rec = Record::fromJson(*parsed);
  return !rec || fn(*rec);
}

}  // namespace

uint64_t agentUsageLogBytesRead() { return g_usageLogBytesRead.load(); }

std::string agentUsageLogsStamp(std::string_view agent) {
  std::string stamp;
  for (const char* name : {"usage.jsonl", "composition.jsonl"}) {
    auto opened = isBlank(agent) ? std::nullopt : openAgentLog(agent, name);
    if (opened) {
      stamp += std::to_string(opened->st.st_size) + ":" + std::to_string(opened->st.st_ino) + ";";
    } else {
      stamp += "-;";
    }
  }
  return stamp;
}

void agentUsageLogScanBackward(std::string_view agent, const std::function<bool(const agentUsageLogRecord&)>& fn) {
  if (isBlank(agent)) return;
  auto opened = openAgentLog(agent, "usage.jsonl");
  if (!opened) return;
  std::lock_guard lock(usageLogMu());
  readLinesBackward(opened->fd.get(), [&](std::string_view line) { return decodeLine(line, fn); },
                    &g_usageLogBytesRead);
}

void agentCompositionScanBackward(std::string_view agent,
                                  const std::function<bool(const agentCompositionRecord&)>& fn) {
  if (isBlank(agent)) return;
  auto opened = openAgentLog(agent, "composition.jsonl");
  if (!opened) return;
  std::lock_guard lock(compositionLogMu());
  readLinesBackward(opened->fd.get(), [&](std::string_view line) { return decodeLine(line, fn); }, nullptr);
}

std::vector<agentUsageLogRecord> agentUsageLogRead(std::string_view agent, int64_t limit) {
  std::vector<agentUsageLogRecord> out;
  if (limit <= 0) limit = 200;
  const size_t want = static_cast<size_t>(limit);
  agentUsageLogScanBackward(agent, [&](const agentUsageLogRecord& r) {
    out.push_back(r);
    return out.size() < want;
  });
  return out;
}

std::vector<agentCompositionRecord> agentCompositionRead(std::string_view agent, int64_t limit) {
  std::vector<agentCompositionRecord> out;
  if (limit <= 0) limit = 5;
  const size_t want = static_cast<size_t>(limit);
  agentCompositionScanBackward(agent, [&](const agentCompositionRecord& r) {
    out.push_back(r);
    return out.size() < want;
  });
  return out;
}

}  // namespace zanu
