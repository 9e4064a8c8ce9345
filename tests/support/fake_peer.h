#pragma once
// A stand-in for another machine: a node agent or a peer instance of this server on
// 127.0.0.1. It records every request (method, path, Authorization header and its bearer
// token, body) and answers a path with the reply scripted for it, else with the default
// answer (404 "not found" until one is set).
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include "support/test_server.h"

namespace zanu::test {

class FakePeer {
 public:
  struct Call {
    std::string method, path, authorization, bearer, body;
  };

  FakePeer();
  ~FakePeer();

  // The reply for requests to path from now on.
  void reply(const std::string& path, int status, std::string body);
  // The reply for every path without a reply of its own.
  void answer(int status, std::string body);
  std::vector<Call> calls() const;
  std::vector<Call> requests() const { return calls(); }
  std::string url(std::string_view path = "") const { return server_->url(path); }

 private:
  struct Scripted {
    std::string path;
    int status;
    std::string body;
  };
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<Scripted> replies_;
  std::optional<Scripted> fallback_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace zanu::test
