#include "support/fake_wechat.h"

#include "base/strings.h"

namespace zanu::test {

FakeWeChat::FakeWeChat(std::chrono::milliseconds hold) : hold_(hold) {
  server_ = std::make_unique<TestServer>([this](ResponseWriter& w, Request& r) { handle(w, r); });
}

void FakeWeChat::holdUpdates() {
  std::lock_guard lk(mu_);
  holdUpdates_ = true;
}

void FakeWeChat::releaseUpdates() {
  {
    std::lock_guard lk(mu_);
    holdUpdates_ = false;
  }
  cv_.notify_all();
}

int FakeWeChat::heldUpdates() const {
  std::lock_guard lk(mu_);
  return held_;
}

FakeWeChat::~FakeWeChat() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  server_.reset();
}

void FakeWeChat::pushStatus(Json status) {
  std::lock_guard lk(mu_);
  statuses_.push_back(std::move(status));
}

void FakeWeChat::pushMessage(Json msg) {
  {
    std::lock_guard lk(mu_);
    messages_.push_back(std::move(msg));
  }
  cv_.notify_all();
}

Json FakeWeChat::textMessage(const std::string& from, const std::vector<std::string>& texts,
                             const std::string& contextToken, int type) {
  Json items = Json::array();
  for (const auto& t : texts) items.push_back(Json{{"type", 1}, {"text_item", {{"text", t}}}});
  return Json{{"message_type", type}, {"from_user_id", from}, {"to_user_id", "bot@im.bot"},
              {"context_token", contextToken}, {"item_list", items}};
}

void FakeWeChat::failUpdatesWith(int errcode) {
  {
    std::lock_guard lk(mu_);
    updateErrors_.push_back(errcode);
  }
  cv_.notify_all();
}

void FakeWeChat::setSendReply(SendReply r) {
  std::lock_guard lk(mu_);
  sendReply_ = r;
}

void FakeWeChat::setTypingTicket(const std::string& t) {
  std::lock_guard lk(mu_);
  ticket_ = t;
}

void FakeWeChat::addCDNMedia(const std::string& param, std::string bytes) {
  std::lock_guard lk(mu_);
  cdn_[param] = std::move(bytes);
}

void FakeWeChat::addMediaByID(const std::string& msgID, std::string bytes) {
  std::lock_guard lk(mu_);
  byID_[msgID] = std::move(bytes);
}

std::string FakeWeChat::qrContent(int n) { return "https://liteapp.example/qr?code=fake-" + std::to_string(n); }

int FakeWeChat::qrCodesIssued() const {
  std::lock_guard lk(mu_);
  return qrIssued_;
}

std::vector<FakeWeChat::Call> FakeWeChat::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<FakeWeChat::Call> FakeWeChat::calls(const std::string& path) const {
  std::vector<Call> out;
  for (auto& c : calls()) {
    if (c.path == path) out.push_back(c);
  }
  return out;
}

void FakeWeChat::handle(ResponseWriter& w, Request& r) {
  auto reply = [&](int status, const std::string& body, const char* type = "application/json") {
    w.header().set("Content-Type", type);
    w.writeHeader(status);
    w.write(body);
  };
  Call call;
  call.method = r.method;
  call.path = r.path.starts_with("/") ? r.path.substr(1) : r.path;
  call.query = r.rawQuery;
  for (auto& [k, v] : r.header.all()) call.headers[k] = v.empty() ? "" : v.front();
  call.body = r.body;
  if (auto j = parseJSON(r.body); j && j->is_object()) call.json = *j;
  auto q = [&](const std::string& key) {
    for (auto& [k, v] : parseQuery(r.rawQuery)) {
      if (k == key) return v;
    }
    return std::string();
  };

  std::unique_lock lk(mu_);
  calls_.push_back(call);
  const std::string& p = call.path;
  if (p == "ilink/bot/get_bot_qrcode") {
    int n = ++qrIssued_;
    lk.unlock();
    return reply(200, toJSON(Json{{"qrcode", "fake-" + std::to_string(n)}, {"qrcode_img_content", qrContent(n)}}));
  }
  if (p == "ilink/bot/get_qrcode_status") {
    Json st = Json{{"status", "wait"}};
    if (!statuses_.empty()) {
      st = statuses_.front();
      statuses_.pop_front();
    }
    lk.unlock();
    return reply(200, toJSON(st));
  }
  if (p == "ilink/bot/getupdates") {
    std::string buf = getString(call.json, "get_updates_buf");
    size_t from = buf.starts_with("c") ? static_cast<size_t>(parseInt64(buf.substr(1)).value_or(0)) : 0;
    if (holdUpdates_) {
      ++held_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return closing_ || !holdUpdates_; });
      --held_;
    } else {
      cv_.wait_for(lk, hold_, [&] { return closing_ || !updateErrors_.empty() || messages_.size() > from; });
    }
    if (!updateErrors_.empty()) {
      int code = updateErrors_.front();
      updateErrors_.pop_front();
      lk.unlock();
      return reply(200, toJSON(Json{{"ret", code}, {"errcode", code}, {"errmsg", "session timeout"}}));
    }
    Json msgs = Json::array();
    for (size_t i = from; i < messages_.size(); ++i) msgs.push_back(messages_[i]);
    std::string next = "c" + std::to_string(messages_.size());
    lk.unlock();
    return reply(200, toJSON(Json{{"ret", 0}, {"errcode", 0}, {"get_updates_buf", next}, {"msgs", msgs}}));
  }
  if (p == "ilink/bot/sendmessage") {
    SendReply mode = sendReply_;
    lk.unlock();
    if (mode == SendReply::NotJSON) return reply(200, "<html>busy</html>", "text/html");
    if (mode == SendReply::NoSession) return reply(200, toJSON(Json{{"ret", -2}, {"errmsg", "no session"}}));
    return reply(200, toJSON(Json{{"ret", 0}}));
  }
  if (p == "ilink/bot/getconfig") {
    std::string t = ticket_;
    lk.unlock();
    return reply(200, toJSON(Json{{"ret", 0}, {"typing_ticket", t}}));
  }
  if (p == "ilink/bot/sendtyping") {
    lk.unlock();
    return reply(200, toJSON(Json{{"ret", 0}}));
  }
  if (p == "c2c/download") {
    auto it = cdn_.find(q("encrypted_query_param"));
    if (it == cdn_.end()) {
      lk.unlock();
      return reply(404, "no such media", "text/plain");
    }
    std::string bytes = it->second;
    lk.unlock();
    return reply(200, bytes, "application/octet-stream");
  }
  if (p == "ilink/bot/getmsgmedia" || p == "ilink/bot/getmedia" || p == "ilink/bot/download") {
    std::string id = r.method == "GET" ? (q("msg_id").empty() ? q("message_id") : q("msg_id"))
                                       : getString(call.json, "message_id");
    auto it = byID_.find(id);
    if (it == byID_.end()) {
      lk.unlock();
      return reply(404, "not found", "text/plain");
    }
    std::string bytes = it->second;
    lk.unlock();
    return reply(200, bytes, "application/octet-stream");
  }
  lk.unlock();
  reply(404, "unknown path", "text/plain");
}

}  // namespace zanu::test
