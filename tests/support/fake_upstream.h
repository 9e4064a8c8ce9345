#pragma once
// A scripted model server on 127.0.0.1 for the gateway relay: each request takes the next
// scripted reply (the last one repeats) and is recorded with its headers, body and the time
// each reply chunk went out. A reply is either raw (status, headers, chunks) or a model turn
// rendered in the dialect the request asked for: Chat Completions, Messages, Responses or
// Gemini, streamed when the request asked to stream, else one whole object. Faults: slow
// chunks, gzip/zstd bodies, a connection reset mid-reply or before any reply.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "net/http.h"
#include "support/test_server.h"

namespace zanu::test {

struct FakeToolCall {
  std::string id, name;
  std::vector<std::string> argumentChunks;  // one arguments delta each when streamed
  std::string arguments() const;
};

struct FakeUsage {
  int prompt = 0, completion = 0, cached = 0;
};

// One model answer, independent of the dialect it is rendered in.
struct FakeTurn {
  std::string model = "fake-model";
  std::string reasoning;            // one reasoning delta
  std::vector<std::string> text;    // answer pieces, one delta each
  std::vector<FakeToolCall> toolCalls;
  std::string finishReason;         // Chat Completions word; empty: "tool_calls" with calls, else "stop"
  std::optional<FakeUsage> usage;
  std::string effectiveFinish() const;
  std::string joinedText() const;
};

enum class FakeDialect { Chat, Messages, Responses, Gemini };

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> chunks;  // each written and flushed on its own
  // Rendered per request instead of chunks (status 200) when set.
  std::optional<FakeTurn> turn;
  std::chrono::milliseconds chunkDelay{0};  // slept before every chunk after the first
  std::string encoding;                     // "gzip" or "zstd": each chunk compressed and flushed
  int resetAfterChunks = -1;                // >= 0: the connection is reset after that many chunks
  int holdAfterChunks = -1;                 // >= 0: the rest waits for release() after that many
  bool dropConnection = false;              // reset at once, no reply at all
};

struct FakeRecordedRequest {
  std::string method, path, query;
  Headers headers;
  std::string body;
  // When each reply chunk had been handed to the socket.
  std::vector<std::chrono::system_clock::time_point> chunkSentAt;
  std::string rawPath;  // the path as escaped on the request line
  Json json() const;  // the body parsed; discarded when it is no JSON
};

class FakeUpstream {
 public:
  FakeUpstream();
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;
  void script(std::vector<FakeReply> replies);
  // Lets replies held by holdAfterChunks go on.
  void release();
  std::vector<FakeRecordedRequest> requests() const;
  size_t hits() const;
  std::string url() const { return server_->url(); }
  int port() const { return server_->port(); }

  // Ready-made replies.
  static FakeReply json(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});
  static FakeReply sse(std::vector<std::string> events);
  static FakeReply turnReply(FakeTurn turn);
  // A 400 whose body holds the transient thinking-mode complaint starting at byte offset.
  static FakeReply complaintAt(size_t offset, int status = 400);
  static FakeReply dropped();
  static std::vector<FakeReply> times(size_t n, const FakeReply& r);

  // The dialect of a request path and whether the request asks for a stream.
  static FakeDialect dialectOf(const std::string& path);
  static bool wantsStream(const std::string& path, const std::string& query, const std::string& body);
  // What the fake sends for a turn: the chunks (events) and the content type.
  static std::vector<std::string> render(const FakeTurn& turn, FakeDialect dialect, bool stream);

 private:
  struct State;
  // Shared with the connection threads, which may outlive this object by a moment.
  std::shared_ptr<State> state_;
  std::unique_ptr<TestServer> server_;
};

// A loopback port held bound but not listening: connecting to it is refused, and no other
// server can take the port while this lives.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace zanu::test
