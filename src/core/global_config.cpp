#include "core/global_config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <memory>
#include <shared_mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/strings.h"
#include "core/state_paths.h"

namespace zanu {

std::mutex& globalJSONMu() {
  static std::mutex mu;
  return mu;
}

namespace {

// What a parsed copy was read from: a different inode, size or time means another file.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct CachedRead {
  FileStamp stamp;
  std::shared_ptr<const Result<Json>> result;
  // The bytes it was parsed from: an unsettled copy whose file still holds them is kept
  // without parsing again.
  std::shared_ptr<const std::string> text;
  // File times tick coarsely: a change within the same tick as the stamp could keep every
  // field. Only a stamp older than kSettledNs, when taken, proves a later change shows.
  bool settled = false;
};

constexpr int64_t kSettledNs = 1'000'000'000;

int64_t nsOf(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t realtimeNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nsOf(now);
}

bool settledAt(const FileStamp& stamp, int64_t stampedAtNs) {
  return std::max(nsOf(stamp.mtime), nsOf(stamp.ctime)) < stampedAtNs - kSettledNs;
}

struct ConfigCache {
  // Every token check looks here: readers share the lock, so one stopped by the scheduler
  // never holds up the others.
  std::shared_mutex mu;
  std::map<std::string, CachedRead> byPath;
};

ConfigCache& configCache() {
  static ConfigCache c;
  return c;
}

// nullopt when the file cannot be looked at (missing, say): such a read is never cached.
std::optional<FileStamp> stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The file's bytes; none (with the reason's result) when it cannot be read.
std::optional<std::string> readText(const std::string& path, Result<Json>& failed) {
  std::optional<std::string> text = readFile(path);  // own-place: the server's state root
  if (text) return text;
  const int err = errno;
  if (err == ENOENT || !fileExists(path)) failed = Json::object();
  else failed = fail(fmt::format("read {}: {}", path, std::strerror(err)));
  return std::nullopt;
}

Result<Json> parseConfigText(const std::string& path, const std::string& text) {
  if (isBlank(text)) return Json::object();
  auto parsed = parseJSON(text);
  if (!parsed || !parsed->is_object()) {
    return fail(fmt::format("{} is not a valid JSON object; fix or remove it", path));
  }
  return *parsed;
}

void remember(const std::string& path, const FileStamp& stamp, int64_t stampedAtNs,
              std::shared_ptr<const Result<Json>> result, std::shared_ptr<const std::string> text) {
  auto& c = configCache();
  std::lock_guard lock(c.mu);
  c.byPath[path] = CachedRead{stamp, std::move(result), std::move(text), settledAt(stamp, stampedAtNs)};
}

std::shared_ptr<const Result<Json>> readShared(const std::string& path);

}  // namespace

// The reads made under the thread's outermost GlobalJSONReadScope.
struct GlobalJSONMemo : std::map<std::string, std::shared_ptr<const Result<Json>>, std::less<>> {};

GlobalJSONReadScope::GlobalJSONReadScope() = default;
GlobalJSONReadScope::~GlobalJSONReadScope() = default;

std::shared_ptr<const Result<Json>> readGlobalJSONConfigShared(const std::string& path) {
  GlobalJSONMemo* memo = ThreadMemoScope<GlobalJSONMemo>::current();
  if (memo == nullptr) return readShared(path);
  if (auto it = memo->find(path); it != memo->end()) return it->second;
  auto read = readShared(path);
  memo->emplace(path, read);
  return read;
}

namespace {

std::shared_ptr<const Result<Json>> readShared(const std::string& path) {
  int64_t stampedAt = realtimeNs();
  auto stamp = stampOf(path);
  std::shared_ptr<const Result<Json>> kept;
  std::shared_ptr<const std::string> keptText;
  if (stamp) {
    auto& c = configCache();
    std::shared_lock lock(c.mu);
    if (auto it = c.byPath.find(path); it != c.byPath.end() && it->second.stamp == *stamp) {
      if (it->second.settled) return it->second.result;
      // An unsettled copy is checked against the file's bytes (and kept as settled once its
      // stamp is old enough).
      kept = it->second.result;
      keptText = it->second.text;
    }
  }
  // Stamped before reading: an edit landing during the read changes the stamp, so the next
  // call reads again.
  Result<Json> failed = Json::object();
  std::optional<std::string> text = readText(path, failed);
  std::shared_ptr<const Result<Json>> result;
  std::shared_ptr<const std::string> textKept;
  if (text && kept && keptText && *keptText == *text) {
    // The same bytes: the kept entry stands as it is until its stamp settles (no writer's
    // lock on every look meanwhile).
    if (!settledAt(*stamp, stampedAt)) return kept;
    result = std::move(kept);
    textKept = std::move(keptText);
  } else if (text) {
    result = std::make_shared<const Result<Json>>(parseConfigText(path, *text));
    textKept = std::make_shared<const std::string>(std::move(*text));
  } else {
    result = std::make_shared<const Result<Json>>(std::move(failed));
  }
  // Only a read of the file's bytes is kept: they are what the next look compares with.
  if (stamp && textKept) remember(path, *stamp, stampedAt, result, std::move(textKept));
  return result;
}

}  // namespace

Result<Json> readGlobalJSONConfigAt(const std::string& path) {
  return *readGlobalJSONConfigShared(path);
}

Status writeGlobalJSONConfigAt(const std::string& path, const Json& cfg) {
  if (path.empty()) return fail("global.json path not configured");
  // A read kept by this thread's scope is of the file being replaced now.
  if (auto* memo = ThreadMemoScope<GlobalJSONMemo>::current()) memo->erase(path);
  std::string data = toJSONIndent(sortedKeys(cfg), true);
  if (auto st = mkdirAll(pathDir(path), 0755); !st) return st;  // own-place: the server's state root
  // A fixed ".tmp" sibling: the writers hold globalJSONMu, so it is never shared.
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  if (auto st = writeFileAtomic(tmp, data, 0600); !st) return st;  // own-place: the server's state root
  // Stamped before the rename, so an edit by hand right after it is never taken for ours.
  int64_t writtenAt = realtimeNs();
  auto written = stampOf(tmp);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return fail(fmt::format("rename {}: {}", tmp, err));
  }
  // What was written is what a read would parse: keep it without reading the file back.
  if (auto parsed = parseJSON(data); written && parsed) {
    remember(path, *written, writtenAt, std::make_shared<const Result<Json>>(std::move(*parsed)),
             std::make_shared<const std::string>(std::move(data)));
  }
  return {};
}

Result<Json> readGlobalJSONConfig() { return readGlobalJSONConfigAt(statePaths().globalJSONPath); }

Status writeGlobalJSONConfig(const Json& cfg) {
  return writeGlobalJSONConfigAt(statePaths().globalJSONPath, cfg);
}

Json readGlobalJSONConfigOrEmpty() {
  auto r = readGlobalJSONConfigShared(statePaths().globalJSONPath);
  return *r ? **r : Json::object();
}

}  // namespace zanu
