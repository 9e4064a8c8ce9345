#include "support/ws_test_client.h"

#include "base/strings.h"

namespace zanu::test {

std::string chatWsURL(int port, std::string_view master, const WsTestOptions& o, std::string_view path) {
  std::string url = "ws://127.0.0.1:" + std::to_string(port) + std::string(path);
  std::string sep = "?";
  auto add = [&](std::string_view key, const std::string& value) {
    url += sep + std::string(key) + "=" + queryEscape(value);
    sep = "&";
  };
  if (!master.empty()) add("master_agent_id", std::string(master));
  if (!o.clientID.empty()) add("client_id", o.clientID);
  if (!o.token.empty()) add("token", o.token);
  if (!o.platform.empty()) add("platform", o.platform);
  return url;
}

Result<std::unique_ptr<WsTestClient>> WsTestClient::dial(const std::string& url, const WsTestOptions& o) {
  Headers h = o.headers;
  if (!o.origin.empty()) h.set("Origin", o.origin);
  if (!o.userAgent.empty()) h.set("User-Agent", o.userAgent);
  auto ws = dialWebSocket(url, h);
  if (!ws) return std::unexpected(ws.error());
  return std::unique_ptr<WsTestClient>(new WsTestClient(std::move(*ws)));
}

WsTestClient::WsTestClient(std::unique_ptr<WebSocket> ws) : ws_(std::move(ws)) {
  reader_ = std::thread([this] { readLoop(); });
}

WsTestClient::~WsTestClient() {
  ws_->drop();
  {
    // A reader told to stop may sit in a read the drop above ends.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  reader_.join();
}

void WsTestClient::readLoop() {
  for (;;) {
    auto m = ws_->read();
    std::unique_lock lock(mu_);
    if (!m) {
      ended_ = true;
      close_ = ws_->peerClose();
      cv_.notify_all();
      return;
    }
    raw_.push_back(m->data);
    cv_.notify_all();
    Responder responder = responder_;
    bool stop = stop_;
    lock.unlock();
    if (responder) {
      auto frame = parseJSON(m->data);
      const Json* data = frame && frame->is_object() ? getMember(*frame, "data") : nullptr;
      const Json* rid = data && data->is_object() ? getMember(*data, "requestId") : nullptr;
      if (rid && rid->is_string()) {
        if (auto reply = responder(*frame)) {
          Json replyData = reply->second;
          if (replyData.is_null()) replyData = Json::object();
          if (replyData.is_object()) replyData["requestId"] = *rid;
          (void)sendEvent(reply->first, replyData);
        }
      }
    }
    if (stop) return;
  }
}

Status WsTestClient::send(std::string_view text) { return ws_->write(text); }

Status WsTestClient::sendEvent(std::string_view type, const Json& data) {
  Json obj = Json::object();
  obj["type"] = std::string(type);
  if (!data.is_null()) obj["data"] = data;
  return ws_->write(toJSON(obj));
}

void WsTestClient::setResponder(Responder r) {
  std::lock_guard lock(mu_);
  responder_ = std::move(r);
}

void WsTestClient::stopReading() {
  std::lock_guard lock(mu_);
  stop_ = true;
}

void WsTestClient::close(int code, std::string_view reason) { ws_->close(code, reason); }

std::vector<Json> WsTestClient::frames() const {
  std::vector<Json> out;
  for (const auto& raw : rawFrames()) {
    auto v = parseJSON(raw);
    out.push_back(v ? *v : Json(raw));
  }
  return out;
}

std::vector<std::string> WsTestClient::rawFrames() const {
  std::lock_guard lock(mu_);
  return raw_;
}

std::vector<Json> WsTestClient::framesOfType(std::string_view type) const {
  std::vector<Json> out;
  for (auto& f : frames()) {
    if (f.is_object() && getString(f, "type") == type) out.push_back(std::move(f));
  }
  return out;
}

bool WsTestClient::waitFrames(const std::function<bool(const std::vector<Json>&)>& cond,
                              std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<std::string> raw;
    bool ended;
    {
      std::lock_guard lock(mu_);
      raw = raw_;
      ended = ended_;
    }
    std::vector<Json> parsed;
    for (const auto& r : raw) {
      auto v = parseJSON(r);
      parsed.push_back(v ? *v : Json(r));
    }
    if (cond(parsed)) return true;
    if (ended) return false;
    // Wait for anything after what cond has just seen.
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, until, [&] { return raw_.size() != raw.size() || ended_; })) return false;
  }
}

bool WsTestClient::waitType(std::string_view type, size_t count, std::chrono::milliseconds limit) const {
  return waitFrames(
      [&](const std::vector<Json>& fs) {
        size_t n = 0;
        for (const auto& f : fs) n += f.is_object() && getString(f, "type") == type;
        return n >= count;
      },
      limit);
}

bool WsTestClient::waitEnded(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return ended_; });
}

bool WsTestClient::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

WsCloseStatus WsTestClient::closeStatus() const {
  std::lock_guard lock(mu_);
  return close_;
}

}  // namespace zanu::test
