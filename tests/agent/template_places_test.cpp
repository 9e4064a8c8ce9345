// Memory templates, agents' guidance files and the shared workspace, tried through their routes
// as an agent that writes there would attack them: a link as the file or as a folder on the way
// to a plain file outside (one the secret list does not name), a named pipe, a huge sparse file.
// Nothing outside is read, written or removed, nothing waits, and plain files work as before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "agent/agent_routes.h"
#include "agent/memory_templates.h"
#include "base/files.h"
#include "base/json.h"
#include "core/db.h"
#include "support/route_server.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

namespace fs = std::filesystem;

enum class Trap { None, LinkAsFile, LinkAsFolder, Pipe, Sparse };

const char* trapName(Trap t) {
  switch (t) {
    case Trap::None: return "plain file";
    case Trap::LinkAsFile: return "link as the file";
    case Trap::LinkAsFolder: return "link as a folder on the way";
    case Trap::Pipe: return "named pipe";
    case Trap::Sparse: return "huge sparse file";
  }
  return "";
}

class TemplatePlaces : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    server_ = std::make_unique<test::RouteServer>(registerAgentRoutes);
    for (const char* row : {"('w-9:main.0', 1, 'codex', '~/wa')", "('w-10:main.0', 1, 'kiro-cli', '~/wk')"}) {
      ASSERT_TRUE(db()->run(std::string("INSERT INTO agent_config (pane_id, termd_port, agent_type, workspace) VALUES ") + row)
                      .has_value());
    }
    ASSERT_TRUE(mkdirAll(outside_, 0700).has_value());
  }
  // Plants what stands at root/rel: a file with text, or the trap. A folder link replaces the
  // folder root/folder with a link to an outside folder laid out the same way, holding text.
  void plant(Trap t, const std::string& root, const std::string& rel, const std::string& folder, const std::string& text) {
    const std::string file = root + "/" + rel;
    std::error_code ec;
    fs::remove_all(outside_, ec);
    ASSERT_TRUE(mkdirAll(outside_, 0700).has_value());
    if (!folder.empty()) fs::remove_all(root + "/" + folder, ec);
    fs::remove(file, ec);
    if (t != Trap::LinkAsFolder) {
      ASSERT_TRUE(mkdirAll(pathDir(file)).has_value());
    }
    switch (t) {
      case Trap::None: ASSERT_TRUE(writeFileAtomic(file, text).has_value()); break;
      case Trap::LinkAsFile:
        ASSERT_TRUE(writeFileAtomic(outside_ + "/passwd", text).has_value());
        ASSERT_EQ(::symlink((outside_ + "/passwd").c_str(), file.c_str()), 0);
        break;
      case Trap::LinkAsFolder: {
        const std::string rest = rel.substr(folder.size() + 1);
        ASSERT_TRUE(mkdirAll(pathDir(outside_ + "/" + rest)).has_value());
        ASSERT_TRUE(writeFileAtomic(outside_ + "/" + rest, text).has_value());
        ASSERT_TRUE(mkdirAll(pathDir(root + "/" + folder)).has_value());
        ASSERT_EQ(::symlink(outside_.c_str(), (root + "/" + folder).c_str()), 0);
        break;
      }
      case Trap::Pipe: ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); break;
      case Trap::Sparse: {
        ASSERT_TRUE(writeFileAtomic(file, text).has_value());
        ASSERT_EQ(::truncate(file.c_str(), 2ll << 30), 0);
        break;
      }
    }
  }
  // Everything below the outside folder, with contents: any change is seen.
  std::map<std::string, std::string> outsideNow() const {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(outside_)) {
      out[e.path().string()] = e.is_regular_file() ? readFile(e.path().string()).value_or("?") : "<dir>";
    }
    return out;
  }

  test::TempHome home_;
  std::unique_ptr<test::RouteServer> server_;
  std::string state_ = home_.stateRoot();
  std::string outside_ = home_.home() + "/outside";
};

TEST_F(TemplatePlaces, ReadsTakeNothingThroughALinkAndNeverWait) {
  struct Reader {
    std::string name;
    std::string root, rel;  // the file read, below the folder the server trusts
    std::string folder;     // a folder on the way (below root) an agent may swap for a link; "" none
    std::string target;     // the route that reads it
  };
  const std::string wa = home_.home() + "/wa", wk = home_.home() + "/wk";
  const std::vector<Reader> readers = {
      {"role template", state_, "memory/agents/r1.md", "memory", "/api/memory/templates/role/r1"},
      {"project template", state_, "memory/projects/p1.md", "memory/projects", "/api/memory/templates/project/p1"},
      {"template listing", state_, "memory/projects/p1.md", "memory/projects", "/api/memory/templates"},
      {"agent AGENTS.md", wa, "AGENTS.md", "", "/api/memory/templates/agent/w-9"},
      {"agent kiro steering", wk, ".kiro/steering/memory.md", ".kiro", "/api/memory/templates/agent/w-10"},
      {"artifact", state_, "shared-workspace/artifacts/a1.md", "shared-workspace/artifacts",
       "/api/shared-workspace/artifacts/a1"},
      {"artifact listing", state_, "shared-workspace/artifacts/a1.md", "shared-workspace/artifacts",
       "/api/shared-workspace/artifacts"},
      {"work item", state_, "shared-workspace/work-items/w1.json", "shared-workspace/work-items",
       "/api/shared-workspace/work-items/w1"},
      {"work item listing", state_, "shared-workspace/work-items/w1.json", "shared-workspace",
       "/api/shared-workspace/work-items"},
      {"handoff", state_, "shared-workspace/handoffs/h1.json", "shared-workspace", "/api/shared-workspace/handoffs/h1"},
      {"workspace description", state_, "shared-workspace/workspace.json", "shared-workspace", "/api/shared-workspace"},
  };
  for (const Reader& r : readers) {
    for (Trap t : {Trap::None, Trap::LinkAsFile, Trap::LinkAsFolder, Trap::Pipe, Trap::Sparse}) {
      if (t == Trap::LinkAsFolder && r.folder.empty()) continue;
      SCOPED_TRACE(r.name + ": " + trapName(t));
      const std::string marker = t == Trap::None ? "PLAIN-TEXT" : "OUTSIDE-TEXT";
      plant(t, r.root, r.rel, r.folder, R"({"id":"x","title":")" + marker + R"("})");
      // A pipe with no writer never ends a blocking read: returning at all is part of the check.
      auto reply = server_->call("GET", r.target);
      if (t == Trap::None) {
        EXPECT_EQ(reply.status, 200) << reply.body;
        // A listing shows the template's name; every other reader its text.
        EXPECT_NE(reply.body.find(r.name == "template listing" ? "\"p1\"" : "PLAIN-TEXT"), std::string::npos) << reply.body;
      } else {
        EXPECT_EQ(reply.body.find("OUTSIDE-TEXT"), std::string::npos) << reply.body;
        EXPECT_LT(reply.body.size(), 64u << 10);
        // A huge file is still a template by name; a link or a pipe is none.
        if (r.name == "template listing" && t != Trap::Sparse) {
          EXPECT_EQ(reply.body.find("\"p1\""), std::string::npos) << reply.body;
        }
      }
      std::error_code ec;
      fs::remove_all(r.root + "/" + (r.folder.empty() ? r.rel : r.folder), ec);
    }
  }
  // The composed guidance reads the same role template.
  plant(Trap::LinkAsFolder, state_, "memory/agents/r1.md", "memory", "OUTSIDE-TEXT");
  EXPECT_EQ(composeGuidanceContent(wa, "codex", "w-9", "", "r1").find("OUTSIDE-TEXT"), std::string::npos);
}

TEST_F(TemplatePlaces, WritesAndDeletesChangeNothingOutside) {
  struct Case {
    std::string name;
    std::string method, target, body;
    std::string rel, folder;  // the template below the state folder and what is swapped for a link
    Trap trap;
    int status;
  };
  const std::vector<Case> cases = {
      {"delete through a link standing for the memory folder", "DELETE", "/api/memory/templates/role/victim", "",
       "memory/agents/victim.md", "memory", Trap::LinkAsFolder, 500},
      {"delete through a link standing for the role folder", "DELETE", "/api/memory/templates/role/victim", "",
       "memory/agents/victim.md", "memory/agents", Trap::LinkAsFolder, 500},
      {"delete of a link removes the link alone", "DELETE", "/api/memory/templates/role/victim", "",
       "memory/agents/victim.md", "", Trap::LinkAsFile, 200},
      {"delete of a plain template", "DELETE", "/api/memory/templates/role/victim", "", "memory/agents/victim.md", "",
       Trap::None, 200},
      {"write through a link standing for the memory folder", "PUT", "/api/memory/templates/project/victim",
       R"({"content":"written"})", "memory/projects/victim.md", "memory", Trap::LinkAsFolder, 500},
      {"write of a plain template", "PUT", "/api/memory/templates/project/victim", R"({"content":"written"})",
       "memory/projects/victim.md", "", Trap::None, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plant(c.trap, state_, c.rel, c.folder, "VICTIM");
    const auto before = outsideNow();
    auto reply = server_->call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(outsideNow(), before);
    const std::string file = state_ + "/" + c.rel;
    std::error_code ec;
    if (c.trap == Trap::LinkAsFile || (c.trap == Trap::None && c.method == "DELETE")) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(file, ec)));
    }
    if (c.trap == Trap::None && c.method == "PUT") {
      EXPECT_EQ(readFile(file).value_or(""), "written");
    }
    fs::remove_all(state_ + "/memory", ec);
  }
}

}  // namespace
}  // namespace zanu
