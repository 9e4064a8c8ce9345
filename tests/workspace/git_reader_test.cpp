// The diff's git reader meeting repositories an agent shaped to cost the server: each answers
// within its budget, holds a stated number of bytes and descriptors, and leaves nothing running;
// a reader whose client left stops, and only a few read at once.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/files.h"
#include "support/eventually.h"
#include "workspace/fs_fixture.h"
#include "workspace/fs_search.h"
#include "workspace/git_blob.h"

namespace zanu::git_reader_test {

using test::eventually;
using namespace std::chrono_literals;

using test::git;

std::string gitText(const std::string& dir, std::vector<std::string> args) {
  return trimSpace(test::gitOut(dir, std::move(args)));
}

int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

std::string rawId(const std::string& hex) {
  std::string raw;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return raw;
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A zlib stream of stored (uncompressed) blocks: what git reads, made without a compressor.
std::string zlibStored(std::string_view data) {
  std::string out("\x78\x01", 2);
  size_t at = 0;
  do {
    const size_t n = std::min<size_t>(data.size() - at, 65535);
    const bool last = at + n == data.size();
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xff);
    out += static_cast<char>((~n >> 8) & 0xff);
    out.append(data.substr(at, n));
    at += n;
  } while (at < data.size());
  uint32_t a = 1, b = 0;
  for (unsigned char c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return out + be32(b << 16 | a);
}

// A delta's size field: seven bits a byte, low first.
std::string deltaVarint(uint64_t v) {
  std::string out;
  do {
    unsigned char c = v & 0x7f;
    v >>= 7;
    out += static_cast<char>(c | (v ? 0x80 : 0));
  } while (v);
  return out;
}

// Delta instructions: copy n bytes of the base from off, or insert literal bytes.
std::string copyOp(uint32_t off, uint32_t n) {
  std::string args;
  unsigned char op = 0x80;
  for (int i = 0; i < 4; i++) {
    if ((off >> (8 * i)) & 0xff) {
      op |= 1 << i;
      args += static_cast<char>((off >> (8 * i)) & 0xff);
    }
  }
  for (int i = 0; i < 3; i++) {
    if ((n >> (8 * i)) & 0xff) {
      op |= 0x10 << i;
      args += static_cast<char>((n >> (8 * i)) & 0xff);
    }
  }
  return std::string(1, static_cast<char>(op)) + args;
}
std::string insertOp(std::string_view text) { return std::string(1, static_cast<char>(text.size())) + std::string(text); }

std::string delta(uint64_t baseSize, uint64_t resultSize, const std::string& ops) {
  return deltaVarint(baseSize) + deltaVarint(resultSize) + ops;
}

// A pack written by hand: blobs and deltas as the test lays them out, named in its index.
class PackWriter {
 public:
  // Each returns the entry's place, for write and for a later delta.
  uint64_t blob(std::string_view data) { return add(3, data.size(), "", data); }
  uint64_t ofsDelta(uint64_t baseOffset, const std::string& d) {
    uint64_t back = pack_.size() - baseOffset;
    std::string enc(1, static_cast<char>(back & 127));
    while (back >>= 7) enc.insert(enc.begin(), static_cast<char>(128 | (--back & 127)));
    return add(6, d.size(), enc, d);
  }
  uint64_t refDelta(const std::string& baseHex, const std::string& d) {
    return add(7, d.size(), rawId(baseHex), d);
  }
  // Writes a pack and its index into objects/pack, naming the entry at `entry` by hex.
  void write(const std::string& gitDir, const std::string& hex, uint64_t entry) {
    const std::string dir = gitDir + "/objects/pack";
    ASSERT_TRUE(mkdirAll(dir).has_value());
    std::string pack = "PACK" + be32(2) + be32(count_) + pack_ + std::string(20, '\0');
    const std::string raw = rawId(hex);
    ASSERT_EQ(raw.size(), 20u);
    std::string idx = "\377tOc" + be32(2);
    for (int i = 0; i < 256; i++) idx += be32(static_cast<unsigned char>(raw[0]) <= i ? 1 : 0);
    idx += raw + be32(0) + be32(static_cast<uint32_t>(12 + entry)) + std::string(40, '\0');
    const std::string base = dir + "/pack-" + std::string(40, 'a');
    ASSERT_TRUE(writeFileDirect(base + ".pack", pack, 0644, false).has_value());
    ASSERT_TRUE(writeFileDirect(base + ".idx", idx, 0644, false).has_value());
  }

 private:
  // The entry's place, counted from the end of the pack's header.
  uint64_t add(int type, uint64_t size, const std::string& between, std::string_view data) {
    const uint64_t at = pack_.size();
    unsigned char c = static_cast<unsigned char>(type << 4 | (size & 15));
    size >>= 4;
    while (size) {
      pack_ += static_cast<char>(c | 0x80);
      c = size & 0x7f;
      size >>= 7;
    }
    pack_ += static_cast<char>(c);
    pack_ += between + zlibStored(data);
    count_++;
    return at;
  }
  std::string pack_;
  uint32_t count_ = 0;
};

class GitReader : public test::FsRoutesFixture {
 protected:
  void SetUp() override {
    FsRoutesFixture::SetUp();
    resetGitReadStatsForTesting();
  }
  void TearDown() override {
    setGitReadPaceForTesting(0ms);
    setFsSearchBudgetsForTesting({});
    ::unsetenv("ZANU_FS_READ_MAX_BYTES");
    FsRoutesFixture::TearDown();
  }
  // A repository in the workspace with a.txt staged (and committed when asked); its blob id.
  std::string repoWith(const std::string& text, bool commit) {
    git(ws_, {"init", "-q", "-b", "main"});
    put("a.txt", text);
    git(ws_, {"add", "a.txt"});
    if (commit) git(ws_, {"commit", "-q", "-m", "a"});
    return gitText(ws_, {"rev-parse", ":a.txt"});
  }
  // The staged a.txt kept only in the pack the test writes.
  void dropLoose(const std::string& hex) {
    ASSERT_EQ(::unlink((ws_ + "/.git/objects/" + hex.substr(0, 2) + "/" + hex.substr(2)).c_str()), 0);
  }
  // A sound chain of `levels` small ofs-deltas ending in the staged a.txt; returns its text.
  std::string chainRepo(int levels) {
    std::string text = "level " + std::to_string(levels) + "\n";
    const std::string id = repoWith(text, false);
    dropLoose(id);
    PackWriter pw;
    std::string prev = "level 0\n";
    uint64_t at = pw.blob(prev);
    for (int i = 1; i <= levels; i++) {
      std::string next = "level " + std::to_string(i) + "\n";
      at = pw.ofsDelta(at, delta(prev.size(), next.size(), insertOp(next)));
      prev = next;
    }
    pw.write(ws_ + "/.git", id, at);
    return text;
  }
  std::string diffTarget(const std::string& base) { return "/api/fs/diff?agent_id=w-5002&path=a.txt&base=" + base; }
  std::string rawRequest(const std::string& base) {
    return "GET " + diffTarget(base) + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ + "\r\n\r\n";
  }
};

// Each repository is answered within the 2 s budget (here the reader's own time past its
// deadline), with nothing left running and within the bounds the case states.
TEST_F(GitReader, HostileRepositoriesAnswerWithinTheirBounds) {
  struct Case {
    std::string name;
    std::string base;
    std::function<std::string()> plant;  // the text the diff shows as "a"
    uint64_t readLimit = 5u << 20;
    uint64_t maxHeld = 1u << 20;
    uint64_t maxRead = 16u << 20;
    int maxFds = 4;
  };
  const std::vector<Case> cases = {
      {"an index with one entry and a sparse hole of 4 GiB", "index",
       [&] {
         repoWith("hello\n", false);
         EXPECT_EQ(::truncate((ws_ + "/.git/index").c_str(), 4ll << 30), 0);
         return "";
       }},
      {"packed-refs of 16 MiB of newlines, HEAD naming a ref only it could hold", "head",
       [&] {
         repoWith("hello\n", true);
         EXPECT_EQ(::unlink((ws_ + "/.git/refs/heads/main").c_str()), 0);
         EXPECT_TRUE(writeFileDirect(ws_ + "/.git/packed-refs", std::string(16u << 20, '\n'), 0644, false).has_value());
         return "";
       }},
      {"packed-refs of 200,000 sound refs, the branch last", "head",
       [&] {
         repoWith("hello\n", true);
         const std::string commit = gitText(ws_, {"rev-parse", "HEAD"});
         EXPECT_EQ(::unlink((ws_ + "/.git/refs/heads/main").c_str()), 0);
         std::string refs = "# pack-refs with: peeled fully-peeled sorted \n";
         for (int i = 0; i < 200000; i++) refs += commit + " refs/heads/a" + std::to_string(100000 + i) + "\n";
         refs += commit + " refs/heads/main\n";
         EXPECT_TRUE(writeFileDirect(ws_ + "/.git/packed-refs", refs, 0644, false).has_value());
         return "hello\n";
       }},
      {"a ref-delta whose base is itself", "index",
       [&] {
         const std::string id = repoWith("x\n", false);
         dropLoose(id);
         PackWriter pw;
         const uint64_t at = pw.refDelta(id, delta(2, 2, copyOp(0, 2)));
         pw.write(ws_ + "/.git", id, at);
         return "";
       }},
      {"a chain of eight ofs-deltas of 32 MiB each", "index",
       [&] {
         const std::string id = repoWith("x\n", false);
         dropLoose(id);
         PackWriter pw;
         constexpr uint32_t kOut = 32u << 20, kBase = 1024;
         uint64_t at = pw.blob(std::string(kBase, 'b'));
         std::string ops;
         for (uint32_t n = 0; n < kOut; n += kBase) ops += copyOp(0, kBase);
         at = pw.ofsDelta(at, delta(kBase, kOut, ops));
         for (int i = 1; i < 8; i++) {
           std::string copies;
           for (uint32_t off = 0; off < kOut; off += 8u << 20) copies += copyOp(off, 8u << 20);
           at = pw.ofsDelta(at, delta(kOut, kOut, copies));
         }
         pw.write(ws_ + "/.git", id, at);
         return "";
       },
       4u << 20, 4 * (4u << 20) + (1u << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(ws_);
    ASSERT_TRUE(mkdirAll(ws_).has_value());
    const std::string want = c.plant();
    ::setenv("ZANU_FS_READ_MAX_BYTES", std::to_string(c.readLimit).c_str(), 1);
    get(diffTarget(c.base));  // opens what stays open between requests (kept folders)
    const int fdsBefore = openDescriptors();
    resetGitReadStatsForTesting();
    auto r = get(diffTarget(c.base));
    EXPECT_EQ(r.status, 200) << r.body << r.error;
    EXPECT_EQ(json(r)["a"], want);
    const GitReadStats st = gitReadStatsForTesting();
    EXPECT_EQ(st.running, 0);
    EXPECT_LE(st.overrun, 500ms);
    EXPECT_LE(st.peakHeld, c.maxHeld);
    EXPECT_LE(st.peakRead, c.maxRead);
    EXPECT_LE(st.peakFds, c.maxFds);
    EXPECT_TRUE(eventually([&] { return openDescriptors() <= fdsBefore; })) << openDescriptors() << " " << fdsBefore;
  }
}

// A diff whose client leaves stops reading, whether it is reading or waiting for its turn.
TEST_F(GitReader, AReadStopsWhenItsClientLeaves) {
  const std::string text = chainRepo(500);
  setFsSearchBudgetsForTesting({20s, 20s, 120s, 20s});
  EXPECT_EQ(json(get(diffTarget("index")))["a"], text);  // a sound chain, read whole
  const int fdsBefore = openDescriptors();
  setGitReadPaceForTesting(20ms);
  std::vector<std::unique_ptr<test::TestConnection>> clients;
  for (int i = 0; i < kGitReadsAtOnce + 2; i++) {
    clients.push_back(std::make_unique<test::TestConnection>(server_->port()));
    ASSERT_TRUE(clients.back()->sendRaw(rawRequest("index")));
  }
  ASSERT_TRUE(eventually([] { return gitReadStatsForTesting().running >= kGitReadsAtOnce; }));
  for (auto& c : clients) c->close();
  EXPECT_TRUE(eventually([] { return gitReadStatsForTesting().running == 0; }, 10s));
  EXPECT_EQ(gitReadStatsForTesting().gone, kGitReadsAtOnce + 2);
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= fdsBefore; }));
}

// Only a few read at once: the rest wait their turn, and one whose budget ends while it waits
// answers as the budget's end does (no committed text); once the readers finish, every diff
// gets its text.
TEST_F(GitReader, OnlyAFewReadAtOnce) {
  const std::string text = chainRepo(30);
  setGitReadPaceForTesting(20ms);
  setFsSearchBudgetsForTesting({20s, 20s, 120s, 20s});
  std::vector<std::unique_ptr<test::TestConnection>> long_;
  for (int i = 0; i < kGitReadsAtOnce; i++) {
    long_.push_back(std::make_unique<test::TestConnection>(server_->port(), 120s));
    ASSERT_TRUE(long_.back()->sendRaw(rawRequest("index")));
  }
  ASSERT_TRUE(eventually([] { return gitReadStatsForTesting().running == kGitReadsAtOnce; }));
  setFsSearchBudgetsForTesting({20s, 20s, 300ms, 20s});
  auto late = get(diffTarget("index"));
  ASSERT_EQ(late.status, 200) << late.error;
  EXPECT_EQ(json(late)["a"], "");
  for (auto& c : long_) {
    auto r = c->readResponse();
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(json(r)["a"], text);
  }
  setGitReadPaceForTesting(0ms);
  setFsSearchBudgetsForTesting({20s, 20s, 20s, 20s});
  std::vector<test::TestResponse> replies(3 * kGitReadsAtOnce);
  std::vector<std::thread> many;
  for (auto& r : replies) many.emplace_back([&] { r = get(diffTarget("index")); });
  for (auto& t : many) t.join();
  for (const auto& r : replies) EXPECT_EQ(json(r)["a"], text) << r.status << " " << r.body << r.error;
  EXPECT_LE(gitReadStatsForTesting().peakRunning, kGitReadsAtOnce);
}

}  // namespace zanu::git_reader_test
