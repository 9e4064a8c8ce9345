#pragma once
// A tiny blocking HTTP/1.1 client over raw sockets: what the server sent, byte for byte.
// No header is added that the test did not ask for, except Host, Content-Length (with a
// body) and, for one-shot requests, "Connection: close".
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "net/http.h"

namespace zanu::test {

struct TestRequest {
  std::string method = "GET";
  std::string target = "/";  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool decompress = true;  // un-gzip a body sent with "Content-Encoding: gzip"
};

struct TestResponse {
  int status = 0;        // 0 when no reply could be read
  Headers headers;
  std::string body;      // decoded when the request asked for it
  std::string rawBody;   // as received, after removing the chunked framing
  bool chunked = false;  // came with "Transfer-Encoding: chunked"
  std::string error;     // why no (complete) reply was read
};

// One kept-alive connection to 127.0.0.1:port. Reads give up after readTimeout so a
// broken server fails the test instead of hanging it.
class TestConnection {
 public:
  explicit TestConnection(int port, std::chrono::milliseconds readTimeout = std::chrono::seconds(20));
  ~TestConnection();
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool sendRaw(std::string_view bytes);
  TestResponse request(const TestRequest& req);
  // Reads one reply (no body for a HEAD request).
  TestResponse readResponse(bool headRequest = false, bool decompress = true);
  // Reads until `needle` has arrived; everything read (including what a later readResponse
  // would need) is returned and consumed. Empty on time-out or close.
  std::string readUntil(std::string_view needle);
  // What is buffered, else what one read brings; empty on time-out or close.
  std::string readSome();
  // True once the peer has closed (a read returns end of stream).
  bool peerClosed();
  // The same without waiting: whether the peer's close has arrived already.
  bool closedNow();
  void close();

 private:
  bool fill();  // reads more into buf_; false on close, error or time-out
  int fd_ = -1;
  int port_;
  std::string buf_;
};

// One request on a fresh connection ("Connection: close" added unless set).
TestResponse httpRequest(const std::string& url, TestRequest req);
TestResponse httpGet(const std::string& url,
                     std::vector<std::pair<std::string, std::string>> headers = {});
TestResponse httpPost(const std::string& url, std::string body,
                      std::vector<std::pair<std::string, std::string>> headers = {});

std::string gunzip(std::string_view data);  // "" when it is not a valid gzip stream

}  // namespace zanu::test
