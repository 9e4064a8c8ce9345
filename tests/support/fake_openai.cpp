#include "support/fake_openai.h"

namespace zanu::test {

FakeOpenAI::FakeOpenAI()
    : server_([this](ResponseWriter& w, Request& r) {
        int status;
        std::string body;
        {
          std::lock_guard lock(mu_);
          calls_.push_back({r.method, r.path, r.header.get("Authorization"),
                            parseJSON(r.body).value_or(Json())});
          status = r.path == "/v1/chat/completions" ? status_ : 404;
          body = status == 404 ? "no such path" : body_;
        }
        w.header().set("Content-Type", "application/json");
        w.writeHeader(status);
        w.write(body);
      }) {
  replyContent("");
}

void FakeOpenAI::replyContent(const std::string& content) {
  Json reply = {{"choices", Json::array({Json{{"message", Json{{"role", "assistant"}, {"content", content}}}}})}};
  replyRaw(200, toJSON(reply));
}

void FakeOpenAI::replyRaw(int status, const std::string& body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = body;
}

std::vector<FakeOpenAI::Call> FakeOpenAI::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace zanu::test
