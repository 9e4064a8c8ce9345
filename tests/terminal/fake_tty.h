#pragma once
// In-memory master (browser side) and slave (process side) for driving a WebTTY.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "base/io_errors.h"
#include "terminal/webtty.h"

namespace zanu::test {

// A queue whose reads block until an item arrives or it is closed.
class BlockingQueue {
 public:
  void push(std::string s) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  std::optional<std::string> pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    auto s = std::move(items_.front());
    items_.pop_front();
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
  bool closed_ = false;
};

class Recorder {
 public:
  void add(std::string s) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(s));
  }
  std::vector<std::string> items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> items_;
};

class FakeMaster : public webtty::Master {
 public:
  Result<size_t> Read(std::span<char> buf) override {
    auto m = incoming.pop();
    if (!m) return fail(kEndOfStream);
    size_t n = std::min(buf.size(), m->size());
    std::copy_n(m->data(), n, buf.data());
    return n;
  }
  Result<size_t> Write(std::string_view bytes) override {
    if (writeError) return fail(*writeError);
    sent.add(std::string(bytes));
    return bytes.size();
  }
  BlockingQueue incoming;  // client messages
  Recorder sent;           // messages to the client
  std::optional<std::string> writeError;
};

class FakeSlave : public webtty::Slave {
 public:
  Result<size_t> Read(std::span<char> buf) override {
    auto m = output.pop();
    if (!m) return fail(kEndOfStream);
    size_t n = std::min(buf.size(), m->size());
    std::copy_n(m->data(), n, buf.data());
    return n;
  }
  Status ResizeTerminal(int columns, int rows) override {
    resizes.add(std::to_string(columns) + "x" + std::to_string(rows));
    return fail("resize refused");  // ignored by the protocol
  }
  Json WindowTitleVariables() override { return Json::object(); }
  Result<size_t> Write(std::string_view bytes) override {
    written.add(std::string(bytes));
    return bytes.size();
  }
  BlockingQueue output;  // terminal output chunks
  Recorder written;      // keyboard input that reached the process
  Recorder resizes;      // "WxH"
};

}  // namespace zanu::test
