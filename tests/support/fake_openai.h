#pragma once
// A fake OpenAI-style provider: records every request and answers "/v1/chat/completions"
// with a set status and body.
#include <mutex>
#include <string>
#include <vector>
#include "base/json.h"
#include "support/test_server.h"

namespace zanu::test {

class FakeOpenAI {
 public:
  struct Call {
    std::string method, path, authorization;
    Json body;
  };

  FakeOpenAI();
  // The base URL a provider entry names ("http://127.0.0.1:<port>/v1").
  std::string baseURL() const { return server_.url("/v1"); }
  // Answers with a chat completion whose first choice holds content.
  void replyContent(const std::string& content);
  void replyRaw(int status, const std::string& body);
  std::vector<Call> calls() const;

 private:
  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<Call> calls_;
  TestServer server_;
};

}  // namespace zanu::test
