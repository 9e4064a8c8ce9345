#include "messaging/tg.h"

#include "base/crypto.h"
#include "base/guarded.h"
#include "base/outside_addresses.h"
#include "base/strings.h"
#include "messaging/im_attachment.h"
#include "net/http_client.h"

namespace zanu {

namespace {

Guarded<tgClientTimeouts>& timeoutsSlot() {
  static Guarded<tgClientTimeouts> g;
  return g;
}

tgFile tgFileFromJSON(const Json& j) {
  tgFile f;
  if (!j.is_object()) return f;
  f.file_id = getString(j, "file_id");
  f.file_name = getString(j, "file_name");
  f.mime_type = getString(j, "mime_type");
  f.file_size = getInt(j, "file_size");
  f.duration = getInt(j, "duration");
  f.width = getInt(j, "width");
  f.height = getInt(j, "height");
  f.length = getInt(j, "length");
  return f;
}

std::optional<tgFile> optionalFile(const Json& j, const char* key) {
  const Json* m = getMember(j, key);
  if (!m || !m->is_object()) return std::nullopt;
  return tgFileFromJSON(*m);
}

tgUser tgUserFromJSON(const Json* j) {
  tgUser u;
  if (!j || !j->is_object()) return u;
  u.id = getInt(*j, "id");
  u.username = getString(*j, "username");
  u.first_name = getString(*j, "first_name");
  u.last_name = getString(*j, "last_name");
  u.language_code = getString(*j, "language_code");
  return u;
}

// The text of a failure to reach the service: the method and the network cause.
IMError transportError(std::string_view method, const Error& e) {
  return IMError("telegram " + std::string(method) + ": " + e.message);
}

tgReply decodeReply(std::string_view method, const Result<HttpClientResponse>& resp) {
  tgReply out;
  if (!resp) {
    out.error = transportError(method, resp.error());
    return out;
  }
  auto parsed = parseJSON(resp->body);
  if (!parsed || !parsed->is_object()) {
    out.error = IMError("telegram " + std::string(method) + ": reply is not a JSON object");
    return out;
  }
  out.reply = std::move(*parsed);
  const Json* ok = getMember(*out.reply, "ok");
  if (ok && ok->is_boolean() && !ok->get<bool>()) {
    const Json* d = getMember(*out.reply, "description");
    std::string desc = !d ? "<nil>" : d->is_string() ? d->get<std::string>() : toJSON(*d);
    out.error = IMError("telegram " + std::string(method) + " not ok: " + desc);
  }
  return out;
}

HttpClientRequest baseRequest(std::chrono::milliseconds timeout) {
  HttpClientRequest req;
  req.timeout = timeout;
  req.causeOnlyErrors = true;
  return req;
}

}  // namespace

tgClientTimeouts tgTimeouts() { return timeoutsSlot().get(); }
void setTGClientTimeouts(const tgClientTimeouts& t) { timeoutsSlot().set(t); }

tgMessage tgMessageFromJSON(const Json& j) {
  tgMessage m;
  if (!j.is_object()) return m;
  m.message_id = getInt(j, "message_id");
  m.date = getInt(j, "date");
  m.text = getString(j, "text");
  m.caption = getString(j, "caption");
  m.from = tgUserFromJSON(getMember(j, "from"));
  if (const Json* c = getMember(j, "chat"); c && c->is_object()) m.chat.id = getInt(*c, "id");
  m.voice = optionalFile(j, "voice");
  m.audio = optionalFile(j, "audio");
  if (const Json* p = getMember(j, "photo"); p && p->is_array()) {
    for (const auto& s : *p) m.photo.push_back(tgFileFromJSON(s));
  }
  m.document = optionalFile(j, "document");
  m.video = optionalFile(j, "video");
  m.video_note = optionalFile(j, "video_note");
  return m;
}

tgCallbackQuery tgCallbackQueryFromJSON(const Json& j) {
  tgCallbackQuery q;
  if (!j.is_object()) return q;
  q.id = getString(j, "id");
  q.from = tgUserFromJSON(getMember(j, "from"));
  if (const Json* m = getMember(j, "message"); m && m->is_object()) q.message = tgMessageFromJSON(*m);
  q.data = getString(j, "data");
  return q;
}

tgUpdate tgUpdateFromJSON(const Json& j) {
  tgUpdate u;
  if (!j.is_object()) return u;
  u.update_id = getInt(j, "update_id");
  if (const Json* m = getMember(j, "message"); m && m->is_object()) u.message = tgMessageFromJSON(*m);
  if (const Json* m = getMember(j, "edited_message"); m && m->is_object()) {
    u.edited_message = tgMessageFromJSON(*m);
  }
  if (const Json* q = getMember(j, "callback_query"); q && q->is_object()) {
    u.callback_query = tgCallbackQueryFromJSON(*q);
  }
  return u;
}

IMResult<tgGetUpdatesResp> tgDecodeGetUpdates(std::string_view body) {
  auto parsed = parseJSON(body);
  if (!parsed || !parsed->is_object()) return imFail("telegram getUpdates: reply is not a JSON object");
  tgGetUpdatesResp out;
  out.ok = getBool(*parsed, "ok");
  if (const Json* r = getMember(*parsed, "result"); r && !r->is_null()) {
    if (!r->is_array()) return imFail("telegram getUpdates: result is not a list");
    for (const auto& u : *r) out.result.push_back(tgUpdateFromJSON(u));
  }
  return out;
}

std::string tgMethodURL(std::string_view token, std::string_view method) {
  return outsideAddress(OutsideAddress::TelegramAPI) + "/bot" + trimSpace(token) + "/" +
         std::string(method);
}

tgReply tgPostFormWithToken(std::string_view token, std::string_view method, const tgForm& form) {
  auto req = baseRequest(tgTimeouts().call);
  req.method = "POST";
  req.url = tgMethodURL(token, method);
  std::vector<std::string> parts;
  for (const auto& [k, v] : form) parts.push_back(queryEscape(k) + "=" + queryEscape(v));
  req.body = joinStrings(parts, "&");
  req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  return decodeReply(method, httpDo(req));
}

tgReply tgPostJSONWithToken(std::string_view token, std::string_view method, const Json& body) {
  auto req = baseRequest(tgTimeouts().call);
  req.method = "POST";
  req.url = tgMethodURL(token, method);
  req.body = toJSON(body);
  req.headers.set("Content-Type", "application/json");
  return decodeReply(method, httpDo(req));
}

tgReply sendTGTextWithToken(std::string_view token, std::string_view chatID, std::string_view text,
                            std::string_view parseMode) {
  tgForm form{{"chat_id", std::string(chatID)}, {"text", std::string(text)}};
  if (!isBlank(parseMode)) form.emplace_back("parse_mode", std::string(parseMode));
  return tgPostFormWithToken(token, "sendMessage", form);
}

tgReply sendTGPhotoWithToken(std::string_view token, std::string_view chatID,
                             std::string_view photo, std::string_view caption) {
  return tgPostFormWithToken(token, "sendPhoto",
                             {{"chat_id", std::string(chatID)},
                              {"photo", std::string(photo)},
                              {"caption", std::string(caption)}});
}

tgReply editTGMessageTextWithToken(std::string_view token, std::string_view chatID,
                                   int64_t messageID, std::string_view text) {
  return tgPostFormWithToken(token, "editMessageText",
                             {{"chat_id", std::string(chatID)},
                              {"message_id", std::to_string(messageID)},
                              {"text", std::string(text)}});
}

tgReply sendTGChatActionWithToken(std::string_view token, std::string_view chatID,
                                  std::string_view action) {
  return tgPostFormWithToken(token, "sendChatAction",
                             {{"chat_id", std::string(chatID)}, {"action", std::string(action)}});
}

IMResult<std::string> tgResolveFileURL(std::string_view token, std::string_view fileID) {
  if (isBlank(fileID)) return imFail("empty file_id");
  auto req = baseRequest(tgTimeouts().call);
  req.url = tgMethodURL(token, "getFile") + "?file_id=" + queryEscape(fileID);
  auto resp = httpDo(req);
  if (!resp) return std::unexpected(transportError("getFile", resp.error()));
  auto parsed = parseJSON(resp->body);
  if (!parsed || !parsed->is_object()) return imFail("telegram getFile: reply is not a JSON object");
  std::string path;
  if (const Json* r = getMember(*parsed, "result"); r && r->is_object()) path = getString(*r, "file_path");
  if (!getBool(*parsed, "ok") || path.empty()) return imFail("tg getFile returned not ok");
  return outsideAddress(OutsideAddress::TelegramAPI) + "/file/bot" + trimSpace(token) + "/" + path;
}

IMResult<std::string> tgDownloadFile(std::string_view token, std::string_view fileID) {
  auto url = tgResolveFileURL(token, fileID);
  if (!url) return std::unexpected(url.error());
  return imDownloadAttachment(*url);
}

IMResult<tgGetUpdatesResp> tgGetUpdates(std::string_view token, int64_t offset,
                                        const std::function<bool()>& stopped) {
  auto req = baseRequest(tgTimeouts().longPoll);
  req.url = tgMethodURL(token, "getUpdates") + "?timeout=30&offset=" + std::to_string(offset);
  if (stopped) req.cancelled = [&stopped] { return stopped(); };
  auto resp = httpDo(req);
  if (!resp) return std::unexpected(transportError("getUpdates", resp.error()));
  return tgDecodeGetUpdates(resp->body);
}

std::string tgWebhookKey(std::string_view token) {
  std::string digest = sha256("tg-webhook:" + trimSpace(token));
  return hexEncode(std::string_view(digest).substr(0, 12));
}

}  // namespace zanu
