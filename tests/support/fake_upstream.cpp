#include "support/fake_upstream.h"

namespace zanu::test {

FakeUpstream::FakeUpstream() {
  server_ = std::make_unique<TestServer>([this](ResponseWriter& w, Request& r) { serve(w, r); });
}

void FakeUpstream::script(std::vector<FakeReply> replies) {
  std::lock_guard lk(mu_);
  replies_ = std::move(replies);
}

std::vector<FakeRecordedRequest> FakeUpstream::requests() const {
  std::lock_guard lk(mu_);
  return seen_;
}

size_t FakeUpstream::hits() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

FakeReply FakeUpstream::json(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  FakeReply r;
  r.status = status;
  r.headers = std::move(headers);
  r.headers.push_back({"Content-Type", "application/json"});
  r.chunks.push_back(std::move(body));
  return r;
}

FakeReply FakeUpstream::sse(std::vector<std::string> events) {
  FakeReply r;
  r.headers.push_back({"Content-Type", "text/event-stream"});
  for (auto& e : events) r.chunks.push_back("data: " + e + "\n\n");
  return r;
}

void FakeUpstream::serve(ResponseWriter& w, Request& r) {
  FakeReply reply;
  {
    std::lock_guard lk(mu_);
    seen_.push_back({r.method, r.path, r.rawQuery, r.header, r.body});
    size_t i = seen_.size() - 1;
    if (!replies_.empty()) reply = replies_[std::min(i, replies_.size() - 1)];
  }
  for (auto& [k, v] : reply.headers) w.header().add(k, v);
  w.writeHeader(reply.status);
  for (auto& c : reply.chunks) {
    w.write(c);
    w.flush();
  }
}

}  // namespace zanu::test
