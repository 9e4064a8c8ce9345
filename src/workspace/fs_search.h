#pragma once
// Finding files by name (fd, fdfind or find) and lines by content (ripgrep), each as a child
// process bound to the request, and comparing a file with its committed or staged version
// (read from the repository's files, see git_blob.h).
#include <chrono>
#include <string>
#include <string_view>
#include <vector>
#include "base/json.h"
#include "net/http.h"

namespace zanu {

struct FsSearchMatch {
  std::string path;
  double score = 0;
};

std::string escapeFindGlob(std::string_view q);
std::vector<std::string> splitLines(std::string_view out);
std::vector<FsSearchMatch> scoreAndSort(const std::vector<std::string>& lines, std::string_view query,
                                        const std::string& workspace);

// The time budgets of file search, content search and diff (250 ms, 3 s, 2 s); tests on a busy
// machine set them longer, or shorter to meet a deadline. File search's 250 ms run from its
// first result: until one comes it has searchStart, room for a cold start on a busy machine
// (starting fd, its threads and the first folders can take longer than the search itself; with
// every core busy several times over, 3 s was seen to pass before fd found a file in a folder
// of two, and the answer was then an empty list).
struct FsSearchBudgets {
  std::chrono::milliseconds search{250};
  std::chrono::milliseconds grep{3000};
  std::chrono::milliseconds diff{2000};
  std::chrono::milliseconds searchStart{10000};
};
void setFsSearchBudgetsForTesting(const FsSearchBudgets& b);

void handleFsSearch(ResponseWriter& w, Request& r);
void handleFsGrep(ResponseWriter& w, Request& r);
void handleFsDiff(ResponseWriter& w, Request& r);

}  // namespace zanu
