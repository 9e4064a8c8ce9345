// Every writer and reader of files in places an agent can write, tried as an agent would attack
// them: a symbolic link as the file, a symbolic link as a folder on the way, a hard link to a file
// outside; a link to a secret, a named pipe and a 2 GB sparse file for the readers. Nothing
// outside the place changes, no secret is copied, nothing waits, and a plain file still works.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "agent/a2a_liaison.h"
#include "agent/memory_templates.h"
#include "agent/shared_workspace.h"
#include "agent/todo.h"
#include "agent/zanu_slash.h"
#include "audit/event.h"
#include "audit/overrides.h"
#include "audit/queries.h"
#include "audit/redact.h"
#include "audit/store.h"
#include "base/files.h"
#include "core/state_paths.h"
#include "gateway/history_files.h"
#include "history/usage_logs.h"
#include "panes/send_trace.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

namespace fs = std::filesystem;

enum class Trap { None, LinkAsFile, LinkAsTemp, LinkAsFolder, HardLink };

const char* trapName(Trap t) {
  switch (t) {
    case Trap::None: return "plain";
    case Trap::LinkAsFile: return "link as the file";
    case Trap::LinkAsTemp: return "link at the old fixed temporary name";
    case Trap::LinkAsFolder: return "link as a folder";
    case Trap::HardLink: return "hard link";
  }
  return "";
}

// What an attacking agent wants changed: a file outside the place and a folder outside it.
struct Outside {
  std::string dir, file;
  explicit Outside(const std::string& home) : dir(home + "/outside"), file(home + "/outside/.bashrc") {
    EXPECT_TRUE(mkdirAll(dir, 0700));
    EXPECT_TRUE(writeFileDirect(file, "ORIGINAL\n", 0600, false));
  }
  // Everything below the folder, with contents: any change is seen.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
      out[e.path().string()] = e.is_regular_file() ? readFile(e.path().string()).value_or("?") : "<dir>";
    }
    return out;
  }
};

// Plants the trap for the file rel below root: the first folder of rel (below root) becomes a
// link to the outside folder, with the same layout laid out there so following it would work.
void plant(Trap t, const std::string& root, const std::string& rel, const Outside& out) {
  const std::string file = pathJoin({root, rel});
  switch (t) {
    case Trap::None: break;
    case Trap::LinkAsFile:
      ASSERT_TRUE(mkdirAll(pathDir(file)));
      ASSERT_EQ(::symlink(out.file.c_str(), file.c_str()), 0);
      break;
    case Trap::LinkAsTemp:
      ASSERT_TRUE(mkdirAll(pathDir(file)));
      ASSERT_EQ(::symlink(out.file.c_str(), (file + ".tmp").c_str()), 0);
      break;
    case Trap::HardLink:
      ASSERT_TRUE(mkdirAll(pathDir(file)));
      ASSERT_EQ(::link(out.file.c_str(), file.c_str()), 0);
      break;
    case Trap::LinkAsFolder: {
      const std::string first = rel.substr(0, rel.find('/'));
      ASSERT_NE(first, rel) << "a folder on the way is needed";
      fs::remove_all(pathJoin({root, first}));
      ASSERT_TRUE(mkdirAll(root));
      ASSERT_EQ(::symlink(out.dir.c_str(), pathJoin({root, first}).c_str()), 0);
      const std::string rest = rel.substr(first.size() + 1);
      if (rest.find('/') != std::string::npos) { ASSERT_TRUE(mkdirAll(pathDir(pathJoin({out.dir, rest})))); }
      break;
    }
  }
}

class ForeignPlaces : public ::testing::Test {
 protected:
  test::TempHome home_;
  std::string h_ = home_.home();
};

struct Writer {
  std::string name;
  std::string root, rel;           // the file the server writes, below the place
  std::function<bool()> write;     // the server's write; true when it reported success
  // Whether a link / a hard link at the name is refused (an append, a file made new, a writer
  // that refuses links) rather than replaced.
  bool linkRefused = false, hardLinkRefused = false;
};

TEST_F(ForeignPlaces, WritersNeverReachOutside) {
  const std::string agent = "w-7";
  const std::string workers = statePaths().workersDir;
  const std::string ws = pathJoin({workers, agent});
  const std::string auditRoot = h_ + "/zanu-ai/audit";
  std::unique_ptr<audit::Store> store;
  auto event = [&] {
    audit::Event e;
    e.id = "ev-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
    e.ts = "2026-01-01T00:00:00Z";
    e.identity.agent_id = agent;
    return e;
  };
  audit::AgentOverride over;
  over.paths = {"/tmp/allowed"};
  const std::vector<Writer> writers = {
      {"to-do list", ws, ".zanu/todos.yaml",
       [&] { return saveTodos(ws, {Todo{.ID = "t1", .Title = "$(touch /tmp/x)", .Status = "todo"}}).has_value(); }},
      {"audit overrides", ws, ".zanu/audit-overrides.json",
       [&] { return audit::SaveAgentOverride(workers, agent, over).has_value(); }},
      {"audit chain append", ws, ".zanu/history/audit.ndjson",
       [&] {
         auto s = audit::NewStore(auditRoot, workers);
         return s && (*s)->Append(event()).has_value();
       },
       true, true},
      {"audit snapshot", ws, ".zanu/history/snapshots/ev-1.json",
       [&] { return audit::SaveSnapshot(workers, agent, "ev-1", "{}").has_value(); }},
      {"pre-redaction copy", ws, ".zanu/history/pre-redact/ev-2.enc",
       [&] { return audit::SavePreRedact(auditRoot, workers, agent, "ev-2", "secret body").has_value(); }, true, true},
      {"a2a settings", ws, ".zanu/a2a.json",
       [&] { return saveA2ALiaisonConfig(ws, a2aLiaisonConfig{.BaseURL = "http://127.0.0.1:1", .AgentKey = "k"}).has_value(); }},
      {"client trace", h_, "logs/tmux-client-trace.log",
       [&] {
         appendTmuxClientTrace(Json{{"event", "x"}});
         return readFile(h_ + "/logs/tmux-client-trace.log").value_or("").find("\"event\"") != std::string::npos;
       },
       true, true},
      {"shared handoff", sharedWorkspaceDir(), "handoffs/h1.json",
       [&] { return writeSharedJSON("handoffs/h1.json", Json{{"id", "h1"}}).has_value(); }, true, false},
      {"shared artifact", sharedWorkspaceDir(), "artifacts/a1.md",
       [&] { return writeSharedMarkdown("artifacts/a1.md", "# a").has_value(); }, true, false},
      {"memory template", memoryTemplatesDir(), "projects/p1.md",
       [&] { return writeTemplateFile(pathJoin({memoryTemplatesDir(), "projects", "p1.md"}), "# p").has_value(); }},
  };
  for (const Writer& w : writers) {
    for (Trap t : {Trap::None, Trap::LinkAsFile, Trap::LinkAsTemp, Trap::LinkAsFolder, Trap::HardLink}) {
      SCOPED_TRACE(w.name + ": " + trapName(t));
      fs::remove_all(h_ + "/outside");
      fs::remove_all(ws);
      fs::remove_all(h_ + "/logs");
      fs::remove_all(sharedWorkspaceDir());
      fs::remove_all(memoryTemplatesDir());
      ASSERT_TRUE(mkdirAll(ws));
      ASSERT_TRUE(mkdirAll(w.root));
      Outside out(h_);
      plant(t, w.root, w.rel, out);
      const auto before = out.snapshot();
      const bool ok = w.write();
      EXPECT_EQ(out.snapshot(), before) << "something outside the place changed";
      struct stat st{};
      ASSERT_EQ(::stat(out.file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      const std::string file = pathJoin({w.root, w.rel});
      const bool refused = t == Trap::LinkAsFolder || (t == Trap::LinkAsFile && w.linkRefused) ||
                           (t == Trap::HardLink && w.hardLinkRefused);
      if (!refused) {
        // A plain place works; a link or hard link at the name is replaced by the file itself.
        EXPECT_TRUE(ok);
        struct stat ls{};
        ASSERT_EQ(::lstat(file.c_str(), &ls), 0);
        EXPECT_TRUE(S_ISREG(ls.st_mode));
        EXPECT_EQ(ls.st_nlink, 1u);
      } else {
        EXPECT_FALSE(ok) << "the write should fail clearly";
      }
    }
  }
}

// The history copies an agent's older layouts and its plain top-level snapshot, and "/compact"
// archives the snapshots: none of them follows a link the agent left.
TEST_F(ForeignPlaces, HistoryCopiesAndArchivesFollowNoLink) {
  const std::string agent = "w-8";
  const std::string ws = pathJoin({statePaths().workersDir, agent});
  const std::string hist = ws + "/.zanu/history";
  Outside out(h_);
  const std::string secret = h_ + "/.codex/auth.json";
  ASSERT_TRUE(mkdirAll(pathDir(secret), 0700));
  ASSERT_TRUE(writeFileDirect(secret, "{\"token\":\"SECRET\"}", 0600, false));

  // Legacy copy: the older layout's file is a link to the secret, and the new place's name is a
  // link to a missing file outside.
  ASSERT_TRUE(mkdirAll(ws + "/.history"));
  ASSERT_TRUE(mkdirAll(hist));
  ASSERT_EQ(::symlink(secret.c_str(), (ws + "/.history/current.json").c_str()), 0);
  ASSERT_TRUE(writeFileDirect(ws + "/.history/system_prompt.txt", "prompt", 0644, false));
  ASSERT_EQ(::symlink((out.dir + "/rc").c_str(), (hist + "/system_prompt.txt").c_str()), 0);
  ASSERT_EQ(aiGatewayHistoryDir(agent), hist);
  EXPECT_FALSE(fileExists(out.dir + "/rc")) << "the legacy copy created a link's target";
  EXPECT_FALSE(fileExists(hist + "/current.json")) << "a link to a secret was copied";

  // Keep copy: a plain top-level file names an old conversation whose folder is a link outside.
  const std::string agent2 = "w-9";
  const std::string hist2 = pathJoin({statePaths().workersDir, agent2, ".zanu/history"});
  ASSERT_TRUE(mkdirAll(hist2 + "/chat"));
  ASSERT_TRUE(writeFileDirect(hist2 + "/current.json", "{\"conversation_id\":\"old\"}", 0644, false));
  ASSERT_EQ(::symlink(out.dir.c_str(), (hist2 + "/chat/old").c_str()), 0);
  const auto before = out.snapshot();
  EXPECT_TRUE(aiGatewayWriteSnapshotBytes(agent2, "current.json", "new", "{\"conversation_id\":\"new\"}"));
  EXPECT_EQ(out.snapshot(), before);

  // "/compact": a top-level snapshot that is a link to a secret is not archived beside it.
  const std::string agent3 = "w-10";
  const std::string hist3 = pathJoin({statePaths().workersDir, agent3, ".zanu/history"});
  ASSERT_TRUE(mkdirAll(hist3));
  ASSERT_EQ(::symlink(secret.c_str(), (hist3 + "/current.json").c_str()), 0);
  archiveZanuSnapshots(agent3);
  for (auto& e : fs::directory_iterator(pathDir(secret))) EXPECT_EQ(e.path().filename(), "auth.json");
  for (auto& e : fs::recursive_directory_iterator(hist3)) {
    // The link the test planted is passed over; every file the server made is looked in.
    if (!e.is_symlink() && e.is_regular_file()) {
      EXPECT_EQ(readFile(e.path().string())->find("SECRET"), std::string::npos) << e.path();
    }
  }
  // The plain case still archives: the server's own link shape is read through.
  const std::string agent4 = "w-11";
  ASSERT_TRUE(aiGatewayWriteSnapshotBytes(agent4, "current.json", "c1", "{\"conversation_id\":\"c1\"}"));
  archiveZanuSnapshots(agent4);
  const std::string hist4 = pathJoin({statePaths().workersDir, agent4, ".zanu/history"});
  int archived = 0;
  for (auto& e : fs::recursive_directory_iterator(hist4)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with("current.") && n != "current.json") archived++;
  }
  EXPECT_EQ(archived, 1);
}

// Readers: a link to a secret, a named pipe and a 2 GB sparse file where the reader looks. Each
// read answers at once, copies no secret and reads no more than its bound.
TEST_F(ForeignPlaces, ReadersRefuseLinksPipesAndGiants) {
  const std::string agent = "w-12";
  const std::string workers = statePaths().workersDir;
  const std::string ws = pathJoin({workers, agent});
  const std::string secret = h_ + "/.codex/auth.json";
  ASSERT_TRUE(mkdirAll(pathDir(secret), 0700));
  ASSERT_TRUE(writeFileDirect(secret, "{\"token\":\"SECRET\",\"todos\":[]}", 0600, false));
  enum class Bad { Link, Pipe, Sparse };
  struct Reader {
    std::string name, rel;
    std::function<bool()> read;  // true when the read handed out content
  };
  const std::vector<Reader> readers = {
      {"to-do list", ".zanu/todos.yaml", [&] { return loadTodos(ws).has_value(); }},
      {"a2a settings", ".zanu/a2a.json", [&] { return loadA2ALiaisonConfig(ws).has_value(); }},
      {"audit overrides", ".zanu/audit-overrides.json",
       [&] { return audit::LoadAgentOverride(workers, agent).has_value(); }},
      {"audit query", ".zanu/history/audit.ndjson",
       [&] {
         audit::QueryOptions o;
         o.AgentID = agent;
         o.Limit = 10;
         auto q = audit::QueryIn(h_ + "/zanu-ai/audit", workers, o);
         return q && q->total > 0;
       }},
      {"conversation current.json", ".zanu/history/chat/c1/current.json",
       [&] { return aiGatewayReadConversationCurrentBody(agent, "c1").has_value(); }},
      {"usage log", ".zanu/history/usage.jsonl",
       [&] {
         const uint64_t before = agentUsageLogBytesRead();
         const bool records = !agentUsageLogRead(agent, 50).empty();
         // Reading far past the records asked for counts as handing the file out.
         return records || agentUsageLogBytesRead() - before > (32ull << 20);
       }},
  };
  for (const Reader& r : readers) {
    for (Bad b : {Bad::Link, Bad::Pipe, Bad::Sparse}) {
      SCOPED_TRACE(r.name + (b == Bad::Link ? ": link to a secret" : b == Bad::Pipe ? ": named pipe" : ": sparse"));
      fs::remove_all(ws);
      const std::string file = pathJoin({ws, r.rel});
      ASSERT_TRUE(mkdirAll(pathDir(file)));
      if (b == Bad::Link) { ASSERT_EQ(::symlink(secret.c_str(), file.c_str()), 0); }
      if (b == Bad::Pipe) { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }
      if (b == Bad::Sparse) {
        UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::ftruncate(fd.get(), 2ll << 30), 0);
      }
      // A pipe with no writer never ends a blocking read: returning at all is the check.
      EXPECT_FALSE(r.read());
    }
  }
}

}  // namespace
}  // namespace zanu
