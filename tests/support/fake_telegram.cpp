#include "support/fake_telegram.h"

#include <thread>

#include "base/strings.h"

namespace zanu::test {

FakeTelegram::FakeTelegram(std::chrono::milliseconds hold) : hold_(hold) {
  server_ = std::make_unique<TestServer>([this](ResponseWriter& w, Request& r) { handle(w, r); });
}

void FakeTelegram::holdUpdates() {
  std::lock_guard lk(mu_);
  holdUpdates_ = true;
}

void FakeTelegram::releaseUpdates() {
  {
    std::lock_guard lk(mu_);
    holdUpdates_ = false;
  }
  cv_.notify_all();
}

int FakeTelegram::heldUpdates() const {
  std::lock_guard lk(mu_);
  return held_;
}

FakeTelegram::~FakeTelegram() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  server_.reset();
}

void FakeTelegram::pushUpdate(Json update, const std::string& token) {
  {
    std::lock_guard lk(mu_);
    updates_.emplace_back(token, std::move(update));
  }
  cv_.notify_all();
}

void FakeTelegram::pushText(int64_t updateID, int64_t chat, const std::string& text,
                            const std::string& token) {
  pushUpdate(Json{{"update_id", updateID},
                  {"message",
                   {{"message_id", updateID * 10},
                    {"date", 1700000000},
                    {"from", {{"id", chat}, {"language_code", "en"}}},
                    {"chat", {{"id", chat}}},
                    {"text", text}}}},
             token);
}

void FakeTelegram::addFile(const std::string& fileID, const std::string& path, std::string bytes) {
  std::lock_guard lk(mu_);
  files_[fileID] = {path, std::move(bytes)};
}

void FakeTelegram::refuseToken(const std::string& token) {
  std::lock_guard lk(mu_);
  refused_.insert(token);
}

void FakeTelegram::failGetUpdates(int n) {
  std::lock_guard lk(mu_);
  failUpdates_ = n;
}

void FakeTelegram::refuseMarkdown(bool on) {
  std::lock_guard lk(mu_);
  refuseMarkdown_ = on;
}

void FakeTelegram::setSendDelay(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  sendDelay_ = d;
}

void FakeTelegram::setCallDelay(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  callDelay_ = d;
}

void FakeTelegram::setBotName(const std::string& username) {
  std::lock_guard lk(mu_);
  botName_ = username;
}

std::vector<FakeTelegram::Call> FakeTelegram::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<FakeTelegram::Call> FakeTelegram::calls(const std::string& method) const {
  std::vector<Call> out;
  for (auto& c : calls()) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

std::vector<FakeTelegram::Call> FakeTelegram::callsWith(const std::string& method,
                                                        const std::string& field,
                                                        const std::string& value) const {
  std::vector<Call> out;
  for (auto& c : calls(method)) {
    auto it = c.fields.find(field);
    if (it != c.fields.end() && it->second == value) out.push_back(c);
  }
  return out;
}

void FakeTelegram::handle(ResponseWriter& w, Request& r) {
  auto reply = [&](int status, const Json& body) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
    w.write(toJSON(body));
  };
  Call call;
  call.query = r.rawQuery;
  call.contentType = r.header.get("Content-Type");
  call.body = r.body;
  std::string path = r.path;
  bool download = false;
  if (path.starts_with("/file/bot")) {
    download = true;
    path = path.substr(9);
  } else if (path.starts_with("/bot")) {
    path = path.substr(4);
  } else {
    reply(404, Json{{"ok", false}, {"description", "Not Found"}});
    return;
  }
  auto slash = path.find('/');
  call.token = path.substr(0, slash);
  std::string rest = slash == std::string::npos ? "" : path.substr(slash + 1);
  call.method = download ? "file" : rest;
  if (call.contentType.starts_with("application/json")) {
    if (auto j = parseJSON(r.body); j && j->is_object()) {
      for (auto& [k, v] : j->items()) call.fields[k] = v.is_string() ? v.get<std::string>() : toJSON(v);
    }
  } else {
    for (auto& [k, v] : parseQuery(r.body)) call.fields[k] = v;
  }
  for (auto& [k, v] : parseQuery(r.rawQuery)) call.fields.emplace(k, v);

  std::unique_lock lk(mu_);
  if (auto d = callDelay_; d.count() > 0 && call.method != "getUpdates") {
    lk.unlock();
    std::this_thread::sleep_for(d);
    lk.lock();
  }
  calls_.push_back(call);
  if (refused_.count(call.token)) {
    lk.unlock();
    reply(401, Json{{"ok", false}, {"error_code", 401}, {"description", "Unauthorized"}});
    return;
  }
  if (download) {
    for (auto& [id, f] : files_) {
      if (f.first == rest) {
        std::string bytes = f.second;
        lk.unlock();
        w.header().set("Content-Type", "application/octet-stream");
        w.writeHeader(200);
        w.write(bytes);
        return;
      }
    }
    lk.unlock();
    reply(404, Json{{"ok", false}, {"description", "Not Found"}});
    return;
  }
  if (call.method == "getUpdates") {
    if (failUpdates_ > 0) {
      --failUpdates_;
      lk.unlock();
      reply(200, Json{{"ok", false}});
      return;
    }
    int64_t offset = parseInt64(r.query("offset")).value_or(0);
    Json batch = Json::array();
    auto collect = [&] {
      batch = Json::array();
      for (auto& [tok, u] : updates_) {
        if ((tok.empty() || tok == call.token) && getInt(u, "update_id") >= offset) batch.push_back(u);
      }
      return !batch.empty() || closing_;
    };
    if (holdUpdates_) {
      ++held_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return closing_ || !holdUpdates_; });
      --held_;
      collect();
    } else {
      cv_.wait_for(lk, hold_, collect);
    }
    lk.unlock();
    reply(200, Json{{"ok", true}, {"result", batch}});
    return;
  }
  if (call.method == "sendMessage") {
    auto mode = call.fields.find("parse_mode");
    if (refuseMarkdown_ && mode != call.fields.end() && mode->second == "Markdown") {
      lk.unlock();
      reply(400, Json{{"ok", false},
                      {"error_code", 400},
                      {"description", "Bad Request: can't parse entities"}});
      return;
    }
    int64_t id = ++nextMessageID_;
    auto delay = sendDelay_;
    lk.unlock();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    reply(200, Json{{"ok", true}, {"result", {{"message_id", id}}}});
    return;
  }
  if (call.method == "getMe") {
    std::string name = botName_;
    lk.unlock();
    reply(200, Json{{"ok", true}, {"result", {{"id", 42}, {"is_bot", true}, {"username", name}}}});
    return;
  }
  if (call.method == "getFile") {
    auto it = files_.find(call.fields["file_id"]);
    if (it == files_.end()) {
      lk.unlock();
      reply(400, Json{{"ok", false}, {"description", "Bad Request: invalid file_id"}});
      return;
    }
    std::string p = it->second.first;
    lk.unlock();
    reply(200, Json{{"ok", true}, {"result", {{"file_id", call.fields["file_id"]}, {"file_path", p}}}});
    return;
  }
  lk.unlock();
  reply(200, Json{{"ok", true}, {"result", true}});
}

}  // namespace zanu::test
