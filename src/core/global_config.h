#pragma once
#include <memory>
#include <mutex>
#include <string>
#include "base/thread_memo.h"
#include "base/error.h"
#include "base/json.h"

namespace zanu {

// The one lock around every read-modify-write of global.json.
std::mutex& globalJSONMu();

// Reads global.json whole: {} when the file is missing or blank; an error when it exists
// but does not parse (callers must not overwrite such a file).
Result<Json> readGlobalJSONConfig();
// Writes global.json atomically (2-space indent, keys sorted, trailing newline, mode 0600).
Status writeGlobalJSONConfig(const Json& cfg);
// The same against an explicit path.
Result<Json> readGlobalJSONConfigAt(const std::string& path);
Status writeGlobalJSONConfigAt(const std::string& path, const Json& cfg);
// The parsed file shared, not copied: read once and kept until the file's inode, size or
// times change (each call looks at them), or until a write through this module replaces it.
std::shared_ptr<const Result<Json>> readGlobalJSONConfigShared(const std::string& path);

// While one lives, readGlobalJSONConfigShared on this thread looks at each file once and hands
// out that read again: one request sees one global.json however many of its steps read it. A
// write through this module on the same thread drops the kept read of its path. Scopes nest;
// the outermost one owns the memo.
struct GlobalJSONMemo;
class GlobalJSONReadScope {
 public:
  GlobalJSONReadScope();
  ~GlobalJSONReadScope();

 private:
  ThreadMemoScope<GlobalJSONMemo> memo_;
};

}  // namespace zanu

namespace zanu {
// For readers that only look (origin rule, settings): a damaged file reads as {}.
Json readGlobalJSONConfigOrEmpty();
}  // namespace zanu
