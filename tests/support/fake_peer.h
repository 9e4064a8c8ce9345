#pragma once
// A stand-in for another instance of the server: records every request it gets (method, path,
// bearer token, body) and answers each with a scripted status and body.
#include <mutex>
#include <string>
#include <vector>
#include "support/test_server.h"

namespace zanu::test {

struct PeerRequest {
  std::string method, path, authorization, body;
};

class FakePeer {
 public:
  FakePeer();

  // Every later request is answered with this status and body.
  void answer(int status, std::string body);
  std::vector<PeerRequest> requests() const;
  std::string url(std::string_view path = "") const { return server_.url(path); }

 private:
  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{\"success\":true}";
  std::vector<PeerRequest> requests_;
  TestServer server_;
};

}  // namespace zanu::test
