#pragma once
// A stand-in for another machine: a node agent or a peer instance of this server on
// 127.0.0.1. It records every request (path, bearer token, body) and answers each path with
// the reply scripted for it (404 for a path without one).
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "support/test_server.h"

namespace zanu::test {

class FakePeer {
 public:
  struct Call {
    std::string method, path, bearer, body;
  };

  FakePeer();
  ~FakePeer();

  // The reply for requests to path from now on.
  void reply(const std::string& path, int status, std::string body);
  std::vector<Call> calls() const;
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
  std::unique_ptr<TestServer> server_;
};

}  // namespace zanu::test
