#pragma once
// A TCP listener on 127.0.0.1 that keeps every byte its clients send and never answers: what a
// Redis client put on the wire, byte for byte.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace zanu::test {

class RespRecorder {
 public:
  RespRecorder();
  ~RespRecorder();
  RespRecorder(const RespRecorder&) = delete;
  RespRecorder& operator=(const RespRecorder&) = delete;
  int port() const { return port_; }
  std::string received() const;  // everything so far, connections in order

 private:
  void serve();
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string bytes_;
  std::thread thread_;
};

}  // namespace zanu::test
