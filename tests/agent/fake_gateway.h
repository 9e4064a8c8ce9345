#pragma once
// Stands in for the server's gateway route toward the built-in agent: scripted Messages
// replies on a free port, which PORT points the agent at while it lives.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "net/http.h"
#include "support/test_server.h"

namespace zanu::test {

using namespace std::chrono_literals;

inline std::string sseEvent(const Json& payload) { return "event: e\ndata: " + toJSON(payload) + "\n\n"; }

// A Messages stream: text pieces of block 0, then tool calls, then the stop reason.
inline std::string sseReply(const std::vector<std::string>& pieces, const std::vector<std::pair<std::string, std::string>>& tools,
                     const std::string& stop) {
  std::string s = sseEvent({{"type", "message_start"}, {"message", {{"id", "m"}}}});
  int index = 0;
  if (!pieces.empty()) {
    s += sseEvent({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    for (const auto& p : pieces) {
      s += sseEvent({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", p}}}});
    }
    s += sseEvent({{"type", "content_block_stop"}, {"index", 0}});
    index = 1;
  }
  for (const auto& [id, name] : tools) {
    s += sseEvent({{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}}}});
    s += sseEvent({{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "input_json_delta"}, {"partial_json", "{}"}}}});
    s += sseEvent({{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  s += sseEvent({{"type", "message_delta"}, {"delta", {{"stop_reason", stop}}}});
  s += sseEvent({{"type", "message_stop"}});
  return s;
}

struct GatewayReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hold = false;  // waits for release() before answering
};

struct SeenRequest {
  std::string path;
  Headers headers;
  Json body;
  std::chrono::steady_clock::time_point at;
};

// Stands in for the gateway route: each request takes the next reply of the latest script (the
// last one repeats).
class FakeGateway {
 public:
  FakeGateway() : server_([this](ResponseWriter& w, Request& r) { serve(w, r); }) {
    setEnv("PORT", std::to_string(server_.port()));
  }
  ~FakeGateway() {
    release();
    unsetEnv("PORT");
  }
  void script(std::vector<GatewayReply> replies) {
    std::lock_guard lock(mu_);
    script_ = std::move(replies);
    scriptFrom_ = seen_.size();
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t hits() const { return seen().size(); }

 private:
  void serve(ResponseWriter& w, Request& r) {
    GatewayReply reply;
    {
      std::unique_lock lock(mu_);
      seen_.push_back({r.path, r.header, parseJSON(r.body).value_or(Json()), std::chrono::steady_clock::now()});
      size_t i = std::min(seen_.size() - 1 - scriptFrom_, script_.size() - 1);
      reply = script_[i];
      if (reply.hold) cv_.wait_for(lock, 30s, [this] { return released_; });
    }
    w.header().set("Content-Type", reply.status < 400 ? "text/event-stream" : "application/json");
    for (const auto& [k, v] : reply.headers) w.header().set(k, v);
    w.writeHeader(reply.status);
    w.write(reply.body);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  size_t scriptFrom_ = 0;  // requests seen before the current script
  std::vector<GatewayReply> script_ = {{200, {}, sseReply({"Hello"}, {}, "end_turn")}};
  std::vector<SeenRequest> seen_;
  test::TestServer server_;
};

}  // namespace zanu::test
