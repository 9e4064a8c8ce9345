#include "messaging/wechat_transport.h"

#include <charconv>
#include <cmath>

#include "base/log.h"
#include "base/strings.h"
#include "messaging/im_outbound.h"
#include "messaging/wechat_login.h"

namespace zanu {

namespace {

std::string weChatNumText(const Json& j, const char* key) {
  const Json* v = getMember(j, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}
int64_t weChatNumInt(const Json& j, const char* key) {
  const Json* v = getMember(j, key);
  return v && v->is_number() ? getInt(j, key) : 0;
}

std::string weChatKindsText(const std::vector<botAttachment>& atts) {
  std::vector<std::string> kinds;
  for (const auto& a : atts) kinds.push_back(a.Kind);
  return "[" + joinStrings(kinds, " ") + "]";
}

}  // namespace

weChatMessage weChatMessageFromJSON(const Json& j) {
  weChatMessage m;
  m.message_type = weChatNumInt(j, "message_type");
  m.message_state = weChatNumInt(j, "message_state");
  m.from_user_id = weChatNumText(j, "from_user_id");
  m.to_user_id = weChatNumText(j, "to_user_id");
  m.client_id = weChatNumText(j, "client_id");
  m.context_token = weChatNumText(j, "context_token");
  if (const Json* items = getMember(j, "item_list"); items && items->is_array()) {
    bool fits = true;
    for (const auto& it : *items) fits = fits && it.is_object();
    if (fits) {
      for (const auto& it : *items) m.item_list.push_back(weChatItemFromJSON(it));
    }
  }
  for (auto& [k, v] : j.items()) {
    if (k != "message_type" && k != "message_state" && k != "from_user_id" && k != "to_user_id" &&
        k != "client_id" && k != "context_token" && k != "item_list") {
      m.extra[k] = v;
    }
  }
  return m;
}

Json weChatMessageToJSON(const weChatMessage& m) {
  Json j{{"message_type", m.message_type}};
  if (m.message_state != 0) j["message_state"] = m.message_state;
  j["from_user_id"] = m.from_user_id;
  j["to_user_id"] = m.to_user_id;
  j["client_id"] = m.client_id;
  j["context_token"] = m.context_token;
  Json items = Json::array();
  for (const auto& it : m.item_list) items.push_back(weChatItemToJSON(it));
  j["item_list"] = items;
  return j;
}

std::string weChatExtractText(const weChatMessage& m) {
  std::string out;
  for (const auto& it : m.item_list) {
    if (it.type == 1 && it.text_item && !isBlank(it.text_item->text)) out += it.text_item->text;
    if (it.type == 3 && it.voice_item && !it.voice_item->text.empty()) out += it.voice_item->text;
  }
  return trimSpace(out);
}

std::string weChatMessageIDText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_number()) return toJSON(v);
  double d = v.get<double>();
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  int exp = 0;
  if (auto e = s.find('e'); e != std::string::npos) exp = std::stoi(s.substr(e + 1));
  // Exponent form from one million up and below 1e-4, as the shortest %v text has it.
  if (d != 0 && (exp < -4 || exp >= 6)) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string jsonMarshalAny(const Json* v) {
  if (!v || v->is_null()) return "{}";
  try {
    return toJSON(*v);
  } catch (...) {
    return "";
  }
}

IMResult<botPollResult> weChatTransport::Poll(std::string_view, const std::function<bool()>& stopped) {
  Json body{{"get_updates_buf", updatesBuf_}};
  auto got = weChatPost(state_.base_url, "ilink/bot/getupdates", state_.bot_token, &body, std::chrono::seconds(42),
                        stopped);
  if (!got) return std::unexpected(got.error());
  auto j = parseJSON(*got);
  if (!j || !j->is_object()) return imFail("decode getupdates: reply is not a JSON object");
  const Json* msgs = getMember(*j, "msgs");
  if (msgs && !msgs->is_null() && !msgs->is_array()) return imFail("decode getupdates: msgs is not a list");
  if (msgs && msgs->is_array()) {
    for (const auto& m : *msgs) {
      if (!m.is_object()) return imFail("decode getupdates: a message is not an object");
    }
  }
  int64_t errcode = weChatNumInt(*j, "errcode");
  if (errcode == -14) {
    weChatRemoveState(accID_);
    return std::unexpected(errIMSessionExpired());
  }
  if (errcode != 0) {
    return imFail("getupdates errcode=" + std::to_string(errcode) + " errmsg=" + weChatNumText(*j, "errmsg"));
  }
  std::string next = weChatNumText(*j, "get_updates_buf");
  if (!isBlank(next)) {
    updatesBuf_ = next;
    state_.get_updates_buf = next;
    weChatSaveState(accID_, state_, stopped);
  }
  botPollResult out;
  out.cursor = updatesBuf_;
  if (!msgs || !msgs->is_array()) return out;
  for (const auto& raw : *msgs) {
    weChatMessage m = weChatMessageFromJSON(raw);
    if (m.message_type != 1) continue;
    std::string text = weChatExtractText(m);
    std::string sender = trimSpace(m.from_user_id);
    std::string token = trimSpace(m.context_token);
    bool voice = false;
    for (const auto& it : m.item_list) voice = voice || it.type == 3;
    logf("[im] wechat pollMsg from={} text={} hasVoice={} items={}", sender, quoteQ(imLogPreview(text)),
         voice ? "true" : "false", m.item_list.size());
    botMsg msg;
    msg.Peer = botPeer{sender, token};
    msg.FromID = sender;
    if (!text.empty()) {
      msg.Text = text;
      out.messages.push_back(std::move(msg));
      continue;
    }
    if (voice) {
      std::string bytes;
      for (const auto& it : m.item_list) {
        if (it.type != 3 || !it.voice_item || !it.voice_item->media) continue;
        const auto& media = *it.voice_item->media;
        if (media.encrypt_query_param.empty() && media.full_url.empty()) continue;
        bytes = weChatDownloadVoiceCDN(it.voice_item);
      }
      if (bytes.empty()) {
        if (const Json* id = getMember(m.extra, "message_id")) {
          bytes = weChatDownloadVoiceByMsgID(state_, weChatMessageIDText(*id), m.context_token);
        }
      }
      if (!bytes.empty()) {
        msg.VoiceData = std::move(bytes);
        msg.VoiceFormat = "silk";
      } else {
        msg.Text = "[语音消息]";
      }
      out.messages.push_back(std::move(msg));
      continue;
    }
    auto atts = weChatExtractAttachments(m.item_list);
    if (!atts.empty()) {
      logf("[im] wechat pollMsg from={} attachments={} kinds={}", sender, atts.size(), weChatKindsText(atts));
      msg.Attachments = std::move(atts);
      out.messages.push_back(std::move(msg));
      continue;
    }
    if (m.item_list.empty() && m.extra.empty()) continue;
    logf("[im] wechat non-text msg from={} items={} msg_extra={} raw={}", sender, m.item_list.size(),
         jsonMarshalAny(&m.extra), toJSON(weChatMessageToJSON(m)));
    for (size_t i = 0; i < m.item_list.size(); ++i) {
      const auto& it = m.item_list[i];
      logf("[im] wechat item[{}] type={} voice_item={} extra={}", i, it.type, it.voice_item ? "true" : "false",
           jsonMarshalAny(&it.extra));
    }
  }
  return out;
}

IMResult<std::string> weChatTransport::Send(const botPeer& peer, std::string_view text) {
  if (isBlank(peer.ChatID)) return imFail("no wechat user id");
  std::string clamped = imClampMessage(text);
  std::string ctx;
  if (!peer.ContextToken.empty() && imContextTokenStillValid(accID_)) ctx = peer.ContextToken;
  Json msg{{"message_type", 2},
           {"message_state", 2},
           {"from_user_id", ""},
           {"to_user_id", peer.ChatID},
           {"client_id", weChatClientID()},
           {"context_token", ctx},
           {"item_list", Json::array({Json{{"type", 1}, {"text_item", {{"text", clamped}}}}})}};
  Json body{{"msg", msg}};
  auto got = weChatPost(state_.base_url, "ilink/bot/sendmessage", state_.bot_token, &body, std::chrono::seconds(20));
  if (!got) return std::unexpected(got.error());
  auto j = parseJSON(*got);
  if (j && j->is_object()) {
    int64_t ret = weChatNumInt(*j, "ret");
    if (ret == -2) return std::unexpected(errWeChatNoActiveSession());
    if (ret != 0) return imFail("ilink ret=" + std::to_string(ret) + " msg=" + weChatNumText(*j, "errmsg"));
  }
  return std::string();
}

IMStatus weChatTransport::Typing(const botPeer& peer) {
  if (isBlank(peer.ChatID)) return {};
  Json cfg{{"ilink_user_id", peer.ChatID}, {"context_token", peer.ContextToken}};
  auto got = weChatPost(state_.base_url, "ilink/bot/getconfig", state_.bot_token, &cfg, std::chrono::seconds(10));
  if (!got) return std::unexpected(got.error());
  auto j = parseJSON(*got);
  if (!j || !j->is_object()) return {};
  std::string ticket = weChatNumText(*j, "typing_ticket");
  if (isBlank(ticket)) return {};
  Json typing{{"ilink_user_id", peer.ChatID}, {"typing_ticket", ticket}, {"typing_status", 1}};
  auto sent = weChatPost(state_.base_url, "ilink/bot/sendtyping", state_.bot_token, &typing, std::chrono::seconds(10));
  if (!sent) return std::unexpected(sent.error());
  return {};
}

IMResult<std::shared_ptr<botTransport>> newWeChatTransport(const imAccount& acc, const std::function<bool()>& stopped) {
  auto st = weChatLoadState(acc.ID);
  if (!st) {
    auto login = weChatDoQRLogin(acc, stopped);
    if (!login) return std::unexpected(login.error());
    st = *login;
  }
  imSetAccountSecret(acc.ID, kWeChatStateMarker);
  return std::shared_ptr<botTransport>(std::make_shared<weChatTransport>(acc.ID, *st));
}

void installWeChatTransport() {
  setWeChatTransportBuilder([](const imAccount& acc, const std::function<bool()>& stopped) {
    return newWeChatTransport(acc, stopped);
  });
}

}  // namespace zanu
