// The Codex model catalog program, run as the start-up lines run it.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "launch/codex_catalog.h"
#include "launch/launch_assets.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

constexpr std::string_view kBuiltin = R"({"models": [
  {"slug": "gpt-5.5", "display_name": "GPT-5.5", "context_window": 272000, "max_context_window": 272000,
   "input_modalities": ["text", "image"], "visibility": "list", "default_reasoning_level": "medium",
   "minimal_client_version": "0.50.0", "supports_search_tool": true, "supports_reasoning_summaries": true,
   "support_verbosity": true, "description": "braces { in \"strings\" } stay"},
  {"slug": "gpt-5.4", "display_name": "GPT-5.4", "context_window": 1, "visibility": "hide"}]})";

void fakeCodexBinary(const std::string& home) {
  const std::string dir = home +
                          "/.npm-global/lib/node_modules/@openai/codex/node_modules/@openai/codex-linux-x64/vendor/"
                          "x86_64-unknown-linux-musl/bin";
  ASSERT_TRUE(mkdirAll(dir).has_value());
  std::string bytes = std::string("\x7f" "ELF\0\0{garbage", 14) + "{\"x\": 1} " + std::string(kBuiltin) + "}}\0tail";
  ASSERT_TRUE(writeFileAtomic(dir + "/codex", bytes, 0755).has_value());
}

ProcessResult runLines(const std::vector<std::string>& lines, const std::string& home) {
  ProcessOptions opts;
  opts.env = {{"HOME", home}};
  opts.stdinData = joinStrings(lines, "\n") + "\necho \"status=$?\"\n";
  return runProcess({"bash"}, opts);
}

TEST(CodexCatalog, BuiltFromTheBinarysCatalog) {
  test::TempHome home;
  fakeCodexBinary(home.home());
  const std::string path = home.root() + "/db/codex-models.json";
  ProcessResult r = runLines(codexCatalogBuildLines(path, {"deepseek-v4-pro", "glm-4.5-flash", "gpt-5.4", "gpt-5.4", " "}),
                             home.home());
  ASSERT_EQ(r.out, "status=0\n") << r.err;
  Json cat = parseJSONObject(readFile(path).value_or(""));
  ASSERT_EQ(cat["models"].size(), 3u) << toJSON(cat);
  const Json& ds = cat["models"][0];
  EXPECT_EQ(ds["slug"], "deepseek-v4-pro");
  EXPECT_EQ(ds["display_name"], "deepseek-v4-pro");
  EXPECT_EQ(ds["context_window"], 2097152);
  EXPECT_EQ(ds["max_context_window"], 2097152);
  EXPECT_EQ(ds["input_modalities"], Json::array({"text"}));
  EXPECT_EQ(ds["default_reasoning_level"], "medium");
  EXPECT_EQ(ds["minimal_client_version"], "0.0.0");
  EXPECT_EQ(ds["supports_search_tool"], false);
  EXPECT_EQ(ds["description"], "braces { in \"strings\" } stay");
  const Json& flash = cat["models"][1];
  EXPECT_EQ(flash["default_reasoning_level"], "low");
  EXPECT_EQ(flash["context_window"], 131072);
  EXPECT_EQ(cat["models"][2], parseJSONObject(kBuiltin)["models"][1]);  // known: copied unchanged
  EXPECT_FALSE(fileExists(path + ".tmp"));
}

TEST(CodexCatalog, NoCodexProgramLeavesNoFile) {
  test::TempHome home;
  const std::string path = home.root() + "/codex-models.json";
  ProcessOptions opts;
  opts.env = {{"HOME", home.home()}};
  opts.stdinData = std::string(launchAsset("codex_catalog.py"));
  ProcessResult r = runProcess({"python3", "-", path, "[\"a\"]"}, opts);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.err.starts_with("[zanu] codex model catalog skipped: ")) << r.err;
  EXPECT_FALSE(fileExists(path));
  // Through the start-up lines the message is discarded and the script goes on.
  ProcessResult lines = runLines(codexCatalogBuildLines(path, {"a"}), home.home());
  EXPECT_EQ(lines.out, "status=0\n");
  EXPECT_EQ(lines.err, "");
}

}  // namespace
}  // namespace zanu
