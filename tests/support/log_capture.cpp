#include "support/log_capture.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/log.h"

namespace zanu::test {
namespace {

struct Captured {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
};

Captured& captured() {
  static auto* c = new Captured;  // never destroyed: detached tasks may log during exit
  return *c;
}

void captureLine(std::string_view line) {
  Captured& c = captured();
  std::lock_guard lock(c.mu);
  c.lines.emplace_back(line);
  c.cv.notify_all();
}

}  // namespace

LogCapture::LogCapture() {
  clear();
  setLogSink(captureLine);
}

LogCapture::~LogCapture() { setLogSink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  Captured& c = captured();
  std::lock_guard lock(c.mu);
  return c.lines;
}

std::string LogCapture::text() const {
  Captured& c = captured();
  std::lock_guard lock(c.mu);
  std::string out;
  for (const auto& l : c.lines) out += l;
  return out;
}

bool LogCapture::contains(std::string_view needle) const {
  return text().find(needle) != std::string::npos;
}

void LogCapture::clear() {
  Captured& c = captured();
  std::lock_guard lock(c.mu);
  c.lines.clear();
}

std::vector<std::string> LogCapture::take() {
  Captured& c = captured();
  std::lock_guard lock(c.mu);
  return std::exchange(c.lines, {});
}

std::vector<std::string> LogCapture::waitLines(size_t n, std::chrono::milliseconds limit) const {
  Captured& c = captured();
  std::unique_lock lock(c.mu);
  c.cv.wait_for(lock, limit, [&] { return c.lines.size() >= n; });
  return c.lines;
}

}  // namespace zanu::test
