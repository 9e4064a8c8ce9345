#pragma once
// The WeChat account's connection: long polls, text replies and the typing indicator.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "messaging/im.h"
#include "messaging/wechat_media.h"

namespace zanu {

struct weChatMessage {
  int64_t message_type = 0;
  int64_t message_state = 0;
  std::string from_user_id, to_user_id, client_id, context_token;
  std::vector<weChatItem> item_list;
  Json extra = Json::object();  // never written back
};

// Numbers and strings of the wrong type read as 0 and ""; an item list that does not fit is none.
weChatMessage weChatMessageFromJSON(const Json& j);
Json weChatMessageToJSON(const weChatMessage& m);
std::string weChatExtractText(const weChatMessage& m);
// A message id as text: a string unchanged, a number in its shortest floating-point form.
std::string weChatMessageIDText(const Json& v);
std::string jsonMarshalAny(const Json* v);

class weChatTransport : public botTransport {
 public:
  weChatTransport(int64_t accID, weChatState st) : accID_(accID), state_(std::move(st)), updatesBuf_(state_.get_updates_buf) {}
  bool CanEdit() const override { return false; }
  IMStatus Edit(const botPeer&, std::string_view, std::string_view) override {
    return std::unexpected(errBotTransportNoEdit());
  }
  std::string Kind() const override { return "wechat"; }
  IMResult<botPollResult> Poll(std::string_view cursor, const std::function<bool()>& stopped = {}) override;
  IMResult<std::string> Send(const botPeer& peer, std::string_view text) override;
  IMStatus Typing(const botPeer& peer) override;

 private:
  int64_t accID_;
  weChatState state_;
  std::string updatesBuf_;
};

IMResult<std::shared_ptr<botTransport>> newWeChatTransport(const imAccount& acc,
                                                           const std::function<bool()>& stopped = {});
// Installs the builder behind imBuildTransport.
void installWeChatTransport();

}  // namespace zanu
