#include "support/fake_upstream.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "net/server.h"

namespace zanu::test {

namespace {

using Chunks = std::vector<std::string>;

std::string dataEvent(const Json& j) { return "data: " + toJSON(j) + "\n\n"; }
std::string namedEvent(const std::string& name, Json j) {
  j["type"] = name;
  return "event: " + name + "\ndata: " + toJSON(j) + "\n\n";
}

Json parsedOrEmpty(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  return j.is_discarded() ? Json::object() : j;
}

// ---- Chat Completions ----

Json chatUsage(const FakeUsage& u) {
  Json j{{"prompt_tokens", u.prompt}, {"completion_tokens", u.completion}, {"total_tokens", u.prompt + u.completion}};
  if (u.cached > 0) j["prompt_tokens_details"] = Json{{"cached_tokens", u.cached}};
  return j;
}

Chunks renderChat(const FakeTurn& t, bool stream) {
  const std::string id = "chatcmpl-fake";
  if (!stream) {
    Json msg{{"role", "assistant"}};
    std::string text = t.joinedText();
    msg["content"] = text.empty() ? Json(nullptr) : Json(text);
    if (!t.reasoning.empty()) msg["reasoning_content"] = t.reasoning;
    if (!t.toolCalls.empty()) {
      Json calls = Json::array();
      for (const auto& c : t.toolCalls) {
        calls.push_back({{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments()}}}});
      }
      msg["tool_calls"] = calls;
    }
    Json whole{{"id", id},
               {"object", "chat.completion"},
               {"created", 1765700000},
               {"model", t.model},
               {"choices", Json::array({Json{{"index", 0}, {"message", msg}, {"finish_reason", t.effectiveFinish()}}})}};
    if (t.usage) whole["usage"] = chatUsage(*t.usage);
    return {toJSON(whole)};
  }
  auto chunk = [&](Json delta, Json finish = nullptr) {
    return dataEvent(Json{{"id", id},
                          {"object", "chat.completion.chunk"},
                          {"created", 1765700000},
                          {"model", t.model},
                          {"choices", Json::array({Json{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}});
  };
  Chunks out;
  out.push_back(chunk(Json{{"role", "assistant"}, {"content", ""}}));
  if (!t.reasoning.empty()) out.push_back(chunk(Json{{"reasoning_content", t.reasoning}}));
  for (const auto& piece : t.text) out.push_back(chunk(Json{{"content", piece}}));
  for (size_t i = 0; i < t.toolCalls.size(); ++i) {
    const auto& c = t.toolCalls[i];
    out.push_back(chunk(Json{{"tool_calls", Json::array({Json{{"index", i},
                                                               {"id", c.id},
                                                               {"type", "function"},
                                                               {"function", {{"name", c.name}, {"arguments", ""}}}}})}}));
    for (const auto& a : c.argumentChunks) {
      out.push_back(chunk(Json{{"tool_calls", Json::array({Json{{"index", i}, {"function", {{"arguments", a}}}}})}}));
    }
  }
  out.push_back(chunk(Json::object(), t.effectiveFinish()));
  if (t.usage) {
    out.push_back(dataEvent(Json{{"id", id},
                                 {"object", "chat.completion.chunk"},
                                 {"created", 1765700000},
                                 {"model", t.model},
                                 {"choices", Json::array()},
                                 {"usage", chatUsage(*t.usage)}}));
  }
  out.push_back("data: [DONE]\n\n");
  return out;
}

// ---- Messages ----

std::string messagesStopReason(const std::string& finish) {
  if (finish == "length") return "max_tokens";
  if (finish == "tool_calls") return "tool_use";
  return "end_turn";
}

Json messagesUsage(const FakeUsage& u) {
  Json j{{"input_tokens", std::max(0, u.prompt - u.cached)}, {"output_tokens", u.completion}};
  if (u.cached > 0) j["cache_read_input_tokens"] = u.cached;
  return j;
}

Chunks renderMessages(const FakeTurn& t, bool stream) {
  const std::string id = "msg_fake";
  FakeUsage u = t.usage.value_or(FakeUsage{});
  if (!stream) {
    Json content = Json::array();
    if (!t.reasoning.empty()) content.push_back({{"type", "thinking"}, {"thinking", t.reasoning}, {"signature", "sig"}});
    if (!t.text.empty()) content.push_back({{"type", "text"}, {"text", t.joinedText()}});
    for (const auto& c : t.toolCalls) {
      content.push_back({{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", parsedOrEmpty(c.arguments())}});
    }
    return {toJSON(Json{{"id", id},
                        {"type", "message"},
                        {"role", "assistant"},
                        {"model", t.model},
                        {"content", content},
                        {"stop_reason", messagesStopReason(t.effectiveFinish())},
                        {"stop_sequence", nullptr},
                        {"usage", messagesUsage(u)}})};
  }
  Chunks out;
  Json startUsage = messagesUsage(u);
  startUsage["output_tokens"] = 1;
  out.push_back(namedEvent("message_start", {{"message",
                                              {{"id", id},
                                               {"type", "message"},
                                               {"role", "assistant"},
                                               {"model", t.model},
                                               {"content", Json::array()},
                                               {"stop_reason", nullptr},
                                               {"stop_sequence", nullptr},
                                               {"usage", startUsage}}}}));
  int index = 0;
  if (!t.reasoning.empty()) {
    out.push_back(namedEvent("content_block_start",
                             {{"index", index}, {"content_block", {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}}));
    out.push_back(namedEvent("content_block_delta",
                             {{"index", index}, {"delta", {{"type", "thinking_delta"}, {"thinking", t.reasoning}}}}));
    out.push_back(namedEvent("content_block_delta",
                             {{"index", index}, {"delta", {{"type", "signature_delta"}, {"signature", "sig"}}}}));
    out.push_back(namedEvent("content_block_stop", {{"index", index}}));
    ++index;
  }
  if (!t.text.empty()) {
    out.push_back(namedEvent("content_block_start", {{"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}}));
    for (const auto& piece : t.text) {
      out.push_back(namedEvent("content_block_delta", {{"index", index}, {"delta", {{"type", "text_delta"}, {"text", piece}}}}));
    }
    out.push_back(namedEvent("content_block_stop", {{"index", index}}));
    ++index;
  }
  for (const auto& c : t.toolCalls) {
    out.push_back(namedEvent("content_block_start",
                             {{"index", index},
                              {"content_block", {{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", Json::object()}}}}));
    for (const auto& a : c.argumentChunks) {
      out.push_back(namedEvent("content_block_delta",
                               {{"index", index}, {"delta", {{"type", "input_json_delta"}, {"partial_json", a}}}}));
    }
    out.push_back(namedEvent("content_block_stop", {{"index", index}}));
    ++index;
  }
  out.push_back(namedEvent("message_delta",
                           {{"delta", {{"stop_reason", messagesStopReason(t.effectiveFinish())}, {"stop_sequence", nullptr}}},
                            {"usage", {{"output_tokens", u.completion}}}}));
  out.push_back(namedEvent("message_stop", Json::object()));
  return out;
}

// ---- Responses ----

Json responsesUsage(const FakeUsage& u) {
  return Json{{"input_tokens", u.prompt},
              {"input_tokens_details", {{"cached_tokens", u.cached}}},
              {"output_tokens", u.completion},
              {"output_tokens_details", {{"reasoning_tokens", 0}}},
              {"total_tokens", u.prompt + u.completion}};
}

Chunks renderResponses(const FakeTurn& t, bool stream) {
  const std::string id = "resp_fake";
  Json output = Json::array();
  if (!t.reasoning.empty()) {
    output.push_back({{"id", "rs_fake"},
                      {"type", "reasoning"},
                      {"summary", Json::array({Json{{"type", "summary_text"}, {"text", t.reasoning}}})}});
  }
  if (!t.text.empty()) {
    output.push_back({{"id", "msg_fake"},
                      {"type", "message"},
                      {"status", "completed"},
                      {"role", "assistant"},
                      {"content", Json::array({Json{{"type", "output_text"}, {"text", t.joinedText()}, {"annotations", Json::array()}}})}});
  }
  for (size_t i = 0; i < t.toolCalls.size(); ++i) {
    const auto& c = t.toolCalls[i];
    output.push_back({{"id", "fc_fake_" + std::to_string(i)},
                      {"type", "function_call"},
                      {"status", "completed"},
                      {"call_id", c.id},
                      {"name", c.name},
                      {"arguments", c.arguments()}});
  }
  auto response = [&](const std::string& status, Json out) {
    Json r{{"id", id}, {"object", "response"}, {"created_at", 1765700000}, {"status", status}, {"model", t.model},
           {"output", std::move(out)}};
    if (status == "completed" && t.usage) r["usage"] = responsesUsage(*t.usage);
    return r;
  };
  if (!stream) return {toJSON(response("completed", output))};

  Chunks out;
  int seq = 0;
  auto ev = [&](const std::string& name, Json j) {
    j["sequence_number"] = seq++;
    out.push_back(namedEvent(name, std::move(j)));
  };
  ev("response.created", {{"response", response("in_progress", Json::array())}});
  int index = 0;
  if (!t.reasoning.empty()) {
    Json item = output[index];
    ev("response.output_item.added",
       {{"output_index", index}, {"item", {{"id", "rs_fake"}, {"type", "reasoning"}, {"summary", Json::array()}}}});
    ev("response.reasoning_summary_text.delta",
       {{"output_index", index}, {"item_id", "rs_fake"}, {"summary_index", 0}, {"delta", t.reasoning}});
    ev("response.output_item.done", {{"output_index", index}, {"item", item}});
    ++index;
  }
  if (!t.text.empty()) {
    Json item = output[index];
    ev("response.output_item.added",
       {{"output_index", index},
        {"item", {{"id", "msg_fake"}, {"type", "message"}, {"status", "in_progress"}, {"role", "assistant"}, {"content", Json::array()}}}});
    ev("response.content_part.added",
       {{"output_index", index}, {"item_id", "msg_fake"}, {"content_index", 0},
        {"part", {{"type", "output_text"}, {"text", ""}, {"annotations", Json::array()}}}});
    for (const auto& piece : t.text) {
      ev("response.output_text.delta",
         {{"output_index", index}, {"item_id", "msg_fake"}, {"content_index", 0}, {"delta", piece}});
    }
    ev("response.output_text.done",
       {{"output_index", index}, {"item_id", "msg_fake"}, {"content_index", 0}, {"text", t.joinedText()}});
    ev("response.output_item.done", {{"output_index", index}, {"item", item}});
    ++index;
  }
  for (size_t i = 0; i < t.toolCalls.size(); ++i, ++index) {
    const auto& c = t.toolCalls[i];
    Json item = output[index];
    Json added = item;
    added["arguments"] = "";
    added["status"] = "in_progress";
    ev("response.output_item.added", {{"output_index", index}, {"item", added}});
    for (const auto& a : c.argumentChunks) {
      ev("response.function_call_arguments.delta", {{"output_index", index}, {"item_id", item["id"]}, {"delta", a}});
    }
    ev("response.function_call_arguments.done",
       {{"output_index", index}, {"item_id", item["id"]}, {"arguments", c.arguments()}});
    ev("response.output_item.done", {{"output_index", index}, {"item", item}});
  }
  ev("response.completed", {{"response", response("completed", output)}});
  return out;
}

// ---- Gemini ----

Chunks renderGemini(const FakeTurn& t, bool stream) {
  auto usage = [&] {
    FakeUsage u = t.usage.value_or(FakeUsage{});
    return Json{{"promptTokenCount", u.prompt},
                {"candidatesTokenCount", u.completion},
                {"totalTokenCount", u.prompt + u.completion}};
  };
  std::string finish = t.effectiveFinish() == "length" ? "MAX_TOKENS" : "STOP";
  auto candidate = [&](Json parts, bool last) {
    Json c{{"content", {{"role", "model"}, {"parts", std::move(parts)}}}, {"index", 0}};
    if (last) c["finishReason"] = finish;
    Json j{{"candidates", Json::array({c})}, {"modelVersion", t.model}};
    if (last) j["usageMetadata"] = usage();
    return j;
  };
  auto callParts = [&] {
    Json parts = Json::array();
    for (const auto& c : t.toolCalls) {
      parts.push_back({{"functionCall", {{"name", c.name}, {"args", parsedOrEmpty(c.arguments())}}}});
    }
    return parts;
  };
  if (!stream) {
    Json parts = Json::array();
    if (!t.text.empty()) parts.push_back({{"text", t.joinedText()}});
    for (auto& p : callParts()) parts.push_back(p);
    return {toJSON(candidate(parts, true))};
  }
  Chunks out;
  for (size_t i = 0; i < t.text.size(); ++i) {
    bool last = i + 1 == t.text.size() && t.toolCalls.empty();
    out.push_back(dataEvent(candidate(Json::array({Json{{"text", t.text[i]}}}), last)));
  }
  if (!t.toolCalls.empty() || t.text.empty()) out.push_back(dataEvent(candidate(callParts(), true)));
  return out;
}

// Compresses a reply chunk by chunk, each flushed so it can be decoded on arrival.
class ChunkCompressor {
 public:
  explicit ChunkCompressor(const std::string& encoding) : encoding_(encoding) {
    if (encoding_ == "gzip") {
      if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
      }
    } else if (encoding_ == "zstd") {
      zc_ = ZSTD_createCCtx();
    }
  }
  ~ChunkCompressor() {
    if (encoding_ == "gzip") deflateEnd(&z_);
    if (zc_) ZSTD_freeCCtx(zc_);
  }
  std::string feed(const std::string& in, bool last) {
    if (encoding_ == "gzip") return gzip(in, last);
    if (encoding_ == "zstd") return zstd(in, last);
    return in;
  }

 private:
  std::string gzip(const std::string& in, bool last) {
    std::string out;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[16384];
    int rc;
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      rc = deflate(&z_, last ? Z_FINISH : Z_SYNC_FLUSH);
      out.append(buf, sizeof buf - z_.avail_out);
    } while (z_.avail_out == 0 || (last && rc != Z_STREAM_END));
    return out;
  }
  std::string zstd(const std::string& in, bool last) {
    std::string out;
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    char buf[16384];
    size_t left;
    do {
      ZSTD_outBuffer ob{buf, sizeof buf, 0};
      left = ZSTD_compressStream2(zc_, &ob, &ib, last ? ZSTD_e_end : ZSTD_e_flush);
      if (ZSTD_isError(left)) throw std::runtime_error(ZSTD_getErrorName(left));
      out.append(buf, ob.pos);
    } while (left != 0);
    return out;
  }

  std::string encoding_;
  z_stream z_{};
  ZSTD_CCtx* zc_ = nullptr;
};

// Ends the connection with a reset instead of an orderly close.
void resetConnection(ResponseWriter& w) {
  auto conn = w.hijack();
  if (!conn) return;
  std::string pending;
  auto fd = releaseHijackedSocket(**conn, pending);
  if (!fd) return;
  linger l{1, 0};
  ::setsockopt(*fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(*fd);
}

}  // namespace

std::string FakeToolCall::arguments() const {
  std::string s;
  for (const auto& a : argumentChunks) s += a;
  return s;
}

std::string FakeTurn::effectiveFinish() const {
  if (!finishReason.empty()) return finishReason;
  return toolCalls.empty() ? "stop" : "tool_calls";
}

std::string FakeTurn::joinedText() const {
  std::string s;
  for (const auto& p : text) s += p;
  return s;
}

Json FakeRecordedRequest::json() const { return Json::parse(body, nullptr, false); }

struct FakeUpstream::State {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<FakeReply> replies;
  std::vector<FakeRecordedRequest> seen;
  bool released = false;
  bool closing = false;

  void serve(ResponseWriter& w, Request& r);
  // Waits d, or less when the fake is going away; false then.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return !cv.wait_for(lk, d, [&] { return closing; });
  }
  bool waitReleased() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return released || closing; });
    return !closing;
  }
};

FakeUpstream::FakeUpstream() : state_(std::make_shared<State>()) {
  server_ = std::make_unique<TestServer>([st = state_](ResponseWriter& w, Request& r) { st->serve(w, r); });
}

FakeUpstream::~FakeUpstream() {
  {
    std::lock_guard lk(state_->mu);
    state_->closing = true;
  }
  state_->cv.notify_all();
}

void FakeUpstream::script(std::vector<FakeReply> replies) {
  std::lock_guard lk(state_->mu);
  state_->replies = std::move(replies);
  state_->released = false;
}

void FakeUpstream::release() {
  {
    std::lock_guard lk(state_->mu);
    state_->released = true;
  }
  state_->cv.notify_all();
}

std::vector<FakeRecordedRequest> FakeUpstream::requests() const {
  std::lock_guard lk(state_->mu);
  return state_->seen;
}

size_t FakeUpstream::hits() const {
  std::lock_guard lk(state_->mu);
  return state_->seen.size();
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

FakeReply FakeUpstream::turnReply(FakeTurn turn) {
  FakeReply r;
  r.turn = std::move(turn);
  return r;
}

FakeReply FakeUpstream::complaintAt(size_t offset, int status) {
  const std::string prefix = R"({"error":{"message":")";
  std::string body = prefix;
  if (offset > prefix.size()) body.append(offset - prefix.size(), 'x');
  body += "Thinking Mode Must Be Passed Back";
  body += R"("}})";
  FakeReply r = json(status, "");
  // Large bodies go out in pieces, as a real server's would.
  r.chunks.clear();
  for (size_t at = 0; at < body.size(); at += 4096) r.chunks.push_back(body.substr(at, 4096));
  return r;
}

FakeReply FakeUpstream::dropped() {
  FakeReply r;
  r.dropConnection = true;
  return r;
}

std::vector<FakeReply> FakeUpstream::times(size_t n, const FakeReply& r) { return std::vector<FakeReply>(n, r); }

FakeDialect FakeUpstream::dialectOf(const std::string& path) {
  if (path.find("/chat/completions") != std::string::npos) return FakeDialect::Chat;
  if (path.find(":generateContent") != std::string::npos || path.find(":streamGenerateContent") != std::string::npos) {
    return FakeDialect::Gemini;
  }
  if (path.find("/messages") != std::string::npos) return FakeDialect::Messages;
  if (path.find("/responses") != std::string::npos) return FakeDialect::Responses;
  return FakeDialect::Chat;
}

bool FakeUpstream::wantsStream(const std::string& path, const std::string&, const std::string& body) {
  if (dialectOf(path) == FakeDialect::Gemini) return path.find(":streamGenerateContent") != std::string::npos;
  Json j = Json::parse(body, nullptr, false);
  return j.is_object() && j.value("stream", false) == true;
}

std::vector<std::string> FakeUpstream::render(const FakeTurn& turn, FakeDialect dialect, bool stream) {
  switch (dialect) {
    case FakeDialect::Chat:
      return renderChat(turn, stream);
    case FakeDialect::Messages:
      return renderMessages(turn, stream);
    case FakeDialect::Responses:
      return renderResponses(turn, stream);
    case FakeDialect::Gemini:
      return renderGemini(turn, stream);
  }
  return {};
}

void FakeUpstream::State::serve(ResponseWriter& w, Request& r) {
  FakeReply reply;
  size_t index = 0;
  {
    std::lock_guard lk(mu);
    seen.push_back({r.method, r.path, r.rawQuery, r.header, r.body, {}, r.rawPath});
    index = seen.size() - 1;
    if (!replies.empty()) reply = replies[std::min(index, replies.size() - 1)];
  }
  if (reply.dropConnection) {
    resetConnection(w);
    return;
  }
  bool stream = false;
  if (reply.turn) {
    stream = wantsStream(r.path, r.rawQuery, r.body);
    reply.chunks = render(*reply.turn, dialectOf(r.path), stream);
    reply.headers.push_back({"Content-Type", stream ? "text/event-stream" : "application/json"});
  }
  for (auto& [k, v] : reply.headers) w.header().add(k, v);
  if (!reply.encoding.empty()) w.header().set("Content-Encoding", reply.encoding);
  w.writeHeader(reply.status);
  // A single whole body goes out with its length; anything in pieces is flushed piece by piece.
  const bool pieces = reply.chunks.size() > 1 || stream || reply.chunkDelay.count() > 0 || reply.resetAfterChunks >= 0 ||
                      reply.holdAfterChunks >= 0;
  ChunkCompressor compressor(reply.encoding);
  for (size_t i = 0; i < reply.chunks.size(); ++i) {
    if (reply.resetAfterChunks >= 0 && i == static_cast<size_t>(reply.resetAfterChunks)) {
      resetConnection(w);
      return;
    }
    if (reply.holdAfterChunks >= 0 && i == static_cast<size_t>(reply.holdAfterChunks) && !waitReleased()) return;
    if (i > 0 && reply.chunkDelay.count() > 0 && !pause(reply.chunkDelay)) return;
    std::string bytes = compressor.feed(reply.chunks[i], i + 1 == reply.chunks.size());
    if (w.write(bytes) == 0 && !bytes.empty()) return;  // the client has gone
    if (pieces) w.flush();
    std::lock_guard lk(mu);
    seen[index].chunkSentAt.push_back(std::chrono::system_clock::now());
  }
  if (reply.resetAfterChunks >= 0 && static_cast<size_t>(reply.resetAfterChunks) >= reply.chunks.size()) {
    resetConnection(w);
  }
}

RefusedPort::RefusedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("refused port: cannot bind");
  }
  port_ = ntohs(a.sin_port);
}

RefusedPort::~RefusedPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zanu::test
