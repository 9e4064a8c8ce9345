#include "workspace/git_blob.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/foreign_dirs.h"
#include "core/foreign_files.h"

namespace zanu {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHashBytes = 20;                  // SHA-1 repositories only
constexpr uint64_t kSmallFileMax = 4096;           // a ".git" file, HEAD, a loose ref, commondir
constexpr uint64_t kConfigMax = 1u << 20;
constexpr uint64_t kPackedRefsMax = 64ull << 20;   // about a million refs
constexpr uint64_t kIndexMax = 512ull << 20;       // several million entries
constexpr size_t kLineMax = 4096 + 2 * kHashBytes + 2;  // a packed-refs line
constexpr size_t kConfigLineMax = 64 * 1024;
constexpr uint64_t kHeldFloor = 16ull << 20;
constexpr uint64_t kInflateBudget = 512ull << 20;  // everything inflated for one lookup
constexpr size_t kPackFilesMax = 4096;
constexpr size_t kIndexNameMax = 1u << 16;
constexpr size_t kDeltaDepthMax = 1000;
constexpr int kRefDepthMax = 5;
constexpr size_t kBufSize = 64 * 1024;
constexpr uint64_t kZlibState = 48 * 1024;         // zlib's window and tables beside our buffer
constexpr auto kGonePoll = std::chrono::milliseconds(20);
constexpr std::string_view kEmptyBlob = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";

enum ObjectType { kCommit = 1, kTree = 2, kBlob = 3, kTag = 4, kOfsDelta = 6, kRefDelta = 7 };

std::mutex g_statsMu;
GitReadStats g_stats;
std::atomic<int64_t> g_paceMs{0};

// The turns to read a repository: a few lookups at once, the rest wait.
std::mutex g_slotsMu;
std::condition_variable g_slotsFree;
int g_slotsTaken = 0;

struct Repo {
  ForeignPath gitDir;     // HEAD and the index
  ForeignPath commonDir;  // objects and refs (another folder for a linked work tree)
  std::string prefix;     // the workspace below the repository's top: "" or "a/b/"
};

struct Lookup;

// A descriptor a lookup holds, counted while open.
class LookupFile {
 public:
  LookupFile() = default;
  LookupFile(Lookup& lk, RequestFile f);
  LookupFile(LookupFile&& o) noexcept : lk_(o.lk_), file_(std::move(o.file_)) { o.lk_ = nullptr; }
  LookupFile& operator=(LookupFile&& o) noexcept {
    if (this != &o) {
      close();
      lk_ = o.lk_;
      file_ = std::move(o.file_);
      o.lk_ = nullptr;
    }
    return *this;
  }
  ~LookupFile() { close(); }
  int fd() const { return file_.fd.get(); }
  uint64_t size() const { return static_cast<uint64_t>(file_.st.st_size); }
  bool open() const { return lk_ != nullptr; }

 private:
  void close();
  Lookup* lk_ = nullptr;
  RequestFile file_;
};

// Bytes a lookup holds, counted against its bound while they live.
class Held {
 public:
  explicit Held(Lookup& lk) : lk_(&lk) {}
  Held(Held&& o) noexcept : lk_(o.lk_), n_(o.n_) { o.n_ = 0; }
  Held& operator=(Held&& o) noexcept {
    if (this != &o) {
      clear();
      lk_ = o.lk_;
      n_ = o.n_;
      o.n_ = 0;
    }
    return *this;
  }
  ~Held() { clear(); }
  // Counts n more bytes; false (nothing counted) past the lookup's bound.
  bool take(uint64_t n);
  void clear();

 private:
  Lookup* lk_;
  uint64_t n_ = 0;
};

struct Object {
  int type = 0;
  std::string data;
  Held held;
};

// The one pack a lookup keeps open, with its index.
struct OpenPack {
  size_t which = 0;  // in the pack names
  LookupFile idx, pack;
};

struct Lookup {
  const GitBlobLimits& limits;
  uint64_t maxHeld;
  Repo repo;
  uint64_t inflated = 0;
  std::optional<std::vector<std::string>> packs;  // the pack names, listed once
  std::optional<Held> packsHeld;
  std::optional<OpenPack> pack;
  uint64_t held = 0, peakHeld = 0, read = 0;
  int fds = 0, peakFds = 0;
  bool stopped = false, gone = false;
  Clock::time_point nextGonePoll{};

  // False once the lookup is to stop: its deadline passed or the one who asked has gone.
  bool check() {
    if (int64_t pace = g_paceMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(pace));
    if (stopped) return false;
    const auto now = Clock::now();
    if (now >= limits.deadline) stopped = true;
    if (!stopped && limits.gone && now >= nextGonePoll) {
      nextGonePoll = now + kGonePoll;
      if (limits.gone()) stopped = gone = true;
    }
    return !stopped;
  }
};

LookupFile::LookupFile(Lookup& lk, RequestFile f) : lk_(&lk), file_(std::move(f)) {
  lk.peakFds = std::max(lk.peakFds, ++lk.fds);
}
void LookupFile::close() {
  if (!lk_) return;
  lk_->fds--;
  lk_ = nullptr;
  file_ = RequestFile{};
}

bool Held::take(uint64_t n) {
  if (lk_->held + n > lk_->maxHeld) return false;
  lk_->held += n;
  n_ += n;
  lk_->peakHeld = std::max(lk_->peakHeld, lk_->held);
  return true;
}
void Held::clear() {
  lk_->held -= n_;
  n_ = 0;
}

// A file of the repository opened for this lookup: missing as nullopt inside, any other
// refusal as an error outside.
std::optional<std::optional<LookupFile>> openIfAny(Lookup& lk, const ForeignPath& p) {
  auto f = openForeignFile(p);
  if (f) return std::optional<LookupFile>(LookupFile(lk, std::move(*f)));
  if (f.error().kind == FileRefusal::Kind::Missing) return std::optional<LookupFile>();
  return std::nullopt;
}

bool isHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string rawHash(std::string_view hex) {
  std::string raw(hex.size() / 2, '\0');
  auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < raw.size(); i++) raw[i] = static_cast<char>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  return raw;
}

uint32_t be32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Up to n bytes at off (fewer at the end of the file); -1 on an error.
ssize_t readAt(Lookup& lk, int fd, void* buf, size_t n, uint64_t off) {
  ssize_t got;
  do got = ::pread(fd, buf, n, static_cast<off_t>(off));
  while (got < 0 && errno == EINTR);
  if (got > 0) lk.read += static_cast<uint64_t>(got);
  return got;
}

bool readAllAt(Lookup& lk, int fd, void* buf, size_t n, uint64_t off) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = readAt(lk, fd, p, n, off);
    if (got <= 0) return false;
    p += got;
    off += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

// A file read front to back in bounded pieces, the lookup's deadline checked on each.
class FileStream {
 public:
  FileStream(Lookup& lk, int fd, uint64_t size) : lk_(lk), fd_(fd), size_(size), held_(lk) {}
  uint64_t pos() const { return pos_ - (buf_.size() - at_); }
  bool read(void* out, size_t n) {
    auto* o = static_cast<char*>(out);
    while (n > 0) {
      if (at_ == buf_.size() && !refill()) return false;
      size_t k = std::min(n, buf_.size() - at_);
      std::memcpy(o, buf_.data() + at_, k);
      o += k;
      at_ += k;
      n -= k;
    }
    return true;
  }
  bool skip(uint64_t n) {
    const uint64_t here = buf_.size() - at_;
    if (n <= here) {
      at_ += static_cast<size_t>(n);
      return true;
    }
    // Past the buffer: move the file position, never reading what is skipped.
    const uint64_t to = pos() + n;
    if (to > size_) return false;
    pos_ = to;
    buf_.clear();
    at_ = 0;
    return true;
  }
  // Appends bytes up to a NUL (taken, not kept).
  bool readToNul(std::string& out, size_t max) { return readTo('\0', out, max) == Got::Line; }
  enum class Got { Line, End, Fault };
  // The next line without its line feed; End at the end of the file, Fault past max.
  Got readLine(std::string& out, size_t max) {
    out.clear();
    if (at_ == buf_.size() && pos_ >= size_) return Got::End;
    Got g = readTo('\n', out, max);
    // A last line without a line feed is a line too.
    if (g == Got::End && !out.empty()) return Got::Line;
    return g;
  }

 private:
  Got readTo(char stop, std::string& out, size_t max) {
    for (;;) {
      if (at_ == buf_.size()) {
        if (pos_ >= size_) return Got::End;
        if (!refill()) return Got::Fault;
      }
      const char* start = buf_.data() + at_;
      const void* hit = std::memchr(start, stop, buf_.size() - at_);
      size_t k = hit ? static_cast<size_t>(static_cast<const char*>(hit) - start) : buf_.size() - at_;
      if (out.size() + k > max) return Got::Fault;
      out.append(start, k);
      at_ += k;
      if (hit) {
        at_++;
        return Got::Line;
      }
    }
  }
  bool refill() {
    if (pos_ >= size_ || !lk_.check()) return false;
    if (buf_.empty() && !held_.take(kBufSize)) return false;
    buf_.resize(static_cast<size_t>(std::min<uint64_t>(kBufSize, size_ - pos_)));
    if (!readAllAt(lk_, fd_, buf_.data(), buf_.size(), pos_)) return false;
    pos_ += buf_.size();
    at_ = 0;
    return true;
  }
  Lookup& lk_;
  int fd_;
  uint64_t size_;
  uint64_t pos_ = 0;
  std::string buf_;
  size_t at_ = 0;
  Held held_;
};

// A path a repository file names (".git" file, commondir), as a place below the repository's top.
std::optional<ForeignPath> placeBelowTop(const std::string& top, const std::string& from, std::string_view named) {
  std::string target = trimSpace(named);
  if (target.empty() || target.find('\0') != std::string::npos) return std::nullopt;
  std::string abs = pathIsAbs(target) ? pathClean(target) : pathJoin({from, target});
  return foreignPathUnder(top, abs);
}

// Whether the repository's configuration names another object format than SHA-1 (read line by
// line); nullopt when it cannot be read.
std::optional<bool> otherObjectFormat(Lookup& lk, const ForeignPath& config) {
  auto file = openIfAny(lk, config);
  if (!file) return std::nullopt;
  if (!*file) return false;
  if ((*file)->size() > kConfigMax) return std::nullopt;
  FileStream in(lk, (*file)->fd(), (*file)->size());
  std::string line;
  Held lineHeld(lk);
  if (!lineHeld.take(2 * kConfigLineMax)) return std::nullopt;  // the line and its lower-case copy
  for (;;) {
    auto got = in.readLine(line, kConfigLineMax);
    if (got == FileStream::Got::End) return false;
    if (got == FileStream::Got::Fault) return std::nullopt;
    std::string l = toLowerASCII(line);
    std::erase_if(l, [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
    if (l.starts_with("objectformat=") && l != "objectformat=sha1") return true;
  }
}

// The repository whose ".git" entry stands in top.
bool repoAt(Lookup& lk, const std::string& top, const struct stat& dotGit, const std::string& workspace) {
  const ForeignPath entry{top, ".git"};
  Repo& repo = lk.repo;
  if (S_ISDIR(dotGit.st_mode)) {
    repo.gitDir = entry;
  } else if (S_ISREG(dotGit.st_mode)) {
    auto text = readForeignFile(entry, kSmallFileMax);
    if (!text) return false;
    std::string t = trimSpace(*text);
    if (!t.starts_with("gitdir:")) return false;
    auto dir = placeBelowTop(top, top, std::string_view(t).substr(7));
    if (!dir) return false;  // a git folder outside the repository's own folder
    repo.gitDir = *dir;
  } else {
    return false;  // a link or something stranger
  }
  // As git's own safe-directory rule: a repository another user made is not read.
  auto st = statForeign(repo.gitDir);
  if (!st || !S_ISDIR(st->st_mode) || st->st_uid != ::geteuid()) return false;
  repo.commonDir = repo.gitDir;
  auto common = readForeignFileIfAny(repo.gitDir.child("commondir"), kSmallFileMax);
  if (!common) return false;
  if (*common) {
    auto dir = placeBelowTop(top, repo.gitDir.full(), **common);
    if (!dir) return false;
    repo.commonDir = *dir;
  }
  // Only SHA-1 object names are read; a repository of another format gives nothing.
  auto other = otherObjectFormat(lk, repo.commonDir.child("config"));
  if (!other || *other) return false;
  if (workspace != top) {
    auto below = foreignPathUnder(top, workspace);
    if (!below) return false;
    repo.prefix = below->rel + "/";
  }
  return true;
}

// The nearest ".git" at or above the workspace, on the workspace's file system (as git looks).
bool findRepo(Lookup& lk, const std::string& workspace) {
  const std::string ws = pathClean(workspace);
  struct stat wsSt{};
  if (!pathIsAbs(ws) || ::stat(ws.c_str(), &wsSt) != 0) return false;
  for (std::string top = ws;;) {
    struct stat st{};
    if (::lstat(pathJoin({top, ".git"}).c_str(), &st) == 0) return repoAt(lk, top, st, ws);
    if (errno != ENOENT || top == "/") return false;
    std::string up = pathDir(top);
    struct stat upSt{};
    if (::stat(up.c_str(), &upSt) != 0 || upSt.st_dev != wsSt.st_dev) return false;
    top = up;
  }
}

// A zlib stream read from a file at an offset, inflated in bounded steps.
class Inflater {
 public:
  Inflater(Lookup& lk, int fd, uint64_t offset) : lk_(lk), fd_(fd), off_(offset), held_(lk) {
    if (!held_.take(kBufSize + kZlibState)) return;
    in_ = std::make_unique<char[]>(kBufSize);
    ready_ = ::inflateInit(&zs_) == Z_OK;
  }
  ~Inflater() {
    if (ready_) ::inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates until out holds `upTo` bytes or the stream ends; false on a fault or once the
  // lookup is to stop.
  bool fill(std::string& out, size_t upTo) {
    if (!ready_) return false;
    while (out.size() < upTo && !ended_) {
      if (!lk_.check()) return false;
      if (zs_.avail_in == 0) {
        ssize_t got = readAt(lk_, fd_, in_.get(), kBufSize, off_);
        if (got <= 0) return false;  // the stream is cut short
        off_ += static_cast<uint64_t>(got);
        zs_.next_in = reinterpret_cast<Bytef*>(in_.get());
        zs_.avail_in = static_cast<uInt>(got);
      }
      const size_t had = out.size();
      const size_t room = std::min<size_t>(upTo - had, 1u << 20);
      out.resize(had + room);
      zs_.next_out = reinterpret_cast<Bytef*>(out.data() + had);
      zs_.avail_out = static_cast<uInt>(room);
      int rc = ::inflate(&zs_, Z_NO_FLUSH);
      out.resize(had + room - zs_.avail_out);
      if (rc == Z_STREAM_END) ended_ = true;
      else if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
      else if (rc == Z_BUF_ERROR && out.size() == had && zs_.avail_in != 0) return false;
    }
    return true;
  }

 private:
  Lookup& lk_;
  int fd_;
  uint64_t off_;
  z_stream zs_{};
  bool ready_ = false;
  bool ended_ = false;
  Held held_;
  std::unique_ptr<char[]> in_;
};

bool spend(Lookup& lk, uint64_t size) {
  lk.inflated += size;
  return lk.inflated <= kInflateBudget && lk.check();
}

// Exactly `size` inflated bytes at off, held by the lookup.
std::optional<Object> inflateAt(Lookup& lk, int fd, uint64_t off, uint64_t size, int type) {
  Object obj{type, {}, Held(lk)};
  if (!spend(lk, size) || !obj.held.take(size)) return std::nullopt;
  Inflater inf(lk, fd, off);
  obj.data.reserve(static_cast<size_t>(size));
  if (!inf.fill(obj.data, static_cast<size_t>(size)) || obj.data.size() != size) return std::nullopt;
  return obj;
}

uint64_t deltaSize(std::string_view d, size_t& p, bool& ok) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    if (p >= d.size() || shift > 56) {
      ok = false;
      return 0;
    }
    unsigned char c = static_cast<unsigned char>(d[p++]);
    v |= uint64_t{c & 0x7fu} << shift;
    if (!(c & 0x80)) return v;
  }
}

// The delta applied to base; the result is held by the lookup (up to cap bytes).
std::optional<Object> applyDelta(Lookup& lk, const Object& base, std::string_view d, uint64_t cap) {
  size_t p = 0;
  bool ok = true;
  const uint64_t from = deltaSize(d, p, ok), to = deltaSize(d, p, ok);
  if (!ok || from != base.data.size() || to > cap) return std::nullopt;
  Object out{base.type, {}, Held(lk)};
  if (!spend(lk, to) || !out.held.take(to)) return std::nullopt;
  std::string& o = out.data;
  o.reserve(static_cast<size_t>(to));
  const std::string_view b = base.data;
  for (uint32_t ops = 0; p < d.size(); ops++) {
    if (ops % 65536 == 65535 && !lk.check()) return std::nullopt;
    const unsigned char op = static_cast<unsigned char>(d[p++]);
    if (op & 0x80) {
      uint64_t off = 0, n = 0;
      for (int i = 0; i < 4; i++) {
        if (!(op & (1 << i))) continue;
        if (p >= d.size()) return std::nullopt;
        off |= uint64_t{static_cast<unsigned char>(d[p++])} << (8 * i);
      }
      for (int i = 0; i < 3; i++) {
        if (!(op & (0x10 << i))) continue;
        if (p >= d.size()) return std::nullopt;
        n |= uint64_t{static_cast<unsigned char>(d[p++])} << (8 * i);
      }
      if (n == 0) n = 0x10000;
      if (off + n > b.size() || o.size() + n > to) return std::nullopt;
      o.append(b.substr(static_cast<size_t>(off), static_cast<size_t>(n)));
    } else if (op != 0) {
      if (p + op > d.size() || o.size() + op > to) return std::nullopt;
      o.append(d.substr(p, op));
      p += op;
    } else {
      return std::nullopt;
    }
  }
  if (o.size() != to) return std::nullopt;
  return out;
}

// Where a pack index (version 2) puts the object, if it holds it.
std::optional<uint64_t> offsetInIndex(Lookup& lk, const LookupFile& idx, const std::string& raw) {
  const int fd = idx.fd();
  unsigned char head[8];
  if (!readAllAt(lk, fd, head, sizeof head, 0) || std::memcmp(head, "\377tOc\0\0\0\2", 8) != 0) return std::nullopt;
  unsigned char fan[4];
  const auto first = static_cast<unsigned char>(raw[0]);
  uint32_t lo = 0, hi = 0, total = 0;
  if (first > 0) {
    if (!readAllAt(lk, fd, fan, 4, 8 + 4 * (first - 1u))) return std::nullopt;
    lo = be32(fan);
  }
  if (!readAllAt(lk, fd, fan, 4, 8 + 4 * uint64_t{first})) return std::nullopt;
  hi = be32(fan);
  if (!readAllAt(lk, fd, fan, 4, 8 + 4 * 255)) return std::nullopt;
  total = be32(fan);
  const uint64_t names = 8 + 1024, offsets = names + uint64_t{total} * (kHashBytes + 4);
  if (lo > hi || hi > total || offsets + uint64_t{total} * 4 > idx.size()) return std::nullopt;
  char name[kHashBytes];
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (!readAllAt(lk, fd, name, kHashBytes, names + uint64_t{mid} * kHashBytes)) return std::nullopt;
    int cmp = std::memcmp(name, raw.data(), kHashBytes);
    if (cmp == 0) {
      if (!readAllAt(lk, fd, fan, 4, offsets + uint64_t{mid} * 4)) return std::nullopt;
      uint32_t small = be32(fan);
      if (!(small & 0x80000000u)) return small;
      unsigned char big[8];
      if (!readAllAt(lk, fd, big, 8, offsets + uint64_t{total} * 4 + uint64_t{small & 0x7fffffffu} * 8)) {
        return std::nullopt;
      }
      return uint64_t{be32(big)} << 32 | be32(big + 4);
    }
    if (cmp < 0) lo = mid + 1;
    else hi = mid;
  }
  return std::nullopt;
}

const std::vector<std::string>& packNames(Lookup& lk) {
  if (lk.packs) return *lk.packs;
  lk.packs.emplace();
  lk.packsHeld.emplace(lk);
  // A listing of its own, read within a bound: a kept folder's reading position would be
  // shared with every other lookup listing it at the same time.
  auto listing = listForeignDirHead(lk.repo.commonDir.child("objects/pack"), kPackFilesMax * 4);
  if (!listing) return *lk.packs;
  uint64_t seen = 0;
  for (const ForeignEntry& e : listing->entries) {
    if (seen++ % 1024 == 1023 && !lk.check()) break;
    std::string_view name = e.name;
    if (name.size() > 4 && name.ends_with(".idx") && lk.packs->size() < kPackFilesMax) {
      if (!lk.packsHeld->take(sizeof(std::string) + name.size())) break;
      lk.packs->emplace_back(name.substr(0, name.size() - 4));
    }
  }
  std::sort(lk.packs->begin(), lk.packs->end());
  return *lk.packs;
}

ForeignPath packPath(Lookup& lk, size_t which, std::string_view ext) {
  return lk.repo.commonDir.child("objects/pack/" + (*lk.packs)[which] + std::string(ext));
}

// Makes pack `which` the one kept open (its index already open when given).
bool usePack(Lookup& lk, size_t which, std::optional<LookupFile> idx = std::nullopt) {
  if (lk.pack && lk.pack->which == which) return true;
  lk.pack.reset();  // one pack open at a time
  if (!idx) {
    auto f = openForeignFile(packPath(lk, which, ".idx"));
    if (!f) return false;
    idx.emplace(lk, std::move(*f));
  }
  auto f = openForeignFile(packPath(lk, which, ".pack"));
  if (!f) return false;
  lk.pack.emplace(OpenPack{which, std::move(*idx), LookupFile(lk, std::move(*f))});
  return true;
}

// Where an object stands: its loose file, or a place in a pack.
struct Place {
  std::optional<LookupFile> loose;
  size_t pack = 0;
  uint64_t off = 0;
};

std::optional<Place> locate(Lookup& lk, std::string_view hex) {
  if (!isHex(hex, 2 * kHashBytes) || !lk.check()) return std::nullopt;
  auto loose = openIfAny(lk, lk.repo.commonDir.child("objects/" + std::string(hex.substr(0, 2)) + "/" +
                                                     std::string(hex.substr(2))));
  if (!loose) return std::nullopt;
  if (*loose) return Place{std::move(*loose)};
  const std::string raw = rawHash(hex);
  const auto& names = packNames(lk);
  // The pack open already first: a delta's base mostly stands in the same pack.
  if (lk.pack) {
    if (auto off = offsetInIndex(lk, lk.pack->idx, raw)) return Place{std::nullopt, lk.pack->which, *off};
  }
  for (size_t i = 0; i < names.size(); i++) {
    if ((lk.pack && lk.pack->which == i) || !lk.check()) continue;
    auto f = openForeignFile(packPath(lk, i, ".idx"));
    if (!f) continue;
    LookupFile idx(lk, std::move(*f));
    auto off = offsetInIndex(lk, idx, raw);
    if (!off) continue;
    if (!usePack(lk, i, std::move(idx))) return std::nullopt;
    return Place{std::nullopt, i, *off};
  }
  return std::nullopt;
}

std::optional<Object> readLoose(Lookup& lk, const LookupFile& file, uint64_t cap) {
  Inflater inf(lk, file.fd(), 0);
  std::string out;
  if (!inf.fill(out, 64)) return std::nullopt;
  size_t nul = out.find('\0');
  if (nul == std::string::npos) return std::nullopt;
  auto words = splitString(out.substr(0, nul), " ");
  if (words.size() != 2) return std::nullopt;
  static const std::pair<std::string_view, int> kTypes[] = {
      {"commit", kCommit}, {"tree", kTree}, {"blob", kBlob}, {"tag", kTag}};
  int type = 0;
  for (const auto& [name, t] : kTypes)
    if (words[0] == name) type = t;
  auto size = parseInt64(words[1]);
  if (type == 0 || !size || *size < 0 || static_cast<uint64_t>(*size) > cap) return std::nullopt;
  Object obj{type, {}, Held(lk)};
  if (!spend(lk, static_cast<uint64_t>(*size)) || !obj.held.take(static_cast<uint64_t>(*size) + 64)) {
    return std::nullopt;
  }
  const size_t whole = nul + 1 + static_cast<size_t>(*size);
  out.reserve(whole);
  if (!inf.fill(out, whole) || out.size() != whole) return std::nullopt;
  out.erase(0, nul + 1);
  obj.data = std::move(out);
  return obj;
}

// The head of a pack entry: its type, its size, where its data starts and what a delta's base is.
struct Entry {
  int type = 0;
  uint64_t size = 0;
  uint64_t dataOff = 0;
  uint64_t baseOff = 0;  // an ofs-delta's base
  std::string baseHex;   // a ref-delta's base
};

std::optional<Entry> readEntry(Lookup& lk, uint64_t off) {
  const LookupFile& pack = lk.pack->pack;
  if (off < 12 || off >= pack.size()) return std::nullopt;
  unsigned char h[32] = {};
  ssize_t n = readAt(lk, pack.fd(), h, sizeof h, off);
  if (n <= 0) return std::nullopt;
  size_t p = 0;
  auto next = [&](unsigned char& c) {
    if (p >= static_cast<size_t>(n)) return false;
    c = h[p++];
    return true;
  };
  Entry e;
  unsigned char c = 0;
  if (!next(c)) return std::nullopt;
  e.type = (c >> 4) & 7;
  e.size = c & 15;
  for (int shift = 4; c & 0x80; shift += 7) {
    if (shift > 56 || !next(c)) return std::nullopt;
    e.size |= uint64_t{c & 0x7fu} << shift;
  }
  if (e.type == kOfsDelta) {
    if (!next(c)) return std::nullopt;
    uint64_t back = c & 127;
    while (c & 128) {
      if (back >= (uint64_t{1} << 56) || !next(c)) return std::nullopt;
      back = ((back + 1) << 7) + (c & 127);
    }
    if (back == 0 || back > off) return std::nullopt;
    e.baseOff = off - back;
  } else if (e.type == kRefDelta) {
    if (p + kHashBytes > static_cast<size_t>(n)) return std::nullopt;
    e.baseHex = hexEncode(std::string_view(reinterpret_cast<const char*>(h + p), kHashBytes));
    p += kHashBytes;
  } else if (e.type < kCommit || e.type > kTag) {
    return std::nullopt;
  }
  e.dataOff = off + p;
  return e;
}

// The object named hex, at most cap bytes. A delta chain is walked down to its base first,
// then applied upwards: only the current base, one delta and its result are held at a time,
// and only one pack is open.
std::optional<Object> readObject(Lookup& lk, std::string_view hex, uint64_t cap) {
  struct Link {
    size_t pack;
    uint64_t off, dataOff, size;
  };
  std::vector<Link> chain;
  auto place = locate(lk, hex);
  std::optional<Object> base;
  while (place && !base) {
    const uint64_t limit = chain.empty() ? cap : lk.maxHeld;
    if (place->loose) {
      base = readLoose(lk, *place->loose, limit);
      break;
    }
    if (!usePack(lk, place->pack) || !lk.check()) return std::nullopt;
    auto e = readEntry(lk, place->off);
    if (!e) return std::nullopt;
    if (e->type >= kCommit && e->type <= kTag) {
      if (e->size > limit) return std::nullopt;
      base = inflateAt(lk, lk.pack->pack.fd(), e->dataOff, e->size, e->type);
      break;
    }
    // A sound pack never leads a chain back to where it passed.
    for (const Link& l : chain)
      if (l.pack == place->pack && l.off == place->off) return std::nullopt;
    if (chain.size() >= kDeltaDepthMax || e->size > lk.maxHeld) return std::nullopt;
    chain.push_back({place->pack, place->off, e->dataOff, e->size});
    if (e->type == kOfsDelta) {
      place = Place{std::nullopt, place->pack, e->baseOff};
    } else {
      place = locate(lk, e->baseHex);
    }
  }
  if (!base) return std::nullopt;
  for (size_t i = chain.size(); i-- > 0;) {
    if (!usePack(lk, chain[i].pack)) return std::nullopt;
    auto d = inflateAt(lk, lk.pack->pack.fd(), chain[i].dataOff, chain[i].size, 0);
    if (!d) return std::nullopt;
    auto next = applyDelta(lk, *base, d->data, i == 0 ? cap : lk.maxHeld);
    if (!next) return std::nullopt;
    base.reset();
    base = std::move(next);
  }
  return base;
}

// What a line of packed-refs names for ref, when it is that ref's line.
bool packedRefLine(std::string_view line, std::string_view name, std::string& hex) {
  if (line.size() != 2 * kHashBytes + 1 + name.size() || line[2 * kHashBytes] != ' ' ||
      line.substr(2 * kHashBytes + 1) != name) {
    return false;
  }
  hex = std::string(line.substr(0, 2 * kHashBytes));
  return isHex(hex, 2 * kHashBytes);
}

// The object packed-refs names for ref, read line by line. A line git would not write (an
// empty one too) ends the reading: git refuses such a file as well.
std::optional<std::string> packedRef(Lookup& lk, std::string_view name) {
  auto file = openIfAny(lk, lk.repo.commonDir.child("packed-refs"));
  if (!file || !*file || (*file)->size() > kPackedRefsMax) return std::nullopt;
  FileStream in(lk, (*file)->fd(), (*file)->size());
  std::string line, hex;
  Held lineHeld(lk);
  if (!lineHeld.take(kLineMax)) return std::nullopt;
  line.reserve(kLineMax);
  for (bool first = true;; first = false) {
    if (in.readLine(line, kLineMax) != FileStream::Got::Line) return std::nullopt;
    if (first && line.starts_with("# ")) continue;
    if (packedRefLine(line, name, hex)) return hex;
    const bool peeled = line.size() == 1 + 2 * kHashBytes && line[0] == '^';
    const bool ref = line.size() > 2 * kHashBytes + 1 && line[2 * kHashBytes] == ' ';
    if (!peeled && !ref) return std::nullopt;
  }
}

// What a ref names: a loose ref file, else a line of packed-refs.
std::optional<std::string> resolveRef(Lookup& lk, std::string_view text, int depth) {
  std::string t = trimSpace(text);
  if (isHex(t, 2 * kHashBytes)) return t;
  if (!t.starts_with("ref:") || depth >= kRefDepthMax) return std::nullopt;
  std::string name = trimSpace(std::string_view(t).substr(4));
  if (!name.starts_with("refs/") || name.find("..") != std::string::npos || name.find("//") != std::string::npos ||
      name.ends_with("/") || name.find_first_of(" \\:?*[~^\t\r\n") != std::string::npos) {
    return std::nullopt;
  }
  auto loose = readForeignFileIfAny(lk.repo.commonDir.child(name), kSmallFileMax);
  if (!loose) return std::nullopt;
  if (*loose) return resolveRef(lk, **loose, depth + 1);
  return packedRef(lk, name);
}

std::optional<std::string> blobInHead(Lookup& lk, const std::string& path) {
  auto head = readForeignFile(lk.repo.gitDir.child("HEAD"), kSmallFileMax);
  if (!head) return std::nullopt;
  auto commitID = resolveRef(lk, *head, 0);
  if (!commitID) return std::nullopt;
  auto commit = readObject(lk, *commitID, lk.maxHeld);
  if (!commit || commit->type != kCommit || !commit->data.starts_with("tree ")) return std::nullopt;
  std::string tree = commit->data.substr(5, 2 * kHashBytes);
  commit.reset();
  auto parts = splitString(path, "/");
  for (size_t i = 0; i < parts.size(); i++) {
    auto obj = readObject(lk, tree, lk.maxHeld);
    if (!obj || obj->type != kTree) return std::nullopt;
    const std::string& d = obj->data;
    std::optional<std::pair<std::string, std::string>> found;  // mode, object id
    for (size_t p = 0, n = 0; p < d.size() && !found; n++) {
      if (n % 4096 == 4095 && !lk.check()) return std::nullopt;
      size_t sp = d.find(' ', p), nul = sp == std::string::npos ? sp : d.find('\0', sp);
      if (nul == std::string::npos || nul + 1 + kHashBytes > d.size()) return std::nullopt;
      if (std::string_view(d).substr(sp + 1, nul - sp - 1) == parts[i]) {
        found.emplace(d.substr(p, sp - p), hexEncode(std::string_view(d).substr(nul + 1, kHashBytes)));
      }
      p = nul + 1 + kHashBytes;
    }
    if (!found) return std::nullopt;
    const bool last = i + 1 == parts.size();
    if (!last) {
      if (found->first != "40000") return std::nullopt;
      tree = found->second;
      continue;
    }
    // A file or a link's target; a folder or a submodule has no text.
    if (!found->first.starts_with("100") && found->first != "120000") return std::nullopt;
    return found->second;
  }
  return std::nullopt;
}

// Whether an index extension's signature is one git writes: an optional one (first letter
// A to Z) or a required one it knows.
bool soundExtension(const unsigned char* sig) {
  if (sig[0] >= 'A' && sig[0] <= 'Z') return true;
  return std::memcmp(sig, "link", 4) == 0 || std::memcmp(sig, "sdir", 4) == 0;
}

// The object id of path at stage 0 of the index (versions 2 to 4).
std::optional<std::string> blobInIndex(Lookup& lk, const std::string& path) {
  auto opened = openIfAny(lk, lk.repo.gitDir.child("index"));
  if (!opened || !*opened) return std::nullopt;
  const LookupFile& file = **opened;
  const uint64_t size = file.size();
  if (size > kIndexMax || size < 12 + kHashBytes) return std::nullopt;
  FileStream in(lk, file.fd(), size);
  unsigned char head[12];
  if (!in.read(head, sizeof head) || std::memcmp(head, "DIRC", 4) != 0) return std::nullopt;
  const uint32_t version = be32(head + 4), count = be32(head + 8);
  if (version < 2 || version > 4) return std::nullopt;
  std::optional<std::string> found;
  std::string prev, name;
  Held names(lk);
  if (!names.take(2 * kIndexNameMax)) return std::nullopt;
  unsigned char fixed[62];
  for (uint32_t i = 0; i < count; i++) {
    if (i % 1024 == 1023 && !lk.check()) return std::nullopt;
    if (!in.read(fixed, sizeof fixed)) return std::nullopt;
    const unsigned flags = unsigned{fixed[60]} << 8 | fixed[61];
    const bool extended = flags & 0x4000;
    if (extended && (version < 3 || !in.skip(2))) return std::nullopt;
    name.clear();
    if (version == 4) {
      unsigned char c = 0;
      if (!in.read(&c, 1)) return std::nullopt;
      uint64_t strip = c & 127;
      while (c & 128) {
        if (strip > kIndexNameMax || !in.read(&c, 1)) return std::nullopt;
        strip = ((strip + 1) << 7) + (c & 127);
      }
      if (strip > prev.size()) return std::nullopt;
      name.assign(prev, 0, prev.size() - strip);
      if (!in.readToNul(name, kIndexNameMax)) return std::nullopt;
    } else {
      if (!in.readToNul(name, kIndexNameMax)) return std::nullopt;
      const size_t used = 62 + (extended ? 2 : 0) + name.size();
      if (!in.skip(((used + 8) & ~size_t{7}) - used - 1)) return std::nullopt;
    }
    if (!found && ((flags >> 12) & 3) == 0 && name == path) {
      found = hexEncode(std::string_view(reinterpret_cast<const char*>(fixed + 40), kHashBytes));
    }
    prev.swap(name);
  }
  if (!found) return std::nullopt;
  // Extensions up to the closing checksum. A split index keeps most entries in a shared file:
  // what it says here is not the whole story.
  while (in.pos() + kHashBytes < size) {
    unsigned char ext[8];
    if (!lk.check() || in.pos() + 8 + kHashBytes > size || !in.read(ext, sizeof ext)) return std::nullopt;
    if (!soundExtension(ext) || std::memcmp(ext, "link", 4) == 0) return std::nullopt;
    const uint32_t extSize = be32(ext + 4);
    if (in.pos() + extSize + kHashBytes > size || !in.skip(extSize)) return std::nullopt;
  }
  if (in.pos() + kHashBytes != size) return std::nullopt;
  return found;
}

// A turn to read a repository, waited for within the deadline; the one who asked leaving
// ends the wait too.
class ReadSlot {
 public:
  explicit ReadSlot(const GitBlobLimits& limits) {
    std::unique_lock lock(g_slotsMu);
    while (g_slotsTaken >= kGitReadsAtOnce) {
      const auto now = Clock::now();
      if (now >= limits.deadline) return;
      if (limits.gone) {
        lock.unlock();
        const bool gone = limits.gone();
        lock.lock();
        if (gone) {
          gone_ = true;
          return;
        }
      }
      g_slotsFree.wait_until(lock, std::min(limits.deadline, now + kGonePoll));
    }
    g_slotsTaken++;
    held_ = true;
  }
  ~ReadSlot() {
    if (!held_) return;
    {
      std::lock_guard lock(g_slotsMu);
      g_slotsTaken--;
    }
    g_slotsFree.notify_one();
  }
  ReadSlot(const ReadSlot&) = delete;
  ReadSlot& operator=(const ReadSlot&) = delete;
  bool held() const { return held_; }
  bool gone() const { return gone_; }

 private:
  bool held_ = false;
  bool gone_ = false;
};

// Notes what one lookup held and did into the reader's figures.
void record(const Lookup& lk) {
  std::lock_guard lock(g_statsMu);
  g_stats.peakHeld = std::max(g_stats.peakHeld, lk.peakHeld);
  g_stats.peakRead = std::max(g_stats.peakRead, lk.read);
  g_stats.peakFds = std::max(g_stats.peakFds, lk.peakFds);
  if (lk.gone) g_stats.gone++;
  const auto now = Clock::now();
  if (now > lk.limits.deadline) {
    g_stats.overrun =
        std::max(g_stats.overrun, std::chrono::duration_cast<std::chrono::milliseconds>(now - lk.limits.deadline));
  }
}

}  // namespace

GitReadStats gitReadStatsForTesting() {
  std::lock_guard lock(g_statsMu);
  return g_stats;
}

void resetGitReadStatsForTesting() {
  std::lock_guard lock(g_statsMu);
  const int running = g_stats.running;
  g_stats = GitReadStats{};
  g_stats.running = running;
}

void setGitReadPaceForTesting(std::chrono::milliseconds perCheck) { g_paceMs = perCheck.count(); }

std::optional<std::string> readGitBlob(const std::string& workspace, const std::string& rel, GitBase base,
                                       const GitBlobLimits& limits) {
  if (rel.empty() || rel.starts_with("/") || rel == ".." || rel.starts_with("../")) return std::nullopt;
  ReadSlot slot(limits);
  if (!slot.held()) {
    if (slot.gone()) {
      std::lock_guard lock(g_statsMu);
      g_stats.gone++;
    }
    return std::nullopt;  // the budget ended, or the one who asked left, while waiting
  }
  {
    std::lock_guard lock(g_statsMu);
    g_stats.peakRunning = std::max(g_stats.peakRunning, ++g_stats.running);
  }
  Lookup lk{limits, limits.maxHeld ? limits.maxHeld : std::max(4 * limits.maxBlob, kHeldFloor), {}};
  struct Done {
    Lookup& lk;
    ~Done() {
      lk.pack.reset();
      lk.packsHeld.reset();
      record(lk);
      std::lock_guard lock(g_statsMu);
      g_stats.running--;
    }
  } done{lk};
  if (!findRepo(lk, workspace)) return std::nullopt;
  const std::string path = lk.repo.prefix + rel;
  auto id = base == GitBase::Head ? blobInHead(lk, path) : blobInIndex(lk, path);
  if (!id) return std::nullopt;
  auto blob = readObject(lk, *id, limits.maxBlob);
  if (!blob) {
    // git knows the empty blob without storing it (a file added with "git add -N").
    if (*id == kEmptyBlob && !lk.stopped) return std::string();
    return std::nullopt;
  }
  if (blob->type != kBlob) return std::nullopt;
  return std::move(blob->data);
}

}  // namespace zanu
