#pragma once
// Collects the process's log lines while it lives: installs the log sink (starting from an
// empty record) on construction and restores standard error on destruction. One at a time
// per process; safe to read while other threads log.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zanu::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole lines as written: prefix, text and the final newline.
  std::vector<std::string> lines() const;
  std::string text() const;  // every line, joined
  bool contains(std::string_view needle) const;
  void clear();
  std::vector<std::string> take();  // the lines so far, leaving the record empty
  // Waits until at least n lines are in (or the time is up) and returns them all.
  std::vector<std::string> waitLines(size_t n,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
};

}  // namespace zanu::test
