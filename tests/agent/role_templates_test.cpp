// Role files, front matter, greetings, employee templates and the templates API.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "agent/agent_routes.h"
#include "agent/employee_templates.h"
#include "agent/memory_templates_api.h"
#include "agent/reseed_memory.h"
#include "agent/memory_templates.h"
#include "base/files.h"
#include "base/json.h"
#include "core/db.h"
#include "support/route_server.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kRoles = {"Token优化师", "产品经理", "人力资源", "企业宣传", "团队助手", "客服",
                                         "法务", "测试协调员", "测试工程师", "运维工程师", "销售", "项目经理"};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(RoleTemplates, SlugsOfAwkwardNames) {
  EXPECT_EQ(sanitizeTemplateSlug("  研发/架构.md  "), "研发-架构");
  EXPECT_EQ(sanitizeTemplateSlug("../x"), "x");
  EXPECT_EQ(sanitizeTemplateSlug("/"), "");
  EXPECT_EQ(sanitizeTemplateSlug(".."), "");
  EXPECT_EQ(roleTemplatePath(".."), "");
}

TEST(RoleTemplates, FrontMatterTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string profile, fmName;
    std::vector<std::string> tools;
    bool hasTools;
    std::string body;
  };
  std::vector<Case> cases = {
      {"bom and blank lines", "\xEF\xBB\xBF\n \n---\nprofile: \"Assistant\"\ntools: [coordinate, 'shell']\nname: '客服'\n---\n\n# T\n",
       "assistant", "客服", {"coordinate", "shell"}, true, "# T\n"},
      {"four dashes close", "---\nprofile: dispatcher\n----\nbody", "dispatcher", "", {}, false, "body"},
      {"comments, bad lines, later key wins", "---\n# c\nnocolon\nprofile: a\nPROFILE: B\ntools: []\n---\nx", "b", "", {}, true, "x"},
      {"block list reads empty", "---\ntools:\n  - shell\n---\n", "", "", {}, true, ""},
      {"no closing line", "---\nprofile: a\n", "", "", {}, false, "---\nprofile: a\n"},
      {"not at the start", "x\n---\nprofile: a\n---\n", "", "", {}, false, "x\n---\nprofile: a\n---\n"},
  };
  for (const auto& c : cases) {
    liteFrontmatter fm = parseLiteFrontmatter(c.text);
    EXPECT_EQ(fm.Profile, c.profile) << c.name;
    EXPECT_EQ(fm.Name, c.fmName) << c.name;
    EXPECT_EQ(fm.Tools, c.tools) << c.name;
    EXPECT_EQ(fm.HasTools, c.hasTools) << c.name;
    EXPECT_EQ(fm.Body, c.body) << c.name;
  }
  EXPECT_EQ(parseLiteList(" [ a , \"b\",, ' c ' ] "), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(RoleTemplates, OpeningSectionEnds) {
  struct Case {
    const char* text;
    std::string want;
  };
  std::vector<Case> cases = {
      {"# T\n## 开场白\n hi\nthere\n## 下一节\nx", "hi\nthere"},
      {"## 开场白 (greeting)\nhello\n# Title\n", "hello"},
      {"## 开场白\nhello {{AGENT_ID}}\n\n<!-- zanu:custom -->\nmine", "hello {{AGENT_ID}}"},
      {"## 开场白\nfirst\n## 开场白\nsecond", "first"},
      {"# no greeting\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractOpeningSection(c.text), c.want) << c.text;
}

class TemplatesHome : public ::testing::Test {
 protected:
  void SetUp() override { home_.initDatabase(); }
  std::string mem() { return home_.stateRoot() + "/memory"; }
  test::TempHome home_;
  int bumps_ = 0;
};

TEST_F(TemplatesHome, RoleFilesAreSeededOnceAndComeBack) {
  ensureRoleMemoryTemplates();
  auto roles = listRoleTemplates();
  ASSERT_TRUE(roles.has_value());
  EXPECT_EQ(*roles, sorted(kRoles));
  const std::string pm = mem() + "/agents/产品经理.md";
  std::string original = readFile(pm).value_or("");
  liteFrontmatter fm = parseLiteFrontmatter(original);
  EXPECT_EQ(fm.Profile, "dispatcher");
  EXPECT_TRUE(original.ends_with("<!-- zanu:custom -->\n")) << original;
  ASSERT_TRUE(writeFileAtomic(pm, "edited").has_value());
  fs::remove(mem() + "/agents/客服.md");
  ensureRoleMemoryTemplates();
  EXPECT_EQ(readFile(pm).value_or(""), "edited");
  EXPECT_TRUE(fs::exists(mem() + "/agents/客服.md"));
  struct stat st {};
  ASSERT_EQ(::stat((mem() + "/agents/客服.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A folder ending in ".md" and other files are not templates.
  ASSERT_TRUE(mkdirAll(mem() + "/projects/x.md").has_value());
  ASSERT_TRUE(writeFileAtomic(mem() + "/projects/b.md", "").has_value());
  ASSERT_TRUE(writeFileAtomic(mem() + "/projects/a.md", "").has_value());
  ASSERT_TRUE(writeFileAtomic(mem() + "/projects/notes.txt", "").has_value());
  EXPECT_EQ(*listProjectTemplates(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(listTemplateSlugs(mem() + "/nothing").has_value());
}

TEST_F(TemplatesHome, EmployeeTemplatesAreGeneratedFromTheRoles) {
  ensureEmployeeTemplates();
  std::string text = readFile(home_.stateRoot() + "/db/employees.yaml").value_or("");
  ASSERT_TRUE(text.starts_with(employeeTemplatesHeader)) << text;
  EXPECT_NE(text.find("\n    企业宣传: {}\n"), std::string::npos) << text;
  auto file = loadEmployeeTemplates();
  ASSERT_EQ(file->templates.size(), 12u);
  std::map<std::string, std::vector<std::string>> tools;
  int greetings = 0;
  for (const auto& [slug, t] : file->templates) {
    if (!t.tools.empty()) tools[slug] = t.tools;
    if (!t.greeting.empty()) ++greetings;
    EXPECT_TRUE(t.prompt.empty()) << slug;
  }
  EXPECT_EQ(tools, (std::map<std::string, std::vector<std::string>>{{"人力资源", {"coordinate", "onboard"}},
                                                                    {"团队助手", {"coordinate", "shell"}},
                                                                    {"法务", {"coordinate"}},
                                                                    {"测试协调员", {"coordinate"}}}));
  EXPECT_EQ(greetings, 8);
  // The multi-line greeting round-trips through its literal block.
  EXPECT_NE(file->templates.at("团队助手").greeting.find('\n'), std::string::npos);
  employeeTemplate t;
  for (const char* name : {"产品经理.md", " 产品经理 ", "产品经理"}) EXPECT_TRUE(employeeTemplateFor(name, t)) << name;
  EXPECT_FALSE(employeeTemplateFor("", t));
  EXPECT_FALSE(employeeTemplateFor("/", t));
}

TEST_F(TemplatesHome, LegacyEmployeeFileMovesAndEditsApplyWithoutRestart) {
  const std::string legacy = home_.stateRoot() + "/employees.yaml";
  ASSERT_TRUE(writeFileAtomic(legacy, "templates:\n  x:\n    greeting: hi\n").has_value());
  ensureEmployeeTemplates();
  const std::string path = home_.stateRoot() + "/db/employees.yaml";
  EXPECT_EQ(readFile(path).value_or(""), "templates:\n  x:\n    greeting: hi\n");
  EXPECT_FALSE(fs::exists(legacy));
  employeeTemplate t;
  ASSERT_TRUE(employeeTemplateFor("x", t));
  EXPECT_EQ(t.greeting, "hi");
  // A new modification time is read again: a syntax error hides every template until fixed.
  auto bump = [&](const std::string& text) {
    ASSERT_TRUE(writeFileAtomic(path, text).has_value());
    struct timespec ts[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    ts[1].tv_sec = time(nullptr) + (++bumps_);
    ts[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
  };
  bump("templates: [broken");
  EXPECT_FALSE(employeeTemplateFor("x", t));
  bump("other: 1\n");
  EXPECT_FALSE(employeeTemplateFor("x", t));
  bump("templates:\n  x:\n    greeting: hello\n");
  ASSERT_TRUE(employeeTemplateFor("x", t));
  EXPECT_EQ(t.greeting, "hello");
}

TEST_F(TemplatesHome, GreetingOrder) {
  ensureRoleMemoryTemplates();
  ASSERT_TRUE(writeFileAtomic(home_.stateRoot() + "/db/employees.yaml",
                              "templates:\n  r1:\n    greeting: \"  emp {{AGENT_ID}} \"\n").has_value());
  ASSERT_TRUE(writeFileAtomic(mem() + "/agents/r1.md", "## 开场白\nrole {{AGENT_ID}}\n").has_value());
  ASSERT_TRUE(writeFileAtomic(mem() + "/agents/r2.md", "## 开场白\nrole2 {{AGENT_ID}} {{AGENT_TYPE}}\n").has_value());
  auto add = [&](const std::string& id, const std::string& role, const std::string& title) {
    ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, agent_type, role_template, title) VALUES (?, 1, 'zanu', ?, ?)",
                          {id + ":main.0", role, title})
                    .has_value());
  };
  add("w-1", "r1.md", "");
  add("w-2", "r2", "");
  add("w-3", "", "Alice");
  add("w-4", "", "");
  EXPECT_EQ(agentOpeningGreeting("w-1"), "emp w-1");
  EXPECT_EQ(agentOpeningGreeting("w-2"), "role2 w-2 zanu");
  EXPECT_EQ(agentOpeningGreeting("w-3"), "你好,我是Alice。有什么可以帮你的?");
  EXPECT_EQ(agentOpeningGreeting("w-4"), "你好,我是w-4。有什么可以帮你的?");
  EXPECT_EQ(agentOpeningGreeting("w-9"), "你好,我是w-9。有什么可以帮你的?");
  EXPECT_EQ(employeeRoleSlug("w-1"), "r1");
}

TEST_F(TemplatesHome, TemplatesAPI) {
  test::RouteServer server(registerAgentRoutes);
  auto body = [](const test::TestResponse& r) { return parseJSON(r.body).value_or(Json()); };
  auto global = server.call("GET", "/api/memory/templates/global");
  ASSERT_EQ(global.status, 200);
  Json g = body(global);
  EXPECT_EQ(g["scope"], "global");
  EXPECT_EQ(g["name"], "global");
  EXPECT_EQ(g["exists"], true);
  EXPECT_EQ(g["content"], std::string(defaultGlobalMemoryTemplate));
  ensureRoleMemoryTemplates();
  Json list = body(server.call("GET", "/api/memory/templates"));
  EXPECT_TRUE(list["projects"].is_null());
  EXPECT_EQ(list["roles"], Json(sorted(kRoles)));
  EXPECT_EQ(server.call("PUT", "/api/memory/templates").status, 405);

  auto put = server.call("PUT", "/api/memory/templates/role/研发/架构", R"({"content":"x"})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(body(put), (Json{{"scope", "role"}, {"name", "研发-架构"}, {"path", mem() + "/agents/研发-架构.md"}, {"saved", true}}));
  EXPECT_EQ(readFile(mem() + "/agents/研发-架构.md").value_or(""), "x");
  // A literal "project/.." never reaches the handler (the router cleans the path and redirects).
  EXPECT_TRUE(resolveTemplatePath("project/..").scope.empty());
  for (const char* name : {"project/--", "role/", "foo"}) {
    for (const char* method : {"GET", "PUT", "DELETE"}) {
      auto r = server.call(method, std::string("/api/memory/templates/") + name, R"({"content":"y"})");
      EXPECT_EQ(r.status, 400) << method << " " << name;
      EXPECT_EQ(body(r), (Json{{"detail", "invalid template name"}}));
    }
  }
  EXPECT_EQ(body(server.call("DELETE", "/api/memory/templates/global")), (Json{{"detail", "cannot delete the global template"}}));
  EXPECT_EQ(body(server.call("DELETE", "/api/memory/templates/role/nope")),
            (Json{{"scope", "role"}, {"name", "nope"}, {"deleted", true}}));

  // Agent guidance: the workspace as the pane resolves it ("~" expanded).
  ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, agent_type, workspace) VALUES ('w-7:main.0', 1, 'claude', '~/wc')").has_value());
  ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, agent_type, workspace) VALUES ('w-8:main.0', 1, 'hermes', '~/wh')").has_value());
  auto before = body(server.call("GET", "/api/memory/templates/agent/w-7"));
  EXPECT_EQ(before["filename"], "CLAUDE.md");
  EXPECT_EQ(before["exists"], false);
  EXPECT_EQ(before["path"], home_.home() + "/wc/CLAUDE.md");
  ASSERT_EQ(server.call("PUT", "/api/memory/templates/agent/w-7:main.0", R"({"content":"g"})").status, 200);
  EXPECT_EQ(readFile(home_.home() + "/wc/CLAUDE.md").value_or(""), "g");
  EXPECT_EQ(body(server.call("GET", "/api/memory/templates/agent/w-7"))["exists"], true);
  EXPECT_EQ(server.call("DELETE", "/api/memory/templates/agent/w-7").status, 405);
  auto hermes = server.call("GET", "/api/memory/templates/agent/w-8");
  EXPECT_EQ(hermes.status, 404);
  EXPECT_EQ(body(hermes), (Json{{"detail", "agent guidance file not available"}}));
}

TEST(Reseed, MarkerAndCarriedTail) {
  EXPECT_EQ(customMarkerOffset("a\n  <!-- zanu:custom -->  \nb"), 2);
  EXPECT_EQ(customMarkerOffset("<!-- zanu:custom -->"), 0);
  EXPECT_EQ(customMarkerOffset("x <!-- zanu:custom -->\n"), -1);
  struct Case {
    const char* name;
    std::string generated, old;
    bool read;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no old file", "G\n", "", false, "G\n"},
      {"old without marker", "G\n", "X\n", true, "G\n"},
      {"tail kept", "G\n\n", "X\n<!-- zanu:custom -->\nmine\n", true, "G\n\n<!-- zanu:custom -->\nmine\n"},
      {"indented marker kept as is", "G", "X\n   <!-- zanu:custom -->\nm", true, "G\n\n   <!-- zanu:custom -->\nm"},
      {"template with its own marker", "G\n<!-- zanu:custom -->\n", "G\n\n<!-- zanu:custom -->\nmine\n", true,
       "G\n\n<!-- zanu:custom -->\nmine\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(reseededText(c.generated, c.old, c.read), c.want) << c.name;
}

}  // namespace
}  // namespace zanu
