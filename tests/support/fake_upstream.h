#pragma once
// A scripted model server on 127.0.0.1 for the gateway relay: each request takes the next
// scripted reply (the last one repeats) and is recorded with its headers and body.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/http.h"
#include "support/test_server.h"

namespace zanu::test {

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> chunks;  // each written and flushed on its own
};

struct FakeRecordedRequest {
  std::string method, path, query;
  Headers headers;
  std::string body;
};

class FakeUpstream {
 public:
  FakeUpstream();
  void script(std::vector<FakeReply> replies);
  std::vector<FakeRecordedRequest> requests() const;
  size_t hits() const;
  std::string url() const { return server_->url(); }

  // Ready-made replies.
  static FakeReply json(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});
  static FakeReply sse(std::vector<std::string> events);

 private:
  void serve(ResponseWriter& w, Request& r);
  mutable std::mutex mu_;
  std::vector<FakeReply> replies_;
  std::vector<FakeRecordedRequest> seen_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace zanu::test
