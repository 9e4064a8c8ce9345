#include "gateway/history_files.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/adaptive_mutex.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/foreign_files.h"
#include "core/pane_ids.h"
#include "core/request_file.h"
#include "base/timeutil.h"
#include "core/state_paths.h"
#include "gateway/pane_facts.h"
#include "gateway/value_helpers.h"

namespace zanu {

namespace {

// Older homes of an agent's history, copied from when the current one lacks a file.
constexpr std::string_view kLegacyHomeWorkers = "/home/zanu/workers";
// The largest snapshot file read back; a larger one is refused rather than read whole.
constexpr uint64_t kSnapshotMaxBytes = 256ull << 20;
// Snapshot paths (and their folders) whose last write is remembered: those of the
// conversations being worked on, a few per pane, with room to spare.
constexpr size_t kRecentSnapshotPaths = 1024;
// Decoded snapshot files kept beside their bytes: each pane's current.json and reply.json,
// the files' bytes held at most this much (their records take about as much again).
constexpr size_t kDecodedSnapshotsKept = 256;
constexpr size_t kDecodedSnapshotsBytes = 8u << 20;

// A temporary name no other writer uses: the time alone can repeat within one clock tick.
std::string uniqueSuffix() {
  static std::atomic<uint64_t> counter{0};
  static const std::string pid = std::to_string(::getpid());  // one call, not one per file
  return std::to_string(unixNanos(nowTime())) + "." + pid + "." + std::to_string(counter.fetch_add(1));
}

// A table of paths split over stripes, each with its own lock: every turn's writes look up
// and note their paths, and concurrent turns (of other conversations, or other agents) then
// do not queue on one lock. With a cap, each stripe keeps the paths used lately: new ones go
// to a young table, and when that holds half the stripe's share it becomes the old one (the
// old one's paths not used since are let go); a path found in the old table moves back.
template <class Value>
class StripedPaths {
 public:
  static constexpr size_t kStripes = 64;
  struct Stripe {
    AdaptiveMutex mu;
    std::unordered_map<std::string, Value> byPath;
    std::unordered_map<std::string, Value> older;
    size_t share = 0;  // 0: no cap (the table's users take their paths out)
    Value* find(const std::string& path) {
      if (auto it = byPath.find(path); it != byPath.end()) return &it->second;
      auto it = older.find(path);
      if (it == older.end()) return nullptr;
      auto node = older.extract(it);
      roomFor(path);
      return &byPath.insert(std::move(node)).position->second;
    }
    Value& at(const std::string& path) {
      if (Value* v = find(path)) return *v;
      roomFor(path);
      return byPath[path];
    }
    void erase(const std::string& path) {
      byPath.erase(path);
      older.erase(path);
    }
    size_t size() const { return byPath.size() + older.size(); }

   private:
    void roomFor(const std::string& path) {
      if (share == 0 || byPath.size() < std::max<size_t>(1, share / 2) || byPath.contains(path)) return;
      older.clear();
      std::swap(older, byPath);
    }
  };
  explicit StripedPaths(size_t cap = 0) {
    for (auto& s : stripes_) s.share = cap == 0 ? 0 : std::max<size_t>(2, cap / kStripes);
  }
  Stripe& of(const std::string& path) { return stripes_[std::hash<std::string>{}(path) % kStripes]; }
  // Paths held over all stripes (tests).
  size_t size() {
    size_t n = 0;
    for (auto& s : stripes_) {
      std::lock_guard lock(s.mu);
      n += s.size();
    }
    return n;
  }

 private:
  Stripe stripes_[kStripes];
};

// What this process last wrote to each snapshot path (size and a hash of the bytes): new
// bytes that differ from it are written without first reading the file back.
class LastWrites {
 public:
  bool maybeSame(const std::string& path, std::string_view data) {
    auto& s = paths_.of(path);
    std::lock_guard lock(s.mu);
    const Entry* e = s.find(path);
    return e == nullptr || (e->size == data.size() && e->hash == hashOf(data));
  }
  bool knows(const std::string& path) {
    auto& s = paths_.of(path);
    std::lock_guard lock(s.mu);
    return s.find(path) != nullptr;
  }
  void wrote(const std::string& path, std::string_view data) {
    const Entry e{data.size(), hashOf(data)};
    auto& s = paths_.of(path);
    std::lock_guard lock(s.mu);
    s.at(path) = e;
  }
  size_t size() { return paths_.size(); }

 private:
  struct Entry {
    size_t size = 0;
    uint64_t hash = 0;
  };
  // Four independent lanes of 8-byte words: a snapshot of megabytes is hashed in a fraction of
  // the time its writing takes (a byte at a time, the hash cost more than the write).
  static uint64_t hashOf(std::string_view data) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
    uint64_t h[4] = {0x243F6A8885A308D3ULL, 0x13198A2E03707344ULL, 0xA4093822299F31D0ULL, 0x082EFA98EC4E6C89ULL};
    const char* p = data.data();
    const size_t n = data.size();
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
      for (int l = 0; l < 4; ++l) {
        uint64_t w;
        std::memcpy(&w, p + i + 8 * l, 8);
        h[l] = (h[l] ^ w) * kMul;
        h[l] ^= h[l] >> 29;
      }
    }
    uint64_t t = 14695981039346656037ULL;
    for (; i < n; ++i) {
      t ^= static_cast<unsigned char>(p[i]);
      t *= 1099511628211ULL;
    }
    uint64_t out = n;
    for (uint64_t x : {h[0], h[1], h[2], h[3], t}) {
      out = (out ^ x) * kMul;
      out ^= out >> 31;
    }
    return out;
  }
  // The snapshot paths of the conversations being worked on: a few per pane. A path let go
  // costs one read of the file at its next write.
  StripedPaths<Entry> paths_{kRecentSnapshotPaths};
};

LastWrites& lastWrites() {
  static auto* w = new LastWrites;  // never destroyed: writers may run during exit
  return *w;
}

// The snapshot folders this process wrote in, and whether it made them (a new conversation's):
// a file in a folder it made and has not written is not there yet, so it is put in place
// without a look for an older one; a folder not seen yet is made before a file is tried in it.
class FreshFolders {
 public:
  // Whether the folder was seen, and when seen whether this process made it.
  std::optional<bool> made(const std::string& dir) {
    auto& s = dirs_.of(dir);
    std::lock_guard lock(s.mu);
    const bool* made = s.find(dir);
    if (made == nullptr) return std::nullopt;
    return *made;
  }
  void saw(const std::string& dir, bool made) {
    auto& s = dirs_.of(dir);
    std::lock_guard lock(s.mu);
    bool* had = s.find(dir);
    if (had != nullptr) *had = *had || made;
    else s.at(dir) = made;
  }
  // A folder that went away (a cleared conversation): looked at afresh next time.
  void forget(const std::string& dir) {
    auto& s = dirs_.of(dir);
    std::lock_guard lock(s.mu);
    s.erase(dir);
  }
  size_t size() { return dirs_.size(); }

 private:
  // A folder let go is looked at again (made, or found) at its next write.
  StripedPaths<bool> dirs_{kRecentSnapshotPaths};
};

FreshFolders& freshFolders() {
  static auto* f = new FreshFolders;  // never destroyed: writers may run during exit
  return *f;
}

// Agents whose older layouts were looked for and none found, with the directory they had:
// nothing makes those folders any more, so the lookup is not repeated for every write.
class MigrationsChecked {
 public:
  bool seen(std::string_view agent, const std::string& dir) {
    std::lock_guard lock(mu_);
    auto it = byAgent_.find(agent);
    return it != byAgent_.end() && it->second == dir;
  }
  void mark(std::string_view agent, const std::string& dir) {
    std::lock_guard lock(mu_);
    if (byAgent_.size() >= 4096) byAgent_.clear();
    byAgent_.insert_or_assign(std::string(agent), dir);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> byAgent_;
};

MigrationsChecked& migrationsChecked() {
  static auto* m = new MigrationsChecked;
  return *m;
}

bool lstatOK(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool missing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string workersFolder(std::string_view agent) {
  return pathJoin({statePaths().workersDir, agent});
}

// Where a file stood when it was last written or read: its identity, size and change time.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  int64_t mtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// What a write of a snapshot tells its caller: before its bytes are put in place, where they
// will stand (so that a reader who finds them there may know them at once), and once they are,
// the same stamp. Neither when the bytes were there already or a newer turn's were.
struct Landing {
  std::function<void(const FileStamp&)> before;
  std::optional<FileStamp> stamp;
};

std::optional<FileStamp> stampOfStat(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size,
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<FileStamp> stampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stampOfStat(st);
}

std::optional<FileStamp> stampOfFD(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return stampOfStat(st);
}

struct FileText {
  std::string text;
  std::optional<Error> err;
  bool notExist = false;
  std::optional<FileStamp> stamp;  // the file read, when nothing wrote to it during the read
};

// A history folder (or one below it) as a place below its workspace, which the agent writes.
ForeignPath historyFolderPlace(const std::string& dir) {
  static constexpr std::string_view kMark = "/.zanu/history";
  const size_t at = dir.rfind(kMark);
  const size_t after = at == std::string::npos ? 0 : at + kMark.size();
  if (at == std::string::npos || at == 0 || (after < dir.size() && dir[after] != '/')) {
    return ForeignPath{pathDir(dir), pathBase(dir)};
  }
  return ForeignPath{dir.substr(0, at), dir.substr(at + 1)};
}

// A history file as a place below its workspace, which the agent writes: nothing on the way is
// followed. A top-level snapshot ("current.json", "reply.json") is a link the server makes to
// "chat/<conversation>/<name>": one of that shape is read as its target's place (walked
// link-free in turn); any other link is refused when opened.
ForeignPath historyPlaceOf(const std::string& path) {
  static constexpr std::string_view kMark = "/.zanu/history/";
  const size_t at = path.rfind(kMark);
  if (at == std::string::npos || at == 0) return ForeignPath{pathDir(path), pathBase(path)};
  ForeignPath p{path.substr(0, at), path.substr(at + 1)};
  const std::string inHistory = path.substr(at + kMark.size());
  // Only the two snapshots are the server's links; a log or any other name is never looked up.
  if (inHistory != "current.json" && inHistory != "reply.json") return p;
  char buf[256];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return p;
  const std::string_view target(buf, static_cast<size_t>(n));
  const std::string suffix = "/" + inHistory;
  if (!target.starts_with("chat/") || !target.ends_with(suffix)) return p;
  const std::string_view conv = target.substr(5, target.size() - 5 - suffix.size());
  if (conv.empty() || sanitizeConvID(conv) != conv) return p;
  p.rel = ".zanu/history/" + std::string(target);
  return p;
}

FileText readWhole(const std::string& path) {
  FileText out;
  // Link-free and without waiting: a pipe an agent leaves in its history folder never holds a
  // reader, a link of its own is never followed, a file past the bound is not read.
  auto opened = openForeignFile(historyPlaceOf(path));
  if (!opened) {
    out.notExist = opened.error().kind == FileRefusal::Kind::Missing;
    out.err = Error("open " + path + ": " + opened.error().refusalText());
    return out;
  }
  if (static_cast<uint64_t>(opened->st.st_size) > kSnapshotMaxBytes) {
    out.err = Error("read " + path + ": " + FileRefusal{FileRefusal::Kind::TooLarge, 0, std::to_string(kSnapshotMaxBytes)}.refusalText());
    return out;
  }
  const int fd = opened->fd.release();
  const std::optional<FileStamp> before = stampOfStat(opened->st);  // taken as it was opened
  if (before && before->size > 0) out.text.reserve(static_cast<size_t>(before->size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = Error("read " + path + ": " + errnoText(errno));
      out.text.clear();
      break;
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<size_t>(n));
  }
  if (!out.err && before && stampOfFD(fd) == before) out.stamp = before;
  ::close(fd);
  return out;
}

// The history directory without the migrations.
std::string historyDirFor(std::string_view agent) {
  std::string base;
  if (paneRowsAvailable()) base = trimSpace(paneRowWorkspace(agent));
  if (base.empty()) base = workersFolder(agent);
  return pathJoin({base, ".zanu", "history"});
}

// True when an older place exists (its files may still be copied on a later lookup).
bool migrateOlderLayouts(std::string_view agent, const std::string& h) {
  bool found = false;
  std::string runtime = pathJoin({builtinWorkerRuntimeDir(std::string(agent)), "history"});
  if (runtime != h && exists(runtime)) {
    found = true;
    // The worker folder is an agent's place too: both ".zanu" folders are opened link-free and
    // the "history" entry is moved between them as it stands (a link moved is still a link,
    // which the history readers refuse), so no folder elsewhere is ever carried in.
    const ForeignPath target = historyFolderPlace(h).parent();
    if (missing(h) && makeForeignDirs(target)) {
      auto from = openForeignDir({statePaths().workersDir, std::string(agent) + "/.zanu"}, false);
      auto to = openForeignDir(target, false);
      if (from && to) (void)::renameat(from->get(), "history", to->get(), "history");
    }
  }
  const std::string workers = workersFolder(agent);
  const std::string legacyHome = pathJoin({kLegacyHomeWorkers, agent});
  for (const std::string& older : {pathJoin({workers, ".history"}), pathJoin({workers, "history"}),
                                   pathJoin({legacyHome, ".history"}), pathJoin({legacyHome, "history"})}) {
    if (older == h || !exists(older)) continue;
    found = true;
    if (!makeForeignDirs(historyFolderPlace(h))) break;
    // Both places are the agent's to write: the copy is read link-free, within the bound, and
    // made as a new file (a link or anything else at the name stays as it is).
    const std::string olderRoot = pathDir(older);
    for (const char* name : {"current.json", "system_prompt.txt"}) {
      std::string from = pathJoin({older, name}), to = pathJoin({h, name});
      if (!exists(from) || exists(to)) continue;
      auto bytes = readForeignFile({olderRoot, pathBase(older) + "/" + name}, kSnapshotMaxBytes);
      if (bytes) (void)createForeignFile(historyPlaceOf(to), *bytes);
    }
  }
  return found;
}

std::string conversationDirIn(const std::string& h, std::string_view conversationID) {
  return pathJoin({h, "chat", sanitizeConvID(conversationID)});
}

// The last record decoded from each snapshot path with the bytes it came from: every turn
// reads the previous reply, most often the very bytes read or written there last, and
// comparing bytes costs far less than decoding them again.
template <typename T>
class DecodedSnapshots {
 public:
  std::optional<T> record(const std::string& path, std::string_view text) {
    std::vector<Entry> dropped;  // freed after the lock
    std::lock_guard lock(mu_);
    auto it = young_.find(path);
    if (it == young_.end()) {
      auto old = old_.find(path);
      if (old == old_.end() || old->second.text != text) return std::nullopt;
      // Used again: back to the young table.
      Entry e = std::move(old->second);
      oldBytes_ -= e.bytes();
      old_.erase(old);
      T out = e.record;
      putLocked(path, std::move(e), dropped);
      return out;
    }
    if (it->second.text != text) return std::nullopt;
    return it->second.record;
  }
  void keep(const std::string& path, std::string text, T record) {
    Entry entry{std::move(text), std::move(record)};
    std::vector<Entry> dropped;  // freed after the lock
    std::lock_guard lock(mu_);
    putLocked(path, std::move(entry), dropped);
  }
  // Entries and their file bytes held (tests).
  std::pair<size_t, size_t> held() {
    std::lock_guard lock(mu_);
    return {young_.size() + old_.size(), youngBytes_ + oldBytes_};
  }

 private:
  struct Entry {
    std::string text;
    T record;
    size_t bytes() const { return text.size(); }
  };
  // The young table takes new entries; at half the bound (in entries or bytes) it becomes the
  // old one and the old one's entries not used since go.
  void putLocked(const std::string& path, Entry entry, std::vector<Entry>& dropped) {
    if (auto old = old_.find(path); old != old_.end()) {
      oldBytes_ -= old->second.bytes();
      dropped.push_back(std::move(old->second));
      old_.erase(old);
    }
    auto it = young_.find(path);
    if (it != young_.end()) {
      youngBytes_ -= it->second.bytes();
      dropped.push_back(std::move(it->second));
      young_.erase(it);
    }
    if (young_.size() + 1 > kDecodedSnapshotsKept / 2 || youngBytes_ + entry.bytes() > kDecodedSnapshotsBytes / 2) {
      for (auto& [k, e] : old_) dropped.push_back(std::move(e));
      old_.clear();
      std::swap(old_, young_);
      oldBytes_ = youngBytes_;
      youngBytes_ = 0;
    }
    youngBytes_ += entry.bytes();
    young_.emplace(path, std::move(entry));
  }
  std::mutex mu_;
  std::unordered_map<std::string, Entry> young_, old_;
  size_t youngBytes_ = 0, oldBytes_ = 0;
};

template <typename T>
DecodedSnapshots<T>& decodedSnapshots() {
  static auto* d = new DecodedSnapshots<T>;  // never destroyed: readers may run during exit
  return *d;
}

// Files above this size are decoded each time rather than kept twice.
constexpr size_t kDecodedSnapshotKeepBytes = 256u << 10;

// The record of a snapshot file's text as read from path.
template <typename T>
aiGatewaySnapshotRead<T> decodeSnapshot(const std::string& path, const char* name, FileText f) {
  aiGatewaySnapshotRead<T> out;
  if (f.err) {
    out.err = f.err;
    out.notExist = f.notExist;
    return out;
  }
  if (isBlank(f.text)) return out;
  const bool keep = f.text.size() <= kDecodedSnapshotKeepBytes;
  if (keep) {
    if (auto r = decodedSnapshots<T>().record(path, f.text)) {
      out.record = std::move(*r);
      return out;
    }
  }
  auto parsed = parseJSON(f.text);
  if (!parsed) {
    out.err = Error(std::string("decode ") + name + ": invalid JSON");
    return out;
  }
  if (!parsed->is_object()) {
    // A JSON null decodes to the empty record; any other non-object does not decode.
    if (!parsed->is_null()) out.err = Error(std::string("decode ") + name + ": not a JSON object");
    return out;
  }
  out.record = T::fromJson(std::move(*parsed));
  if (keep) decodedSnapshots<T>().keep(path, std::move(f.text), T(out.record));
  return out;
}

template <typename T>
aiGatewaySnapshotRead<T> readSnapshot(std::string_view agent, const char* name,
                                      std::optional<FileStamp>* stamp = nullptr) {
  aiGatewaySnapshotRead<T> out;
  std::string h = aiGatewayHistoryDir(agent);
  if (h.empty()) {
    out.err = Error(std::string(kInvalidAgentID));
    return out;
  }
  const std::string path = pathJoin({h, name});
  FileText f = readWhole(path);
  if (stamp) *stamp = f.stamp;
  return decodeSnapshot<T>(path, name, std::move(f));
}

// A reply as the live store keeps it, shared by its entries and readers.
struct KeptReply {
  std::shared_ptr<const aiGatewayReplySnapshot> reply;
  bool whole = true;  // false: the reply's texts and items were left out
};

struct LiveEntry {
  KeptReply kept;
  uint64_t order = 0;               // the writing turn's order (0: unordered)
  uint64_t generation = 0;          // raised by each store
  std::optional<FileStamp> stamp;   // reply.json as this entry's write left it
};

// Entries hold their reply behind a shared pointer: a reader takes the pointer under the lock
// and copies what it needs after, so every turn's store and read hold the lock only for a
// pointer swap or copy.
struct LiveReplies {
  AdaptiveMutex mu;
  std::map<std::string, LiveEntry, std::less<>> byAgent;
  // The replies the agent's last writes left in reply.json while a newer turn's entry held
  // the place above (concurrent turns), newest first: the file holds one of them while its
  // stamp holds. A write whose entry is the agent's own clears them.
  std::map<std::string, std::vector<LiveEntry>, std::less<>> landed;
  uint64_t generations = 0;
};

LiveReplies& liveReplies() {
  static LiveReplies store;
  return store;
}

// Bytes of text a reply holds in its answer, thinking, tool calls and items.
size_t textBytes(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get_ref<const std::string&>().size();
    case Json::value_t::object: {
      size_t n = 0;
      for (const auto& [k, item] : v.items()) n += k.size() + textBytes(item);
      return n;
    }
    case Json::value_t::array: {
      size_t n = 0;
      for (const auto& item : v) n += textBytes(item);
      return n;
    }
    default:
      return 8;
  }
}

size_t replyTextBytes(const aiGatewayReplySnapshot& r) {
  size_t n = r.answer.size() + r.thinking.size();
  for (const auto& c : r.tool_calls) n += c.tool_id.size() + c.tool_name.size() + c.arguments.size();
  for (const auto& item : r.items) n += textBytes(item);
  return n;
}

// The reply without its answer, thinking, tool calls and items: what a later turn reads of it.
aiGatewayReplySnapshot replyHead(const aiGatewayReplySnapshot& r) {
  aiGatewayReplySnapshot h;
  h.turn_id = r.turn_id;
  h.conversation_id = r.conversation_id;
  h.history_id = r.history_id;
  h.status = r.status;
  h.started_at = r.started_at;
  h.updated_at = r.updated_at;
  h.http_requests = r.http_requests;
  h.usage = r.usage;
  h.input_tokens = r.input_tokens;
  h.output_tokens = r.output_tokens;
  h.cache_creation_input_tokens = r.cache_creation_input_tokens;
  h.cache_read_input_tokens = r.cache_read_input_tokens;
  h.total_tokens = r.total_tokens;
  h.cost_credit = r.cost_credit;
  h.last_usage = r.last_usage;
  h.last_input_tokens = r.last_input_tokens;
  h.last_output_tokens = r.last_output_tokens;
  h.last_total_tokens = r.last_total_tokens;
  h.last_cost_credit = r.last_cost_credit;
  h.models = r.models;
  h.model = r.model;
  h.request_count = r.request_count;
  h.status_map = r.status_map;
  h.last_stop_reason = r.last_stop_reason;
  return h;
}

// The store keeps a large reply's head only: reply.json holds the rest, and a process that
// kept every agent's last reply whole would hold the largest reply of each agent for good.
constexpr size_t kLiveWholeBytes = 256u << 10;

// What the store keeps of a reply: the whole reply, or its head when its texts are large.
KeptReply keptReplyOf(aiGatewayReplySnapshot&& reply) {
  if (replyTextBytes(reply) <= kLiveWholeBytes) return {std::make_shared<const aiGatewayReplySnapshot>(std::move(reply)), true};
  return {std::make_shared<const aiGatewayReplySnapshot>(replyHead(reply)), false};
}
KeptReply keptReplyOf(const aiGatewayReplySnapshot& reply) {
  if (replyTextBytes(reply) <= kLiveWholeBytes) return {std::make_shared<const aiGatewayReplySnapshot>(reply), true};
  return {std::make_shared<const aiGatewayReplySnapshot>(replyHead(reply)), false};
}

// Concurrent turns of an agent land their writes one after another while a newer turn's
// entry holds the place above: the last few are kept, so that whichever of them the file
// holds when the next turn starts is known without reading it back.
constexpr size_t kLandedKept = 3;

// Keeps entry (moved from) as the newest landed one; replaced entries go back in entry, to be
// freed after the lock.
void keepLandedLocked(LiveReplies& store, const std::string& id, LiveEntry& entry) {
  std::vector<LiveEntry>& ring = store.landed[id];
  std::erase_if(ring, [&](const LiveEntry& e) { return e.stamp == entry.stamp; });
  ring.insert(ring.begin(), std::move(entry));
  entry = LiveEntry{};
  if (ring.size() > kLandedKept) {
    entry = std::move(ring.back());
    ring.pop_back();
  }
}

// Stores the entry unless a newer turn's is there; the generation of the entry stored, or 0.
uint64_t storeLive(std::string_view agent, KeptReply kept, uint64_t order) {
  std::string id = trimSpace(agent);
  if (id.empty()) return 0;
  auto& store = liveReplies();
  LiveEntry entry{std::move(kept), order, 0, std::nullopt};
  {
    std::lock_guard lock(store.mu);
    LiveEntry& slot = store.byAgent[id];
    if (order != 0 && slot.order > order) return 0;  // a newer turn's reply is there
    if (order == 0) entry.order = slot.order;        // a reader's or other writer's: no turn's
    entry.generation = ++store.generations;
    // The entry it replaces is freed after the lock: readers do not wait for that. One that
    // reply.json holds stays known while the file does (a turn begun beside another).
    std::swap(slot, entry);
    if (entry.stamp) keepLandedLocked(store, id, entry);
    return slot.generation;
  }
}

// Notes where reply.json stood when the entry of this generation was written or read from it;
// false when that entry is no longer the agent's. The landed ones are older: they go.
bool stampLive(std::string_view agent, uint64_t generation, std::optional<FileStamp> stamp) {
  if (generation == 0 || !stamp) return false;
  const std::string id = trimSpace(agent);
  auto& store = liveReplies();
  std::vector<LiveEntry> older;  // freed after the lock
  std::lock_guard lock(store.mu);
  auto it = store.byAgent.find(id);
  if (it == store.byAgent.end() || it->second.generation != generation) return false;
  it->second.stamp = stamp;
  if (auto l = store.landed.find(id); l != store.landed.end()) std::swap(l->second, older);
  return true;
}

// Keeps the reply a write left in the file at stamp, for the next turn to find without
// reading it back.
void keepLanded(std::string_view agent, KeptReply kept, const FileStamp& stamp) {
  std::string id = trimSpace(agent);
  if (id.empty()) return;
  LiveEntry entry{std::move(kept), 0, 0, stamp};
  auto& store = liveReplies();
  std::lock_guard lock(store.mu);
  keepLandedLocked(store, id, entry);  // an entry dropped is freed after the lock
}


}  // namespace

bool aiGatewayValidAgentID(std::string_view agent) { return validAgentFolderID(agent); }

namespace {

// The orders handed out and not yet done, the oldest first.
struct RunningOrders {
  std::mutex mu;
  uint64_t last = 0;
  std::set<uint64_t> running;
};
RunningOrders& runningOrders() {
  static auto* r = new RunningOrders;  // never destroyed: turns may end during exit
  return *r;
}

}  // namespace

uint64_t aiGatewayNextWriteOrder() {
  auto& r = runningOrders();
  std::lock_guard lock(r.mu);
  r.running.insert(++r.last);
  return r.last;
}

void aiGatewayWriteOrderDone(uint64_t order) {
  auto& r = runningOrders();
  std::lock_guard lock(r.mu);
  r.running.erase(order);
}

uint64_t aiGatewayOldestRunningOrder() {
  auto& r = runningOrders();
  std::lock_guard lock(r.mu);
  return r.running.empty() ? r.last + 1 : *r.running.begin();
}


std::string sanitizeConvID(std::string_view conversationID) {
  std::string id = trimSpace(conversationID);
  if (id.empty()) return "_nil";
  std::string out;
  for (size_t i = 0; i < id.size();) {
    DecodedRune r = decodeRune(id, i);
    char32_t c = r.valid ? r.rune : 0xFFFD;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    out += keep ? static_cast<char>(c) : '_';
    i += r.size == 0 ? 1 : r.size;
  }
  return out;
}

// The history folders found under the thread's outermost aiGatewayHistoryDirScope.
struct HistoryDirMemo : std::map<std::string, std::string, std::less<>> {};

aiGatewayHistoryDirScope::aiGatewayHistoryDirScope() = default;
aiGatewayHistoryDirScope::~aiGatewayHistoryDirScope() = default;

std::string aiGatewayHistoryDir(std::string_view agent) {
  if (!aiGatewayValidAgentID(agent)) return "";
  HistoryDirMemo* memo = ThreadMemoScope<HistoryDirMemo>::current();
  if (memo != nullptr) {
    if (auto it = memo->find(agent); it != memo->end()) return it->second;
  }
  std::string h = historyDirFor(agent);
  if (!migrationsChecked().seen(agent, h) && !migrateOlderLayouts(agent, h)) migrationsChecked().mark(agent, h);
  if (memo != nullptr) memo->emplace(std::string(agent), h);
  return h;
}

std::optional<ForeignPath> aiGatewayHistoryPlace(std::string_view agent, std::string_view rel) {
  std::string h = aiGatewayHistoryDir(agent);
  if (h.empty()) return std::nullopt;
  return historyPlaceOf(pathJoin({h, rel}));
}

std::string aiGatewayConversationDir(std::string_view agent, std::string_view conversationID) {
  std::string h = aiGatewayHistoryDir(agent);
  return h.empty() ? h : conversationDirIn(h, conversationID);
}

std::string aiGatewayReplySnapshotPath(std::string_view agent) {
  std::string h = aiGatewayHistoryDir(agent);
  return h.empty() ? h : pathJoin({h, "reply.json"});
}

std::string aiGatewaySystemPromptPath(std::string_view agent) {
  std::string h = aiGatewayHistoryDir(agent);
  return h.empty() ? h : pathJoin({h, "system_prompt.txt"});
}

namespace {

// The newest turn whose write landed on each ordered path. A turn's write of a snapshot
// carries the turn's order (later turns have higher ones); one older than the write already
// in place is dropped, so a turn that finishes late never puts back its older record. The
// lock is held only to compare and to rename (or link) into place, never while bytes are
// written.
class OrderedPaths {
 public:
  // Locks the path's order; admitted when no newer write landed there. An admitted caller
  // lands its write and calls landed() before the lock goes.
  std::unique_lock<AdaptiveMutex> enter(const std::string& path, uint64_t order, bool& admitted) {
    auto& s = of(path);
    std::unique_lock lock(s.mu);
    auto it = s.byPath.find(path);
    admitted = it == s.byPath.end() || it->second <= order;
    return lock;
  }
  // A landed order older than every turn still running is overtaken by any write to come: the
  // stripe lets such paths go, oldest landing first, as each landing comes in. So the table
  // holds the paths written since the oldest running turn began (at most its cap, should a
  // turn never end), and a few per stripe from before.
  void landed(const std::string& path, uint64_t order) {
    auto& s = of(path);
    if (s.byPath.size() >= kStripeCap && !s.byPath.contains(path)) {
      s.byPath.clear();
      s.landings.clear();
    }
    s.byPath[path] = order;
    s.landings.emplace_back(order, path);
    const uint64_t oldest = aiGatewayOldestRunningOrder();
    while (!s.landings.empty() && s.landings.front().first < oldest) {
      auto it = s.byPath.find(s.landings.front().second);
      if (it != s.byPath.end() && it->second == s.landings.front().first) s.byPath.erase(it);
      s.landings.pop_front();
    }
    // A path landed again leaves its earlier landing with nothing to let go: while a long turn
    // runs, the same few paths written over and over would pile those up without end. Past
    // twice the paths held, only each path's latest landing stays.
    if (s.landings.size() > 2 * s.byPath.size() + 8) {
      std::erase_if(s.landings, [&](const auto& l) {
        auto it = s.byPath.find(l.second);
        return it == s.byPath.end() || it->second != l.first;
      });
    }
  }
  // Paths held, or (landings) the landings noted for them.
  size_t size(bool landings = false) {
    size_t n = 0;
    for (auto& s : stripes_) {
      std::lock_guard lock(s.mu);
      n += landings ? s.landings.size() : s.byPath.size();
    }
    return n;
  }

 private:
  static constexpr size_t kStripes = 64;
  static constexpr size_t kStripeCap = (64u << 10) / kStripes;
  struct Stripe {
    AdaptiveMutex mu;
    std::unordered_map<std::string, uint64_t> byPath;
    std::deque<std::pair<uint64_t, std::string>> landings;  // in the order they came
  };
  Stripe& of(const std::string& path) { return stripes_[std::hash<std::string>{}(path) % kStripes]; }
  Stripe stripes_[kStripes];
};

OrderedPaths& orderedPaths() {
  static auto* o = new OrderedPaths;
  return *o;
}

// The file's folder opened below the workspace without following a link, made (with the
// folders on its way) when missing. made: whether this call made it. The folder is kept open
// for the turn's other writes and for later turns while it stands where it was.
Result<ForeignDir> openHistoryFolder(const std::string& dir, bool& made) {
  auto fd = openForeignDir(historyFolderPlace(dir), true, 0755, &made);
  if (!fd) {
    const int err = fd.error();
    return fail("open " + dir + ": " + (err == EXDEV || err == ELOOP ? std::string("a link on the path is not followed")
                                                                     : errnoText(err)));
  }
  return std::move(*fd);
}

// The temporary file written whole, made new (O_EXCL, no link followed) in the folder opened
// link-free; the folder's descriptor is handed back for the rename. madeFolder: whether the
// folder was made. written: where the file stands once whole (a rename keeps its identity, size
// and change time).
Status writeTemporary(const std::string& tmp, std::string_view data, ForeignDir& dirOut, bool* madeFolder = nullptr,
                      std::optional<FileStamp>* written = nullptr) {
  const std::string dir = pathDir(tmp);
  const std::string name = pathBase(tmp);
  int fd = -1;
  Result<ForeignDir> folder;
  for (int attempt = 0;;) {
    bool made = false;
    folder = openHistoryFolder(dir, made);
    if (!folder) return std::unexpected(folder.error());
    if (madeFolder && made) *madeFolder = true;
    // own-place: a fresh name made with O_EXCL in the history folder opened without links
    fd = ::openat(folder->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) break;
    const int err = errno;
    // The folder kept from an earlier write was removed since: opened (made) again.
    if (foreignDirGone(*folder, historyFolderPlace(dir), err, attempt)) continue;
    return fail("open " + tmp + ": " + errnoText(err));
  }
  const int dfd = folder->get();
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlinkat(dfd, name.c_str(), 0);
      return fail("write " + tmp + ": " + errnoText(err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (written) *written = stampOfFD(fd);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlinkat(dfd, name.c_str(), 0);
    return fail("close " + tmp + ": " + errnoText(err));
  }
  dirOut = std::move(*folder);
  return {};
}

// replaceBySwap within one opened folder: an existing file (or link) at to is swapped out and
// removed; nothing there, a plain rename. 0 or an errno.
int replaceBySwapAt(int dfd, const std::string& from, const std::string& to) {
  if (::renameat2(dfd, from.c_str(), dfd, to.c_str(), RENAME_EXCHANGE) == 0) {
    if (::unlinkat(dfd, from.c_str(), 0) == 0) return 0;
    int err = errno;
    ::renameat2(dfd, from.c_str(), dfd, to.c_str(), RENAME_EXCHANGE);
    return err;
  }
  if (errno != ENOENT && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  return ::renameat(dfd, from.c_str(), dfd, to.c_str()) == 0 ? 0 : errno;
}

// landing: where the file stands when these bytes were put in place by this call (none when
// they were there already or a newer turn's were).
Status writeJSONBytesAtomic(const std::string& path, std::string_view data, uint64_t order = 0,
                            Landing* landing = nullptr) {
  // A file that already holds these bytes is left alone: reading it costs far less than
  // replacing it. Only bytes that may equal what this process wrote there last are compared.
  auto holdsAlready = [&] {
    struct stat before;
    if (!lstatOK(path, before) || !S_ISREG(before.st_mode) || static_cast<size_t>(before.st_size) != data.size()) {
      return false;
    }
    FileText old = readWhole(path);
    return !old.err && old.text == data;
  };
  const bool known = lastWrites().knows(path);
  if (known && lastWrites().maybeSame(path, data) && holdsAlready()) {
    lastWrites().wrote(path, data);
    return {};
  }
  std::string tmp = path + ".tmp." + uniqueSuffix();
  const std::string tmpName = pathBase(tmp), name = pathBase(path);
  bool madeFolder = false;
  std::optional<FileStamp> written;
  ForeignDir folder;
  if (auto st = writeTemporary(tmp, data, folder, &madeFolder, landing ? &written : nullptr); !st) return st;
  const int dfd = folder.get();
  const std::string dir = pathDir(path);
  freshFolders().saw(dir, madeFolder);
  // A file this process has not written is looked at only where it may be: not in a folder
  // this process made (a new conversation's files are not looked for, nor swapped with).
  const bool absent = !known && (madeFolder || freshFolders().made(dir).value_or(false));
  if (!known && !absent && holdsAlready()) {
    ::unlinkat(dfd, tmpName.c_str(), 0);
    lastWrites().wrote(path, data);
    return {};
  }
  std::unique_lock<AdaptiveMutex> ordered;
  if (order != 0) {
    bool admitted = false;
    ordered = orderedPaths().enter(path, order, admitted);
    if (!admitted) {
      ::unlinkat(dfd, tmpName.c_str(), 0);  // a newer turn's record is in place
      return {};
    }
  }
  if (landing && landing->before && written) landing->before(*written);
  // Swapped in: a snapshot is replaced every turn, so most versions never need to reach the
  // disk, and a rename over the old one would force each out. Nothing to swap with is renamed.
  if (int err = absent ? (::renameat(dfd, tmpName.c_str(), dfd, name.c_str()) == 0 ? 0 : errno)
                       : replaceBySwapAt(dfd, tmpName, name);
      err != 0) {
    ::unlinkat(dfd, tmpName.c_str(), 0);
    return fail("rename " + tmp + " " + path + ": " + errnoText(err));
  }
  if (order != 0) orderedPaths().landed(path, order);
  lastWrites().wrote(path, data);
  if (landing) landing->stamp = written;
  return {};
}

// readlink's answer for a top-level file: its link target, or none when it is no link.
std::optional<std::string> linkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

bool textIsUTF8(std::string_view s) {
  for (size_t i = asciiRunEnd(s, 0); i < s.size(); i = asciiRunEnd(s, i)) {
    DecodedRune r = decodeRune(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

}  // namespace

bool aiGatewayWritesAsDecoded(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return textIsUTF8(v.get_ref<const std::string&>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      return std::isfinite(d) && !(d == 0 && std::signbit(d));
    }
    case Json::value_t::object:
      for (const auto& [k, item] : v.items()) {
        if (!textIsUTF8(k) || !aiGatewayWritesAsDecoded(item)) return false;
      }
      return true;
    case Json::value_t::array:
      for (const auto& item : v) {
        if (!aiGatewayWritesAsDecoded(item)) return false;
      }
      return true;
    default:
      return true;
  }
}

namespace {

// Writers of one path at the same time take turns, and only the newest bytes handed in are
// worth writing: a caller whose bytes are replaced by a later caller's before its turn comes
// returns at once, its bytes never written, and the later caller carries them on. The newest
// caller waits for the write under way, if any, then writes its own and returns once the file
// holds them. Busy turns of one agent so cost one replacement of the file each time the
// previous one ends, not one each, and only the newest of them waits (renames in one folder
// queue on its lock in the kernel, and every sleep is a context switch). A caller alone with
// the file, as every turn of an agent that runs one turn at a time is, returns with its bytes
// in it; one whose bytes were replaced may return shortly before the replacing write lands.
class CombinedWrites {
 public:
  Status write(const std::string& path, std::string data, uint64_t order, Landing* landing) {
    std::shared_ptr<Slot> slot = enter(path);
    Status result;
    {
      std::string replaced;  // freed after the lock
      std::unique_lock lock(slot->mu);
      if (order != 0 && slot->pendingSeq != 0 && slot->pendingOrder > order) {
        // A newer turn's bytes wait already: these are older and are not written.
        lock.unlock();
        leave(path, slot);
        return result;
      }
      const uint64_t mine = ++slot->handedIn;
      replaced = std::exchange(slot->pending, std::move(data));
      slot->pendingSeq = mine;
      slot->pendingOrder = order;
      // A waiter whose bytes these replace leaves now. Waiters are woken once the lock is
      // let go, so that they do not wake only to sleep again on it.
      bool wake = announce(*slot);
      for (;;) {
        if (slot->pendingSeq != mine) break;  // replaced by a later caller's bytes
        if (!slot->writing) {
          slot->writing = true;
          std::string bytes = std::move(slot->pending);
          slot->pendingSeq = 0;
          lock.unlock();
          if (std::exchange(wake, false)) wakeAll(slot->changes);
          result = writeJSONBytesAtomic(path, bytes, order, landing);  // the caller's own bytes
          std::string().swap(bytes);  // freed before the lock
          lock.lock();
          slot->writing = false;
          wake = announce(*slot);
          break;
        }
        const uint32_t seen = slot->changes.load(std::memory_order_relaxed);
        ++slot->sleepers;
        lock.unlock();
        if (std::exchange(wake, false)) wakeAll(slot->changes);
        waitPast(slot->changes, seen);
        lock.lock();
        --slot->sleepers;
      }
      lock.unlock();
      if (wake) wakeAll(slot->changes);
    }
    leave(path, slot);
    return result;
  }

 private:
  struct Slot {
    AdaptiveMutex mu;
    bool writing = false;
    uint64_t handedIn = 0, pendingSeq = 0;  // pendingSeq 0: nothing waits
    uint64_t pendingOrder = 0;               // the turn order of the bytes waiting
    std::string pending;
    int sleepers = 0;                 // callers asleep on changes
    std::atomic<uint32_t> changes{0};  // raised, under mu, by each hand-in and each write done
    std::atomic<int> users{0};         // raised under its stripe's lock
  };
  // Sleeps in the kernel until the counter moves past seen. Not std::atomic::wait: that
  // yields the processor over and over before it sleeps, and with turns queued on every core
  // each yield is a context switch of its own while the write waited for takes tens of
  // microseconds.
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
                "the kernel waits on the counter's own word");
  static void waitPast(std::atomic<uint32_t>& counter, uint32_t seen) {
    while (counter.load(std::memory_order_acquire) == seen) {
      ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&counter), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    }
  }
  static void wakeAll(std::atomic<uint32_t>& counter) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&counter), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }
  // Raises the counter, under the slot's lock; true when someone sleeps on it and must be
  // woken (by the caller, once it has let the lock go).
  static bool announce(Slot& slot) {
    slot.changes.fetch_add(1, std::memory_order_release);
    return slot.sleepers > 0;
  }
  std::shared_ptr<Slot> enter(const std::string& path) {
    auto& s = slots_.of(path);
    std::lock_guard lock(s.mu);
    auto& slot = s.byPath[path];
    if (!slot) slot = std::make_shared<Slot>();
    slot->users.fetch_add(1, std::memory_order_relaxed);
    return slot;
  }
  // The last user takes the slot out; one that entered meanwhile keeps it.
  void leave(const std::string& path, const std::shared_ptr<Slot>& slot) {
    if (slot->users.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    auto& s = slots_.of(path);
    std::lock_guard lock(s.mu);
    auto it = s.byPath.find(path);
    if (it != s.byPath.end() && it->second == slot && slot->users.load(std::memory_order_relaxed) == 0) s.byPath.erase(it);
  }
  StripedPaths<std::shared_ptr<Slot>> slots_;  // the paths being written now
};

CombinedWrites& combinedWrites() {
  static auto* w = new CombinedWrites;
  return *w;
}

Status writeJSONBytesCombined(const std::string& path, std::string data, uint64_t order = 0,
                              Landing* landing = nullptr) {
  return combinedWrites().write(path, std::move(data), order, landing);
}

// A new symbolic link to target beside linkPath, under a name nothing else uses (nothing to
// clear first), for moveLinkInto to put in place.
// Both in the history folder opened link-free: the server's own link is made and moved there,
// never through one the agent left on the way.
Result<std::string> newLinkBeside(const std::string& linkPath, const std::string& target) {
  std::string tmp = linkPath + ".lnktmp." + uniqueSuffix();
  bool made = false;
  auto folder = openHistoryFolder(pathDir(linkPath), made);
  if (!folder) return std::unexpected(folder.error());
  if (::symlinkat(target.c_str(), folder->get(), pathBase(tmp).c_str()) != 0) {
    return fail("symlink " + tmp + ": " + errnoText(errno));
  }
  return tmp;
}

Status moveLinkInto(const std::string& tmp, const std::string& linkPath) {
  bool made = false;
  auto folder = openHistoryFolder(pathDir(linkPath), made);
  if (!folder) return std::unexpected(folder.error());
  const int dfd = folder->get();
  if (::renameat(dfd, pathBase(tmp).c_str(), dfd, pathBase(linkPath).c_str()) != 0) {
    int err = errno;
    ::unlinkat(dfd, pathBase(tmp).c_str(), 0);
    return fail("rename " + tmp + " " + linkPath + ": " + errnoText(err));
  }
  return {};
}

// Makes linkPath a symbolic link to target whatever it is now (a new link renamed over it).
Status replaceWithSymlink(const std::string& linkPath, const std::string& target) {
  auto tmp = newLinkBeside(linkPath, target);
  if (!tmp) return std::unexpected(tmp.error());
  return moveLinkInto(*tmp, linkPath);
}

// Points the top-level file at the conversation's file, unless a newer turn's write landed
// on the top-level file (its link or its copy) already. Where links cannot be made the
// top-level file becomes a copy of the conversation's file, read back from it.
Status linkTopLevel(const std::string& top, const std::string& target, const std::string& file, uint64_t order) {
  auto copyInstead = [&](Status linkError) -> Status {
    FileText written = readWhole(file);
    if (written.err) return linkError;
    return writeJSONBytesCombined(top, std::move(written.text), order);
  };
  if (order == 0) {
    Status linked = replaceWithSymlink(top, target);
    return linked ? Status{} : copyInstead(linked);
  }
  // The link is made before the path's order is locked: the agent's other turns wait on that
  // lock for the move only.
  auto tmp = newLinkBeside(top, target);
  if (!tmp) return copyInstead(std::unexpected(tmp.error()));
  Status linked;
  {
    bool admitted = false;
    auto lock = orderedPaths().enter(top, order, admitted);
    if (!admitted) {
      lock.unlock();
      ::unlink(tmp->c_str());
      return {};
    }
    linked = moveLinkInto(*tmp, top);
    if (linked) {
      orderedPaths().landed(top, order);
      return {};
    }
  }
  return copyInstead(linked);
}

}  // namespace

Status aiGatewayWriteJSONAtomic(const std::string& path, const Json& value) {
  return writeJSONBytesCombined(path, toJSONIndent(value, true));
}

Status ensureRelSymlink(const std::string& linkPath, const std::string& target) {
  char buf[4096];
  ssize_t n = ::readlink(linkPath.c_str(), buf, sizeof buf);
  if (n >= 0 && std::string_view(buf, static_cast<size_t>(n)) == target) return {};
  return replaceWithSymlink(linkPath, target);
}


Status aiGatewayWriteSnapshotFile(std::string_view agent, std::string_view fileName,
                                  std::string_view conversationID, const Json& value) {
  return aiGatewayWriteSnapshotBytes(agent, fileName, conversationID, toJSONIndent(value, true));
}

Status aiGatewayWriteSnapshotBytes(std::string_view agent, std::string_view fileName,
                                   std::string_view conversationID, std::string data) {
  return aiGatewayWriteSnapshotBytes(agent, fileName, conversationID, std::move(data), 0);
}

namespace {

// landing: where the conversation's file stands when this call put the bytes in place.
Status writeSnapshotBytes(std::string_view agent, std::string_view fileName, std::string_view conversationID,
                          std::string data, uint64_t order, Landing* landing) {
  std::string h = aiGatewayHistoryDir(agent);
  if (h.empty()) return fail(std::string(kInvalidAgentID));
  const std::string name(fileName);
  const std::string top = pathJoin({h, name});
  const std::string folder = sanitizeConvID(conversationID);
  const std::string target = "chat/" + folder + "/" + name;

  // One look at the top-level file: already the right link (the usual case), another link, or
  // something else, which is examined further.
  std::optional<std::string> link = linkTarget(top);
  if (!link) {
    // An older plain top-level file keeps its content in its own conversation's folder.
    struct stat st;
    if (lstatOK(top, st) && S_ISREG(st.st_mode)) {
      if (auto bytes = readForeignFile(historyPlaceOf(top), kSnapshotMaxBytes)) {
        std::string oldConv;
        if (auto parsed = parseJSON(*bytes); parsed && parsed->is_object()) {
          oldConv = getString(*parsed, "conversation_id");
        }
        // Made new, link-free: a link or a file already at the name is left as it is.
        std::string keep = pathJoin({conversationDirIn(h, oldConv), name});
        (void)createForeignFile(historyPlaceOf(keep), *bytes);
      }
    }
  }

  const std::string file = pathJoin({h, "chat", folder, name});
  // The usual case needs the bytes once: no copy of a snapshot of megabytes.
  if (link && *link == target) {
    if (auto st2 = writeJSONBytesCombined(file, std::move(data), order, landing); !st2) return st2;
    // The link was right when looked at; a later turn's move of it since is found by order.
    if (order == 0) return {};
    bool admitted = false;
    auto lock = orderedPaths().enter(top, order, admitted);
    if (admitted) orderedPaths().landed(top, order);
    return {};
  }
  // Moved in: a snapshot of megabytes is not held twice for a fallback that seldom runs.
  if (auto st2 = writeJSONBytesCombined(file, std::move(data), order, landing); !st2) return st2;
  return linkTopLevel(top, target, file, order);
}

}  // namespace

Status aiGatewayWriteSnapshotBytes(std::string_view agent, std::string_view fileName,
                                   std::string_view conversationID, std::string data, uint64_t order) {
  return writeSnapshotBytes(agent, fileName, conversationID, std::move(data), order, nullptr);
}

aiGatewayCurrentEdits& aiGatewayCurrentEditsOf(std::string_view agent) {
  struct Table {
    std::mutex mu;
    std::map<std::string, std::unique_ptr<aiGatewayCurrentEdits>, std::less<>> byAgent;
  };
  static auto* t = new Table;  // never destroyed: turns may finish during exit
  std::string id = trimSpace(agent);
  std::lock_guard lock(t->mu);
  auto it = t->byAgent.find(id);
  if (it == t->byAgent.end()) it = t->byAgent.emplace(std::move(id), std::make_unique<aiGatewayCurrentEdits>()).first;
  return *it->second;
}

std::optional<Json> aiGatewayReadConversationCurrentBody(std::string_view agent, std::string_view conversationID) {
  std::string dir = aiGatewayConversationDir(agent, conversationID);
  if (dir.empty()) return std::nullopt;
  auto bytes = readForeignFile(historyPlaceOf(pathJoin({dir, "current.json"})), kSnapshotMaxBytes);
  if (!bytes) return std::nullopt;
  auto parsed = parseJSON(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("body");
  if (it == parsed->end() || !isNonEmptyObject(*it)) return std::nullopt;
  return std::move(*it);
}

void aiGatewayNumberCurrentSnapshot(std::string_view agent, aiGatewayCurrentSnapshot& current) {
  // An object whose bytes the round trip would not change needs no encode-and-decode copy:
  // numbering builds its own copy, and a body numbered already is kept as it is. Anything
  // else keeps the round trip (it turns bytes that are not UTF-8 into U+FFFD).
  if (!current.body.is_object() || !aiGatewayWritesAsDecoded(current.body)) {
    current.body = aiGatewayAnnotateCurrentBodyHistoryIDs(agent, aiGatewayCloneJSONValue(current.body));
  } else if (!aiGatewayBodyAlreadyNumbered(current.body)) {
    current.body = aiGatewayAnnotateCurrentBodyHistoryIDs(agent, current.body);
  }
  current.max_history_id = aiGatewayCurrentBodyMaxHistoryID(current.body);
}

Status aiGatewayWriteCurrentSnapshot(std::string_view agent, aiGatewayCurrentSnapshot& current) {
  aiGatewayNumberCurrentSnapshot(agent, current);
  return aiGatewayWriteSnapshotBytes(agent, "current.json", current.conversation_id, current.toIndentedJSON());
}

std::string aiGatewayReplyFileBytes(const aiGatewayReplySnapshot& reply) {
  return reply.toLiteIndentedJSON(aiGatewayReplyPrimaryModel(reply));
}

std::string aiGatewayReplyFileBytes(const aiGatewayReplySnapshot& reply, const aiGatewayTrailingItem* trailing) {
  return reply.toLiteIndentedJSON(aiGatewayReplyPrimaryModel(reply), trailing);
}

namespace {

bool hasFloat(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float:
      return true;
    case Json::value_t::object:
      for (const auto& [k, item] : v.items()) {
        if (hasFloat(item)) return true;
      }
      return false;
    case Json::value_t::array:
      for (const auto& item : v) {
        if (hasFloat(item)) return true;
      }
      return false;
    default:
      return false;
  }
}

// What reading back the light reply.json written from this record gives, made from the record
// when that is certain: its text is UTF-8 (the reader would mend it otherwise) and its items
// hold no floating numbers (20.0 is written 20 and read back as an integer).
std::optional<aiGatewayReplySnapshot> replyAsReadBack(const aiGatewayReplySnapshot& reply, const std::string& model) {
  for (const std::string* text : {&reply.turn_id, &reply.conversation_id, &reply.status, &reply.started_at,
                                  &reply.updated_at, &model, &reply.last_stop_reason}) {
    if (!textIsUTF8(*text)) return std::nullopt;
  }
  aiGatewayReplySnapshot r;
  r.items.reserve(reply.items.size());
  for (const Json& item : reply.items) {
    if (!item.is_object()) continue;  // the reader keeps object items only
    if (hasFloat(item) || !aiGatewayWritesAsDecoded(item)) return std::nullopt;
    r.items.push_back(sortedKeys(item));
  }
  r.turn_id = reply.turn_id;
  r.conversation_id = reply.conversation_id;
  r.history_id = reply.history_id;
  r.status = reply.status;
  r.started_at = reply.started_at;
  r.updated_at = reply.updated_at;
  r.model = model;
  r.input_tokens = reply.input_tokens;
  r.output_tokens = reply.output_tokens;
  r.cache_creation_input_tokens = reply.cache_creation_input_tokens;
  r.cache_read_input_tokens = reply.cache_read_input_tokens;
  r.total_tokens = reply.total_tokens;
  r.cost_credit = std::isfinite(reply.cost_credit) ? reply.cost_credit : 0;  // written as null
  r.last_stop_reason = reply.last_stop_reason;
  return r;
}

}  // namespace

Status aiGatewayWriteReplySnapshotBytes(std::string_view agent, const aiGatewayReplySnapshot& reply,
                                        std::string bytes) {
  return aiGatewayWriteReplySnapshotBytes(agent, reply, std::move(bytes), 0);
}

Status aiGatewayWriteReplySnapshotBytes(std::string_view agent, const aiGatewayReplySnapshot& reply,
                                        std::string bytes, uint64_t order) {
  // The same kept reply serves the store and the landed entries.
  KeptReply kept = keptReplyOf(reply);
  const uint64_t generation = storeLive(agent, kept, order);
  // Known as landed before it is in place, by the stamp of the bytes this write puts there
  // (a newer turn's file behind the link does not pass for this reply): a turn that starts
  // as they land finds them. Once they are, the agent's entry takes the stamp if it is still
  // this one, and the older landed ones go.
  Landing landing;
  landing.before = [&](const FileStamp& stamp) { keepLanded(agent, kept, stamp); };
  Status st = writeSnapshotBytes(agent, "reply.json", reply.conversation_id, std::move(bytes), order, &landing);
  if (!st) return st;
  (void)stampLive(agent, generation, landing.stamp ? landing.stamp : stampOf(aiGatewayReplySnapshotPath(agent)));
  return st;
}

Status aiGatewayWriteReplySnapshot(std::string_view agent, const aiGatewayReplySnapshot& reply) {
  std::string bytes = aiGatewayReplyFileBytes(reply);
  // The next turn reads these bytes back first thing: it finds them decoded already.
  std::optional<aiGatewayReplySnapshot> readBack;
  std::string keptBytes;
  if (bytes.size() <= kDecodedSnapshotKeepBytes) {
    readBack = replyAsReadBack(reply, aiGatewayReplyPrimaryModel(reply));
    if (readBack) keptBytes = bytes;
  }
  Status st = aiGatewayWriteReplySnapshotBytes(agent, reply, std::move(bytes));
  if (st && readBack) {
    decodedSnapshots<aiGatewayReplySnapshot>().keep(pathJoin({aiGatewayHistoryDir(agent), "reply.json"}),
                                                    std::move(keptBytes), std::move(*readBack));
  }
  return st;
}

aiGatewaySnapshotRead<aiGatewayCurrentSnapshot> aiGatewayReadCurrentSnapshot(std::string_view agent) {
  return readSnapshot<aiGatewayCurrentSnapshot>(agent, "current.json");
}

namespace {

// A reply read from reply.json, kept in the live store as the file's, where the file stood when
// read. The store copies what it keeps (a large reply's head only); the record read goes back.
void storeReadLive(std::string_view agent, const aiGatewayReplySnapshot& record, std::optional<FileStamp> stamp) {
  stampLive(agent, storeLive(agent, keptReplyOf(record), 0), stamp);
}

}  // namespace

aiGatewaySnapshotRead<aiGatewayReplySnapshot> aiGatewayReadReplySnapshotFile(std::string_view agent) {
  std::optional<FileStamp> stamp;
  auto read = readSnapshot<aiGatewayReplySnapshot>(agent, "reply.json", &stamp);
  if (!read.err) storeReadLive(agent, read.record, stamp);
  return read;
}

std::optional<aiGatewayReplySnapshot> aiGatewayReadReplyHeadFile(std::string_view agent) {
  const std::string path = aiGatewayReplySnapshotPath(agent);
  if (path.empty()) return std::nullopt;
  FileText f = readWhole(path);
  if (f.err) return std::nullopt;
  if (f.text.size() <= kDecodedSnapshotKeepBytes) {
    // A small file is read whole already: its record, texts and all, from these bytes.
    const std::optional<FileStamp> stamp = f.stamp;
    auto read = decodeSnapshot<aiGatewayReplySnapshot>(path, "reply.json", std::move(f));
    if (read.err) return std::nullopt;
    storeReadLive(agent, read.record, stamp);
    return std::move(read.record);
  }
  std::optional<Json> head = parseJSONObjectWithout(f.text, {"answer", "thinking", "tool_calls", "items"});
  if (!head) return std::nullopt;
  f.text = std::string();
  aiGatewayReplySnapshot r = replyHead(aiGatewayReplySnapshot::fromJson(*head));
  stampLive(agent, storeLive(agent, {std::make_shared<const aiGatewayReplySnapshot>(r), false}, 0), f.stamp);
  return r;
}

void aiGatewayStoreLiveReplySnapshot(std::string_view agent, const aiGatewayReplySnapshot& reply) {
  (void)storeLive(agent, keptReplyOf(reply), 0);
}

void aiGatewayStoreLiveReplySnapshot(std::string_view agent, const aiGatewayReplySnapshot& reply, uint64_t order) {
  (void)storeLive(agent, keptReplyOf(reply), order);
}

void aiGatewayStoreLiveReplySnapshot(std::string_view agent, aiGatewayReplySnapshot&& reply) {
  (void)storeLive(agent, keptReplyOf(std::move(reply)), 0);
}

std::optional<aiGatewayReplySnapshot> aiGatewayGetLiveReplySnapshot(std::string_view agent) {
  std::string id = trimSpace(agent);
  if (id.empty()) return std::nullopt;
  std::shared_ptr<const aiGatewayReplySnapshot> reply;
  {
    auto& store = liveReplies();
    std::lock_guard lock(store.mu);
    auto it = store.byAgent.find(id);
    if (it == store.byAgent.end()) return std::nullopt;
    reply = it->second.kept.reply;
  }
  if (!reply) return std::nullopt;
  return *reply;
}

std::optional<aiGatewayReplySnapshot> aiGatewayLiveReplyOfFile(std::string_view agent, bool withItems) {
  const std::string path = aiGatewayReplySnapshotPath(agent);
  if (path.empty()) return std::nullopt;
  std::optional<FileStamp> now = stampOf(path);
  if (!now) return std::nullopt;
  auto& store = liveReplies();
  const std::string id = trimSpace(agent);
  KeptReply known;
  {
    std::lock_guard lock(store.mu);
    if (auto it = store.byAgent.find(id); it != store.byAgent.end() && it->second.stamp == now) {
      known = it->second.kept;
    } else if (auto l = store.landed.find(id); l != store.landed.end()) {
      for (const LiveEntry& e : l->second) {
        if (e.stamp == now) {
          known = e.kept;
          break;
        }
      }
    }
  }
  if (!known.reply || (!known.whole && withItems)) return std::nullopt;
  aiGatewayReplySnapshot r = replyHead(*known.reply);
  if (withItems) r.items = known.reply->items;
  return r;
}

std::string aiGatewayReplyPrimaryModel(const aiGatewayReplySnapshot& reply) {
  if (!reply.models.empty()) {
    if (std::string m = trimSpace(reply.models.front()); !m.empty()) return m;
  }
  for (const auto& span : reply.http_requests) {
    if (std::string m = trimSpace(span.model); !m.empty()) return m;
  }
  return trimSpace(reply.model);
}

size_t aiGatewayOrderedPathsKept() { return orderedPaths().size(); }
size_t aiGatewayOrderedLandingsKept() { return orderedPaths().size(true); }
size_t aiGatewayRecentPathsKept() { return lastWrites().size() + freshFolders().size(); }
std::pair<size_t, size_t> aiGatewayDecodedSnapshotsHeld() {
  auto [replies, replyBytes] = decodedSnapshots<aiGatewayReplySnapshot>().held();
  auto [currents, currentBytes] = decodedSnapshots<aiGatewayCurrentSnapshot>().held();
  return {replies + currents, replyBytes + currentBytes};
}

}  // namespace zanu
