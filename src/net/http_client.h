#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include "base/error.h"
#include "net/http.h"

namespace zanu {

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // When set, sent instead of body: bytes the caller keeps for the whole call, such as a body
  // that every attempt of a retried request sends.
  std::optional<std::string_view> bodyRef;
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds timeout{0};  // whole transfer; 0 = none
  std::string proxy;                      // "" = no proxy (environment proxies are ignored)
  bool environmentProxy = false;          // with no proxy set: follow the *_proxy variables
  bool decodeEveryEncoding = false;       // ask for every encoding curl decodes, not gzip alone
  bool followRedirects = false;
  bool insecureSkipVerify = false;
  std::string caFile;
  // When set, body bytes are handed over as they arrive (return false to abort)
  // and HttpClientResponse::body stays empty.
  std::function<bool(std::string_view chunk)> onData;
  // Asked about ten times a second while the transfer runs (waiting for headers too): true
  // aborts it. Relays pass their client's liveness here, so a hung upstream is let go.
  std::function<bool()> cancelled;
  // Called once the status and headers are known, before any body byte.
  std::function<void(int status, const Headers& headers)> onHeaders;
  // A failure's message is curl's cause alone ("Couldn't connect to server"): no method, no
  // address and no detail text, for callers whose addresses carry secrets.
  bool causeOnlyErrors = false;
  // When set, asked with the numeric address (e.g. "203.0.113.7", "::1") of every connection
  // about to be opened; false refuses it. Connections are then never reused, so the check holds
  // for the address actually connected, whatever the name resolved to.
  std::function<bool(std::string_view ip)> allowAddress;
};

struct HttpClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// One libcurl transfer (connections are reused per thread).
Result<HttpClientResponse> httpDo(const HttpClientRequest& req);

}  // namespace zanu
