#include "workspace/git_blob.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/foreign_files.h"

namespace zanu {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHashBytes = 20;                   // SHA-1 repositories only
constexpr uint64_t kSmallFileMax = 4096;            // a ".git" file, HEAD, a loose ref, commondir
constexpr uint64_t kConfigMax = 1u << 20;
constexpr uint64_t kPackedRefsMax = 64ull << 20;
constexpr uint64_t kObjectMax = 64ull << 20;        // a tree or a delta's base on the way
constexpr uint64_t kInflateBudget = 512ull << 20;   // everything inflated for one lookup
constexpr size_t kPackFilesMax = 4096;
constexpr size_t kIndexNameMax = 1u << 16;
constexpr int kDeltaDepthMax = 1000;
constexpr int kRefDepthMax = 5;
constexpr std::string_view kEmptyBlob = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";

enum ObjectType { kCommit = 1, kTree = 2, kBlob = 3, kTag = 4, kOfsDelta = 6, kRefDelta = 7 };

struct Object {
  int type = 0;
  std::string data;
};

struct Repo {
  ForeignPath gitDir;     // HEAD and the index
  ForeignPath commonDir;  // objects and refs (another folder for a linked work tree)
  std::string prefix;     // the workspace below the repository's top: "" or "a/b/"
};

struct Lookup {
  const Repo& repo;
  const GitBlobLimits& limits;
  uint64_t inflated = 0;
  std::optional<std::vector<std::string>> packs;  // the pack names, listed once
  bool expired() const { return Clock::now() >= limits.deadline; }
};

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

bool preadAll(int fd, void* buf, size_t n, uint64_t off) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, static_cast<off_t>(off));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    off += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

// A path a repository file names (".git" file, commondir), as a place below the repository's top.
std::optional<ForeignPath> placeBelowTop(const std::string& top, const std::string& from, std::string_view named) {
  std::string target = trimSpace(named);
  if (target.empty() || target.find('\0') != std::string::npos) return std::nullopt;
  std::string abs = pathIsAbs(target) ? pathClean(target) : pathJoin({from, target});
  return foreignPathUnder(top, abs);
}

// The repository whose ".git" entry stands in top.
std::optional<Repo> repoAt(const std::string& top, const struct stat& dotGit, const std::string& workspace) {
  const ForeignPath entry{top, ".git"};
  Repo repo;
  if (S_ISDIR(dotGit.st_mode)) {
    repo.gitDir = entry;
  } else if (S_ISREG(dotGit.st_mode)) {
    auto text = readForeignFile(entry, kSmallFileMax);
    if (!text) return std::nullopt;
    std::string t = trimSpace(*text);
    if (!t.starts_with("gitdir:")) return std::nullopt;
    auto dir = placeBelowTop(top, top, std::string_view(t).substr(7));
    if (!dir) return std::nullopt;  // a git folder outside the repository's own folder
    repo.gitDir = *dir;
  } else {
    return std::nullopt;  // a link or something stranger
  }
  // As git's own safe-directory rule: a repository another user made is not read.
  auto st = statForeign(repo.gitDir);
  if (!st || !S_ISDIR(st->st_mode) || st->st_uid != ::geteuid()) return std::nullopt;
  repo.commonDir = repo.gitDir;
  auto common = readForeignFileIfAny(repo.gitDir.child("commondir"), kSmallFileMax);
  if (!common) return std::nullopt;
  if (*common) {
    auto dir = placeBelowTop(top, repo.gitDir.full(), **common);
    if (!dir) return std::nullopt;
    repo.commonDir = *dir;
  }
  // Only SHA-1 object names are read; a repository of another format gives nothing.
  auto config = readForeignFileIfAny(repo.commonDir.child("config"), kConfigMax);
  if (!config) return std::nullopt;
  if (*config) {
    for (const std::string& line : splitString(**config, "\n")) {
      std::string l = toLowerASCII(line);
      std::erase_if(l, [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
      if (l.starts_with("objectformat=") && l != "objectformat=sha1") return std::nullopt;
    }
  }
  if (workspace != top) {
    auto below = foreignPathUnder(top, workspace);
    if (!below) return std::nullopt;
    repo.prefix = below->rel + "/";
  }
  return repo;
}

// The nearest ".git" at or above the workspace, on the workspace's file system (as git looks).
std::optional<Repo> findRepo(const std::string& workspace) {
  const std::string ws = pathClean(workspace);
  struct stat wsSt{};
  if (!pathIsAbs(ws) || ::stat(ws.c_str(), &wsSt) != 0) return std::nullopt;
  for (std::string top = ws;;) {
    struct stat st{};
    if (::lstat(pathJoin({top, ".git"}).c_str(), &st) == 0) return repoAt(top, st, ws);
    if (errno != ENOENT || top == "/") return std::nullopt;
    std::string up = pathDir(top);
    struct stat upSt{};
    if (::stat(up.c_str(), &upSt) != 0 || upSt.st_dev != wsSt.st_dev) return std::nullopt;
    top = up;
  }
}

// A zlib stream read from a file at an offset, inflated in bounded steps.
class Inflater {
 public:
  Inflater(int fd, uint64_t offset) : fd_(fd), off_(offset), in_(std::make_unique<char[]>(kInSize)) {
    ready_ = ::inflateInit(&zs_) == Z_OK;
  }
  ~Inflater() {
    if (ready_) ::inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates until out holds `upTo` bytes or the stream ends; false on a fault.
  bool fill(std::string& out, size_t upTo) {
    if (!ready_) return false;
    while (out.size() < upTo && !ended_) {
      if (zs_.avail_in == 0) {
        ssize_t got;
        do got = ::pread(fd_, in_.get(), kInSize, static_cast<off_t>(off_));
        while (got < 0 && errno == EINTR);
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
  int fd_;
  uint64_t off_;
  z_stream zs_{};
  bool ready_ = false;
  bool ended_ = false;
  static constexpr size_t kInSize = 64 * 1024;
  std::unique_ptr<char[]> in_;  // on the heap: a chain of deltas nests these calls deeply
};

bool spend(Lookup& lk, uint64_t size) {
  lk.inflated += size;
  return lk.inflated <= kInflateBudget && !lk.expired();
}

// Exactly `size` inflated bytes at off.
std::optional<std::string> inflateAt(Lookup& lk, int fd, uint64_t off, uint64_t size) {
  if (!spend(lk, size)) return std::nullopt;
  Inflater inf(fd, off);
  std::string out;
  out.reserve(static_cast<size_t>(size));
  if (!inf.fill(out, static_cast<size_t>(size)) || out.size() != size) return std::nullopt;
  return out;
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

std::optional<std::string> applyDelta(std::string_view base, std::string_view d, uint64_t cap) {
  size_t p = 0;
  bool ok = true;
  const uint64_t from = deltaSize(d, p, ok), to = deltaSize(d, p, ok);
  if (!ok || from != base.size() || to > cap) return std::nullopt;
  std::string out;
  out.reserve(static_cast<size_t>(to));
  while (p < d.size()) {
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
      if (off + n > base.size() || out.size() + n > to) return std::nullopt;
      out.append(base.substr(static_cast<size_t>(off), static_cast<size_t>(n)));
    } else if (op != 0) {
      if (p + op > d.size() || out.size() + op > to) return std::nullopt;
      out.append(d.substr(p, op));
      p += op;
    } else {
      return std::nullopt;
    }
  }
  if (out.size() != to) return std::nullopt;
  return out;
}

std::optional<Object> readObject(Lookup& lk, std::string_view hex, uint64_t cap, int depth);

// The object at off in an opened pack.
std::optional<Object> readPacked(Lookup& lk, int fd, uint64_t off, uint64_t cap, int depth) {
  if (depth > kDeltaDepthMax || lk.expired()) return std::nullopt;
  unsigned char h[32] = {};
  ssize_t n;
  do n = ::pread(fd, h, sizeof h, static_cast<off_t>(off));
  while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  size_t p = 0;
  auto next = [&](unsigned char& c) {
    if (p >= static_cast<size_t>(n)) return false;
    c = h[p++];
    return true;
  };
  unsigned char c = 0;
  if (!next(c)) return std::nullopt;
  const int type = (c >> 4) & 7;
  uint64_t size = c & 15;
  for (int shift = 4; c & 0x80; shift += 7) {
    if (shift > 56 || !next(c)) return std::nullopt;
    size |= uint64_t{c & 0x7fu} << shift;
  }
  if (type >= kCommit && type <= kTag) {
    if (size > cap) return std::nullopt;
    auto data = inflateAt(lk, fd, off + p, size);
    if (!data) return std::nullopt;
    return Object{type, std::move(*data)};
  }
  if (size > kObjectMax) return std::nullopt;
  std::optional<Object> base;
  if (type == kOfsDelta) {
    if (!next(c)) return std::nullopt;
    uint64_t back = c & 127;
    while (c & 128) {
      if (back >= (uint64_t{1} << 56) || !next(c)) return std::nullopt;
      back = ((back + 1) << 7) + (c & 127);
    }
    if (back == 0 || back > off) return std::nullopt;
    base = readPacked(lk, fd, off - back, kObjectMax, depth + 1);
  } else if (type == kRefDelta) {
    if (p + kHashBytes > static_cast<size_t>(n)) return std::nullopt;
    base = readObject(lk, hexEncode(std::string_view(reinterpret_cast<const char*>(h + p), kHashBytes)), kObjectMax,
                      depth + 1);
    p += kHashBytes;
  } else {
    return std::nullopt;
  }
  if (!base) return std::nullopt;
  auto delta = inflateAt(lk, fd, off + p, size);
  if (!delta) return std::nullopt;
  auto data = applyDelta(base->data, *delta, cap);
  if (!data || !spend(lk, data->size())) return std::nullopt;
  return Object{base->type, std::move(*data)};
}

// Where a pack index (version 2) puts the object, if it holds it.
std::optional<uint64_t> offsetInIndex(int fd, uint64_t fileSize, const std::string& raw) {
  unsigned char head[8];
  if (!preadAll(fd, head, sizeof head, 0) || std::memcmp(head, "\377tOc\0\0\0\2", 8) != 0) return std::nullopt;
  unsigned char fan[4];
  const auto first = static_cast<unsigned char>(raw[0]);
  uint32_t lo = 0, hi = 0, total = 0;
  if (first > 0) {
    if (!preadAll(fd, fan, 4, 8 + 4 * (first - 1u))) return std::nullopt;
    lo = be32(fan);
  }
  if (!preadAll(fd, fan, 4, 8 + 4 * uint64_t{first})) return std::nullopt;
  hi = be32(fan);
  if (!preadAll(fd, fan, 4, 8 + 4 * 255)) return std::nullopt;
  total = be32(fan);
  const uint64_t names = 8 + 1024, offsets = names + uint64_t{total} * (kHashBytes + 4);
  if (lo > hi || hi > total || offsets + uint64_t{total} * 4 > fileSize) return std::nullopt;
  char name[kHashBytes];
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (!preadAll(fd, name, kHashBytes, names + uint64_t{mid} * kHashBytes)) return std::nullopt;
    int cmp = std::memcmp(name, raw.data(), kHashBytes);
    if (cmp == 0) {
      if (!preadAll(fd, fan, 4, offsets + uint64_t{mid} * 4)) return std::nullopt;
      uint32_t small = be32(fan);
      if (!(small & 0x80000000u)) return small;
      unsigned char big[8];
      if (!preadAll(fd, big, 8, offsets + uint64_t{total} * 4 + uint64_t{small & 0x7fffffffu} * 8)) return std::nullopt;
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
  auto dir = openForeignDir(lk.repo.commonDir.child("objects/pack"), false);
  if (!dir) return *lk.packs;
  int fd = ::dup(dir->get());
  if (fd < 0) return *lk.packs;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return *lk.packs;
  }
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() > 4 && name.ends_with(".idx") && lk.packs->size() < kPackFilesMax) {
      lk.packs->emplace_back(name.substr(0, name.size() - 4));
    }
  }
  ::closedir(d);
  std::sort(lk.packs->begin(), lk.packs->end());
  return *lk.packs;
}

std::optional<Object> readObject(Lookup& lk, std::string_view hex, uint64_t cap, int depth) {
  if (depth > kDeltaDepthMax || lk.expired() || !isHex(hex, 2 * kHashBytes)) return std::nullopt;
  const ForeignPath objects = lk.repo.commonDir.child("objects");
  auto loose = openForeignFile(objects.child(std::string(hex.substr(0, 2)) + "/" + std::string(hex.substr(2))));
  if (loose) {
    Inflater inf(loose->fd.get(), 0);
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
    if (!spend(lk, static_cast<uint64_t>(*size))) return std::nullopt;
    const size_t whole = nul + 1 + static_cast<size_t>(*size);
    if (!inf.fill(out, whole) || out.size() != whole) return std::nullopt;
    return Object{type, out.substr(nul + 1)};
  }
  if (loose.error().kind != FileRefusal::Kind::Missing) return std::nullopt;
  const std::string raw = rawHash(hex);
  for (const std::string& pack : packNames(lk)) {
    auto idx = openForeignFile(objects.child("pack/" + pack + ".idx"));
    if (!idx) continue;
    auto off = offsetInIndex(idx->fd.get(), static_cast<uint64_t>(idx->st.st_size), raw);
    if (!off) continue;
    auto packFile = openForeignFile(objects.child("pack/" + pack + ".pack"));
    if (!packFile || *off < 12 || *off >= static_cast<uint64_t>(packFile->st.st_size)) return std::nullopt;
    return readPacked(lk, packFile->fd.get(), *off, cap, depth);
  }
  return std::nullopt;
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
  auto packed = readForeignFileIfAny(lk.repo.commonDir.child("packed-refs"), kPackedRefsMax);
  if (!packed || !*packed) return std::nullopt;
  for (const std::string& line : splitString(**packed, "\n")) {
    if (line.size() == 2 * kHashBytes + 1 + name.size() && line[2 * kHashBytes] == ' ' &&
        std::string_view(line).substr(2 * kHashBytes + 1) == name) {
      std::string hex = line.substr(0, 2 * kHashBytes);
      if (isHex(hex, 2 * kHashBytes)) return hex;
    }
  }
  return std::nullopt;
}

std::optional<std::string> blobInHead(Lookup& lk, const std::string& path) {
  auto head = readForeignFile(lk.repo.gitDir.child("HEAD"), kSmallFileMax);
  if (!head) return std::nullopt;
  auto commitID = resolveRef(lk, *head, 0);
  if (!commitID) return std::nullopt;
  auto commit = readObject(lk, *commitID, kObjectMax, 0);
  if (!commit || commit->type != kCommit || !commit->data.starts_with("tree ")) return std::nullopt;
  std::string tree = commit->data.substr(5, 2 * kHashBytes);
  auto parts = splitString(path, "/");
  for (size_t i = 0; i < parts.size(); i++) {
    auto obj = readObject(lk, tree, kObjectMax, 0);
    if (!obj || obj->type != kTree) return std::nullopt;
    const std::string& d = obj->data;
    std::optional<std::pair<std::string, std::string>> found;  // mode, object id
    for (size_t p = 0; p < d.size() && !found;) {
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

// A file read front to back in bounded pieces.
class FileStream {
 public:
  FileStream(int fd, uint64_t size) : fd_(fd), size_(size) {}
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
  bool skip(size_t n) {
    while (n > 0) {
      if (at_ == buf_.size() && !refill()) return false;
      size_t k = std::min(n, buf_.size() - at_);
      at_ += k;
      n -= k;
    }
    return true;
  }
  // Appends bytes up to a NUL (taken, not kept).
  bool readToNul(std::string& out, size_t max) {
    for (;;) {
      if (at_ == buf_.size() && !refill()) return false;
      const char* start = buf_.data() + at_;
      const void* nul = std::memchr(start, '\0', buf_.size() - at_);
      size_t k = nul ? static_cast<size_t>(static_cast<const char*>(nul) - start) : buf_.size() - at_;
      if (out.size() + k > max) return false;
      out.append(start, k);
      at_ += k;
      if (nul) {
        at_++;
        return true;
      }
    }
  }

 private:
  bool refill() {
    if (pos_ >= size_) return false;
    buf_.resize(static_cast<size_t>(std::min<uint64_t>(64 * 1024, size_ - pos_)));
    if (!preadAll(fd_, buf_.data(), buf_.size(), pos_)) return false;
    pos_ += buf_.size();
    at_ = 0;
    return true;
  }
  int fd_;
  uint64_t size_;
  uint64_t pos_ = 0;
  std::string buf_;
  size_t at_ = 0;
};

// The object id of path at stage 0 of the index (versions 2 to 4).
std::optional<std::string> blobInIndex(Lookup& lk, const std::string& path) {
  auto file = openForeignFile(lk.repo.gitDir.child("index"));
  if (!file) return std::nullopt;
  const auto size = static_cast<uint64_t>(file->st.st_size);
  FileStream in(file->fd.get(), size);
  unsigned char head[12];
  if (!in.read(head, sizeof head) || std::memcmp(head, "DIRC", 4) != 0) return std::nullopt;
  const uint32_t version = be32(head + 4), count = be32(head + 8);
  if (version < 2 || version > 4) return std::nullopt;
  std::optional<std::string> found;
  std::string prev, name;
  unsigned char fixed[62];
  for (uint32_t i = 0; i < count; i++) {
    if (i % 4096 == 0 && lk.expired()) return std::nullopt;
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
      name = prev.substr(0, prev.size() - strip);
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
  // A split index keeps most entries in a shared file: what it says here is not the whole story.
  while (in.pos() + 8 + kHashBytes <= size) {
    unsigned char ext[8];
    if (!in.read(ext, sizeof ext)) return std::nullopt;
    if (std::memcmp(ext, "link", 4) == 0) return std::nullopt;
    if (!in.skip(be32(ext + 4))) return std::nullopt;
  }
  return found;
}

}  // namespace

std::optional<std::string> readGitBlob(const std::string& workspace, const std::string& rel, GitBase base,
                                       const GitBlobLimits& limits) {
  if (rel.empty() || rel.starts_with("/") || rel == ".." || rel.starts_with("../")) return std::nullopt;
  auto repo = findRepo(workspace);
  if (!repo) return std::nullopt;
  Lookup lk{*repo, limits};
  const std::string path = repo->prefix + rel;
  auto id = base == GitBase::Head ? blobInHead(lk, path) : blobInIndex(lk, path);
  if (!id) return std::nullopt;
  auto blob = readObject(lk, *id, limits.maxBlob, 0);
  if (!blob) {
    // git knows the empty blob without storing it (a file added with "git add -N").
    if (*id == kEmptyBlob) return std::string();
    return std::nullopt;
  }
  if (blob->type != kBlob) return std::nullopt;
  return std::move(blob->data);
}

}  // namespace zanu
