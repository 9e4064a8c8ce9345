#include <gtest/gtest.h>

#include "history/tool_display.h"

namespace zanu {
namespace {

TEST(ToolDisplay, ArgumentSummaries) {
  std::string longCommand;
  for (int i = 0; i < 25; ++i) longCommand += "echo 1234\n";  // 250 characters
  struct Case {
    const char* tool;
    Json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"TaskUpdate", {{"taskId", "3"}, {"status", "completed"}}, "task #3 -> completed"},
      {"TaskUpdate", {{"taskId", " 3 "}}, "task #3"},
      {"TaskUpdate", {{"status", "pending"}}, "pending"},
      {"TaskUpdate", {{"taskId", 3}, {"path", "p"}}, "p"},  // a number is no text
      {"TaskCreate", {{"subject", " "}, {"activeForm", " Writing "}}, "Writing"},
      {"update_plan",
       {{"plan", Json::array({{{"status", "completed"}}, {{"status", "completed"}}, {{"status", "pending"}}, 7})}},
       "2 completed, 1 pending"},
      {"update_plan",
       {{"plan", Json::array({{{"status", "in_progress"}, {"step", " "}}, {{"status", "in_progress"}, {"step", "B"}}})}},
       "B"},
      {"update_plan", {{"plan", Json::array()}, {"query", "q"}}, "q"},
      {"Edit", {{"operations", Json::array({{{"path", "notes.txt"}, {"start_line", 10}, {"end_line", 20.7}}})}},
       "notes.txt 10-20"},
      {"Edit", {{"operations", Json::array({{{"path", "notes.txt"}, {"start_line", 10}, {"end_line", 0}}})}},
       "notes.txt"},
      {"Bash", {{"command", longCommand}}, ""},  // want filled below
      {"Read", {{"file_path", "/a"}, {"path", ""}}, "/a"},
      {"Grep", {{"pattern", 5}, {"symbol_name", "S"}}, "S"},
      {"Other", {{"x", "y"}}, ""},
  };
  for (const auto& c : cases) {
    std::string want = c.want;
    if (std::string(c.tool) == "Bash") {
      want = longCommand.substr(0, 200);
      for (auto& ch : want) if (ch == '\n') ch = ' ';
      want += "...";
    }
    EXPECT_EQ(extractArg(c.args, c.tool), want) << c.tool << " " << c.args.dump();
  }
}

TEST(ToolDisplay, DisplayObjects) {
  struct Case {
    const char* name;
    const char* input;
    const char* output;
    Json want;
  };
  const std::vector<Case> cases = {
      {"Read", "", "", {{"name", "Read"}, {"arg", "Read"}}},
      {"", "", "", {{"name", ""}}},
      {"Bash", R"({"command":"make test"})", "ok", {{"name", "Bash"}, {"arg", "make test"}, {"result", "ok"}}},
      {"Bash", "not json", "", {{"name", "Bash"}, {"arg", "not json"}}},
      {"Bash", "{}", "", {{"name", "Bash"}, {"arg", "{}"}}},
      {"Bash", "", "Process exited with code 0\nOutput:\nok", {{"name", "Bash"}, {"arg", "Bash"}, {"result", "ok"}}},
      {"Bash", "", "Process exited with code 0\nOutput:\n", {{"name", "Bash"}, {"arg", "Bash"}, {"result", ""}}},
      {"exec_command", "", "Process exited with code 0", {{"name", "exec_command"}, {"arg", "exec_command"}, {"result", ""}}},
      {"Edit", "", "before\n---\nafter", {{"name", "Edit"}, {"arg", "Edit"}, {"diff", {{"old", "before"}, {"new", "after"}}}}},
      {"Edit", "", "--- a/x\n+++ b/x", {{"name", "Edit"}, {"arg", "Edit"}, {"diff", {{"new", "--- a/x\n+++ b/x"}}}}},
      {"Edit", "", "x @@ -1 +1 @@", {{"name", "Edit"}, {"arg", "Edit"}, {"diff", {{"new", "x @@ -1 +1 @@"}}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agentInspectorBuildToolDisplay(c.name, c.input, c.output), c.want) << c.name << " " << c.output;
  }
}

}  // namespace
}  // namespace zanu
