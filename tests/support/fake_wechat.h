#pragma once
// A scripted WeChat bot service and media CDN on 127.0.0.1: QR codes with queued statuses,
// getupdates handing out pushed messages after the asked cursor (held a short while when there
// are none), sendmessage answering as told, getconfig with a typing ticket, sendtyping, CDN and
// by-id media GETs; every request is recorded with its headers and body. Point ZANU_WECHAT_API
// and ZANU_WECHAT_CDN at baseURL().
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/test_server.h"

namespace zanu::test {

class FakeWeChat {
 public:
  struct Call {
    std::string method, path, query;  // path without the leading "/"
    std::map<std::string, std::string> headers;  // canonical names
    std::string body;
    Json json;  // the body when it is a JSON object, else null
  };
  enum class SendReply { Ok, NoSession, NotJSON };

  explicit FakeWeChat(std::chrono::milliseconds hold = std::chrono::milliseconds(200));
  ~FakeWeChat();

  std::string baseURL() const { return server_->url(); }

  // The next get_qrcode_status answers, in order; afterwards "wait".
  void pushStatus(Json status);
  // A message for getupdates (any shape; a user's text message: textMessage).
  void pushMessage(Json msg);
  static Json textMessage(const std::string& from, const std::vector<std::string>& texts,
                          const std::string& contextToken = "ctx-1", int type = 1);
  // From now on every getupdates waits, counted by heldUpdates(), until releaseUpdates(); it then
  // answers at once with the messages after its cursor and the cursor past them.
  void holdUpdates();
  void releaseUpdates();
  int heldUpdates() const;
  // The next getupdates answers {"errcode": code}.
  void failUpdatesWith(int errcode);
  void setSendReply(SendReply r);
  void setTypingTicket(const std::string& t);
  // CDN bytes under the encrypted query parameter; by-id bytes under a message id.
  void addCDNMedia(const std::string& param, std::string bytes);
  void addMediaByID(const std::string& msgID, std::string bytes);

  // The content of the n-th QR code handed out (from 1).
  static std::string qrContent(int n);
  int qrCodesIssued() const;
  std::vector<Call> calls() const;
  std::vector<Call> calls(const std::string& path) const;

 private:
  void handle(ResponseWriter& w, Request& r);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::milliseconds hold_;
  bool closing_ = false;
  bool holdUpdates_ = false;
  int held_ = 0;
  std::deque<Json> statuses_;
  std::vector<Json> messages_;
  std::deque<int> updateErrors_;
  SendReply sendReply_ = SendReply::Ok;
  std::string ticket_ = "t1";
  std::map<std::string, std::string> cdn_, byID_;
  int qrIssued_ = 0;
  std::vector<Call> calls_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace zanu::test
