#include "base/log.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unistd.h>

#include "base/fd.h"
#include "base/timeutil.h"

namespace zanu {
namespace {

struct LogState {
  // Shared by writers of short lines to standard error: the kernel keeps one write(2) of up to
  // PIPE_BUF bytes whole on a pipe, and one write of any size whole on a file or terminal, so
  // those need no turns of their own. A sink, or a longer line that a pipe could take in
  // parts, holds it alone.
  std::shared_mutex mu;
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
  if (line.size() <= PIPE_BUF) {
    std::shared_lock lock(s.mu);
    if (!s.sink) {
      writeAll(STDERR_FILENO, line);
      return;
    }
  }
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
