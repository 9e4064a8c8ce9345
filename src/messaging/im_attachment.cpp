#include "messaging/im_attachment.h"

#include <atomic>

#include "net/http_client.h"

namespace zanu {

namespace {
std::atomic<int64_t> gIMDownloadTimeoutMs{60000};
}  // namespace

void setIMDownloadTimeout(std::chrono::milliseconds t) { gIMDownloadTimeoutMs = t.count(); }

IMResult<std::string> imDownloadAttachment(const std::string& url) {
  HttpClientRequest req;
  req.url = url;
  req.timeout = std::chrono::milliseconds(gIMDownloadTimeoutMs.load());
  req.causeOnlyErrors = true;
  std::string body;
  bool tooLarge = false;
  int status = 0;
  req.onHeaders = [&](int s, const Headers&) { status = s; };
  req.onData = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > static_cast<size_t>(kIMDownloadMaxBytes)) {
      tooLarge = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto resp = httpDo(req);
  if (!resp) return imFail("file download: " + resp.error().message);
  if (tooLarge) return imFail("file download: larger than 52428800 bytes");
  if (resp->status >= 400 || status >= 400) {
    return imFail("file download: HTTP status " + std::to_string(resp->status));
  }
  return body;
}

}  // namespace zanu
