#include "base/log.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

#include "base/fd.h"
#include "base/timeutil.h"

namespace zanu {
namespace {

struct LogState {
  std::mutex mu;
  LogSink sink = nullptr;
};

LogState& logState() {
  static LogState* s = new LogState;  // never destroyed: threads may log during exit
  return *s;
}

}  // namespace

void logLine(std::string_view text) {
  std::string line = logTimePrefix(nowTime());
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  LogState& s = logState();
  std::lock_guard lock(s.mu);
  if (s.sink)
    s.sink(line);
  else
    writeAll(STDERR_FILENO, line);
}

void fatalLine(std::string_view text) {
  logLine(text);
  std::fflush(stderr);
  // _exit: detached threads keep running during exit(), and static destructors would race them.
  ::_exit(1);
}

void setLogSink(LogSink sink) {
  LogState& s = logState();
  std::lock_guard lock(s.mu);
  s.sink = sink;
}

}  // namespace zanu
