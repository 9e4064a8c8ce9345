#include <gtest/gtest.h>

#include "agent/memory_templates.h"
#include "base/files.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

TEST(MemoryTemplates, SanitizeTemplateSlug) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  产品经理.md ", "产品经理"},
      {"a/b\\c:d", "a-b-c-d"},
      {"x//**??y", "x-y"},
      {"../../etc/passwd", "etc-passwd"},
      {"--.name.-", "name"},
      {"a.md.md", "a.md"},
      {".md", ""},
      {"", ""},
      {"a\tb\x01<>|\"c", "a-b-c"},
      {"Role One", "Role One"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeTemplateSlug(in), want) << in;
}

TEST(MemoryTemplates, PlaceholdersAreReplacedOnce) {
  EXPECT_EQ(substituteTemplatePlaceholders("{{AGENT_ID}}/{{WORKSPACE}}/{{AGENT_TYPE}}/{{OTHER}}",
                                           "w-7:main.0", "/ws/{{AGENT_ID}}", "Claude Code"),
            "w-7//ws/{{AGENT_ID}}/claude/{{OTHER}}");
  EXPECT_EQ(substituteTemplatePlaceholders("{{AGENT_TYPE}}", "w-7", "", "mystery"), "");
}

TEST(MemoryTemplates, ComposeJoinsGlobalProjectAndRole) {
  test::TempHome home;
  const std::string mem = home.stateRoot() + "/memory";

  // First use seeds the global template and composes from it.
  std::string seeded = composeAgentMemory("w-3:main.0", "/ws", "codex", "", "");
  EXPECT_EQ(readFile(mem + "/global.md").value_or(""), std::string(defaultGlobalMemoryTemplate));
  EXPECT_TRUE(seeded.starts_with("# Agent Memory\n\n- Your AGENT_ID is `w-3`\n- Your current directory is `/ws`\n"
                                 "- Your agent_type is `codex`\n"))
      << seeded;

  ASSERT_TRUE(writeFileAtomic(mem + "/global.md", "  G {{AGENT_ID}}\n\n").has_value());
  ASSERT_TRUE(mkdirAll(mem + "/projects").has_value());
  ASSERT_TRUE(mkdirAll(mem + "/agents").has_value());
  ASSERT_TRUE(writeFileAtomic(mem + "/projects/p1.md", "P {{WORKSPACE}}\n").has_value());
  ASSERT_TRUE(writeFileAtomic(mem + "/agents/r1.md", "\n R {{AGENT_TYPE}} \n").has_value());
  EXPECT_EQ(composeAgentMemory("w-3", "/ws", "openai", "p1.md", " r1 "), "G w-3\n\nP /ws\n\nR codex");
  EXPECT_EQ(composeAgentMemory("w-3", "/ws", "codex", "missing", "r1"), "G w-3\n\nR codex");

  // All blank: the built-in text, with its trailing line feed.
  ASSERT_TRUE(writeFileAtomic(mem + "/global.md", " \n").has_value());
  std::string fallback = composeAgentMemory("w-3", "/ws", "codex", "", "");
  EXPECT_TRUE(fallback.ends_with("every agent must follow here. -->\n")) << fallback;
  EXPECT_EQ(readFile(mem + "/global.md").value_or(""), " \n");  // an existing file stays
}

}  // namespace
}  // namespace zanu
