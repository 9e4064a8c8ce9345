#include "support/fake_peer.h"

namespace zanu::test {

FakePeer::FakePeer()
    : server_([this](ResponseWriter& w, Request& r) {
        int status;
        std::string body;
        {
          std::lock_guard lk(mu_);
          requests_.push_back({r.method, r.path, r.header.get("Authorization"), r.body});
          status = status_;
          body = body_;
        }
        w.header().set("Content-Type", "application/json");
        w.writeHeader(status);
        w.write(body);
      }) {}

void FakePeer::answer(int status, std::string body) {
  std::lock_guard lk(mu_);
  status_ = status;
  body_ = std::move(body);
}

std::vector<PeerRequest> FakePeer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

}  // namespace zanu::test
