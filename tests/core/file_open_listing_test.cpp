// Every direct file open in src/ outside src/base and the module for places others can write
// (core/foreign_files, the request-file reader it shares its open path with, platform's
// confined opens) says beside it why no one else can write its place: a comment with
// "own-place:" on the same line or the line before. A new open without one fails here, so a
// file in an agent's workspace cannot slip past the module unnoticed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/paths.h"

namespace zanu {
namespace {

namespace fs = std::filesystem;

// The calls that open, create or make a file or folder by path.
const std::regex& openCall() {
  static const std::regex re(
      R"(((^|[^A-Za-z0-9_])::open|(^|[^A-Za-z0-9_])::openat|::creat|\bfopen|std::ifstream|std::ofstream|std::fstream|\breadFile|\bwriteFileAtomic|)"
      R"(\bwriteFileDirect|\bwriteNewFileDurable|\bappendFile|::mkdir|::mkdirat|\bmkdirAll|\bmkostemp|)"
      R"(create_directories|create_directory)\s*[\(\{ ])");
  return re;
}

bool exempt(const std::string& rel) {
  return rel.starts_with("src/base/") || rel.starts_with("src/core/foreign_files.") ||
         rel.starts_with("src/core/request_file.") || rel.starts_with("src/platform/confined_fs.");
}

bool isCommentLine(const std::string& line) {
  size_t i = line.find_first_not_of(" \t");
  return i != std::string::npos && (line.compare(i, 2, "//") == 0 || line.compare(i, 1, "*") == 0 ||
                                      line.compare(i, 2, "/*") == 0);
}

// The opens in one file's text that carry no reason, as "path:line: text".
std::vector<std::string> unexplainedOpens(const std::string& rel, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line, previous;
  for (int n = 1; std::getline(in, line); n++, previous = line) {
    if (isCommentLine(line)) continue;
    // The code before any trailing comment is what is searched.
    std::string code = line.substr(0, line.find("//"));
    // A cheap look first: the expression runs only on lines that may hold a call.
    static const char* kWords[] = {"open", "readFile", "writeFile", "appendFile", "mkdir", "stream", "mkostemp",
                                   "creat", "writeNewFile"};
    bool maybe = false;
    for (const char* w : kWords) maybe = maybe || code.find(w) != std::string::npos;
    if (!maybe || !std::regex_search(code, openCall())) continue;
    if (line.find("own-place:") != std::string::npos || previous.find("own-place:") != std::string::npos) continue;
    out.push_back(rel + ":" + std::to_string(n) + ": " + line);
  }
  return out;
}

TEST(FileOpenListing, EveryDirectOpenOutsideTheModuleSaysWhyItsPlaceIsTheServers) {
  const fs::path root = fs::path(test::sourceRootPath());
  std::vector<std::string> missing;
  size_t scanned = 0;
  for (const auto& e : fs::recursive_directory_iterator(root / "src")) {
    if (!e.is_regular_file()) continue;
    const std::string ext = e.path().extension().string();
    if (ext != ".cpp" && ext != ".h") continue;
    const std::string rel = fs::relative(e.path(), root).generic_string();
    if (exempt(rel)) continue;
    std::ifstream f(e.path());
    std::stringstream text;
    text << f.rdbuf();
    scanned++;
    for (auto& m : unexplainedOpens(rel, text.str())) missing.push_back(std::move(m));
  }
  ASSERT_GT(scanned, 100u) << "the source tree was not found at " << root;
  std::string list;
  for (const auto& m : missing) list += m + "\n";
  EXPECT_TRUE(missing.empty()) << missing.size()
                               << " direct file open(s) without a reason; put the file through core/foreign_files "
                                  "or say beside it (\"// own-place: <why>\") why no one else can write there:\n"
                               << list;
}

// The listing itself catches each kind of call and takes a reason on the line or the one before.
TEST(FileOpenListing, FindsNewOpensAndTakesReasons) {
  struct Case {
    std::string text;
    size_t unexplained;
  };
  const std::vector<Case> cases = {
      {"  int fd = ::open(p.c_str(), O_RDONLY);\n", 1},
      {"  auto t = readFile(path);\n", 1},
      {"  std::ofstream out(path);\n", 1},
      {"  (void)mkdirAll(dir, 0755);\n", 1},
      {"  fs::create_directories(dir, ec);\n", 1},
      {"  FILE* f = std::fopen(p, \"r\");\n", 1},
      {"  auto t = readFile(path);  // own-place: the state folder\n", 0},
      {"  // own-place: the state folder\n  auto t = readFile(path);\n", 0},
      {"  // readFile(path) in a comment\n", 0},
      {"  auto r = LineReader::open(path);\n  auto db = DB::open(dsn);\n", 0},
      {"  auto t = readForeignFile(p, 10);\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unexplainedOpens("src/x/y.cpp", c.text).size(), c.unexplained);
  }
}

}  // namespace
}  // namespace zanu
