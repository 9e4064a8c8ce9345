#include "support/fake_peer.h"

namespace zanu::test {

FakePeer::FakePeer() {
  server_ = std::make_unique<TestServer>([this](ResponseWriter& w, Request& r) {
    std::string auth = r.header.get("Authorization");
    std::string bearer = auth.starts_with("Bearer ") ? auth.substr(7) : "";
    int status = 404;
    std::string body = "not found";
    {
      std::lock_guard lock(mu_);
      calls_.push_back({r.method, r.path, auth, bearer, r.body});
      if (fallback_) status = fallback_->status, body = fallback_->body;
      for (const auto& s : replies_) {
        if (s.path == r.path) status = s.status, body = s.body;
      }
    }
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
    w.write(body);
  });
}

FakePeer::~FakePeer() { server_.reset(); }

void FakePeer::reply(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mu_);
  replies_.push_back({path, status, std::move(body)});
}

void FakePeer::answer(int status, std::string body) {
  std::lock_guard lock(mu_);
  fallback_ = Scripted{"", status, std::move(body)};
}

std::vector<FakePeer::Call> FakePeer::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace zanu::test
