#include "messaging/im_telegram.h"

#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "messaging/im_outbound.h"
#include "messaging/im_tg_commands.h"

namespace zanu {

IMResult<std::shared_ptr<botTransport>> newTelegramTransport(const imAccount& acc) {
  std::string token = trimSpace(acc.Secret);
  if (token.empty()) return imFail("telegram bot token not set");
  return std::make_shared<telegramTransport>(std::move(token), acc.ID);
}

int64_t tgCursorOffset(std::string_view cursor) {
  auto v = parseInt64(trimSpace(cursor));
  if (!v || *v < 0) return 0;
  return *v;
}

namespace {

struct tgAttachmentSource {
  const std::optional<tgFile>* file;
  const char* kind;
  const char* defaultName;
};

std::string tgDocumentKind(const tgFile& f) {
  if (f.mime_type.starts_with("image/")) return "image";
  if (f.mime_type.starts_with("video/")) return "video";
  return "file";
}

std::string kindsList(const std::vector<botAttachment>& atts) {
  std::vector<std::string> kinds;
  for (const auto& a : atts) kinds.push_back(a.Kind);
  return "[" + joinStrings(kinds, " ") + "]";
}

}  // namespace

botPollResult tgUpdatesToMessages(const std::vector<tgUpdate>& updates, std::string_view cursor,
                                  const tgFileFetcher& fetch,
                                  const std::function<void(const tgCallbackQuery&)>& onButton) {
  botPollResult out;
  int64_t offset = tgCursorOffset(cursor);
  int64_t highest = offset - 1;
  for (const auto& u : updates) {
    if (u.update_id > highest) highest = u.update_id;
    if (u.callback_query) {
      if (onButton) onButton(*u.callback_query);
      continue;
    }
    const tgMessage* m = u.message ? &*u.message : u.edited_message ? &*u.edited_message : nullptr;
    if (!m) continue;
    botMsg msg;
    msg.Text = trimSpace(!isBlank(m->text) ? m->text : !isBlank(m->caption) ? m->caption : "");
    msg.Peer.ChatID = std::to_string(m->chat.id);
    msg.FromID = std::to_string(m->from.id);
    msg.LangCode = m->from.language_code;

    if (m->voice && !isBlank(m->voice->file_id)) {
      auto data = fetch(m->voice->file_id);
      if (!data) {
        logf("[im] tg voice download failed: {}", data.error().message);
      } else if (!data->empty()) {
        msg.VoiceData = std::move(*data);
        msg.VoiceFormat = "ogg";
        out.messages.push_back(std::move(msg));
        continue;
      }
    }

    std::optional<tgFile> photo;
    if (!m->photo.empty()) photo = m->photo.back();
    std::string docKind = m->document ? tgDocumentKind(*m->document) : "file";
    const tgAttachmentSource sources[] = {
        {&m->audio, "file", "audio.bin"},
        {&photo, "image", "photo.jpg"},
        {&m->document, docKind.c_str(), "file.bin"},
        {&m->video, "video", "video.mp4"},
        {&m->video_note, "video", "video_note.mp4"},
    };
    for (const auto& src : sources) {
      const auto& f = *src.file;
      if (!f || isBlank(f->file_id)) continue;
      auto data = fetch(f->file_id);
      if (!data) continue;
      botAttachment a;
      a.Kind = src.kind;
      a.Filename = trimSpace(f->file_name);
      if (a.Filename.empty()) a.Filename = src.defaultName;
      a.Size = f->file_size;
      a.Bytes = std::move(*data);
      msg.Attachments.push_back(std::move(a));
    }
    if (!msg.Attachments.empty()) {
      logf("[im] tg pollMsg from={} attachments={} kinds={}", msg.FromID, msg.Attachments.size(),
           kindsList(msg.Attachments));
      out.messages.push_back(std::move(msg));
    } else if (!msg.Text.empty()) {
      out.messages.push_back(std::move(msg));
    }
  }
  out.cursor = highest >= offset ? std::to_string(highest + 1) : std::string(cursor);
  return out;
}

IMResult<botPollResult> telegramTransport::Poll(std::string_view cursor,
                                                const std::function<bool()>& stopped) {
  auto resp = tgGetUpdates(token_, tgCursorOffset(cursor), stopped);
  if (!resp) return std::unexpected(resp.error());
  if (!resp->ok) return imFail("telegram getUpdates returned not ok");
  std::string token = token_;
  int64_t account = account_;
  return tgUpdatesToMessages(
      resp->result, cursor, [&](std::string_view id) { return tgDownloadFile(token, id); },
      [token, account](const tgCallbackQuery& q) {
        spawnTask("tg-button", [token, account, q] {
          telegramTransport t(token, account);
          telegramHandleCallback(t, q);
        });
      });
}

IMResult<std::string> telegramTransport::Send(const botPeer& peer, std::string_view text) {
  std::string chat = trimSpace(peer.ChatID);
  if (chat.empty()) return imFail("no chat id");
  std::string clamped = imClampMessage(text);
  auto r = sendTGTextWithToken(token_, chat, clamped, "Markdown");
  if (!r.ok()) {
    logf("[im] tg send markdown failed, fallback plain: {}", r.error->message);
    r = sendTGTextWithToken(token_, chat, clamped, "");
    if (!r.ok()) return std::unexpected(*r.error);
  }
  std::string id;
  if (r.reply) {
    if (const Json* res = getMember(*r.reply, "result"); res && res->is_object()) {
      const Json* mid = getMember(*res, "message_id");
      if (mid && mid->is_number_integer() && mid->get<int64_t>() > 0) {
        id = std::to_string(mid->get<int64_t>());
      }
    }
  }
  return id;
}

IMStatus telegramTransport::Edit(const botPeer& peer, std::string_view messageID,
                                 std::string_view text) {
  std::string chat = trimSpace(peer.ChatID);
  if (chat.empty()) return imFail("no chat id");
  auto id = parseInt64(messageID);
  if (!id || *id <= 0) return std::unexpected(errBotTransportNoEdit());
  auto r = editTGMessageTextWithToken(token_, chat, *id, imClampMessage(text));
  if (!r.ok()) return std::unexpected(*r.error);
  return {};
}

IMStatus telegramTransport::Typing(const botPeer& peer) {
  std::string chat = trimSpace(peer.ChatID);
  if (chat.empty()) return {};
  auto r = sendTGChatActionWithToken(token_, chat, "typing");
  if (!r.ok()) return std::unexpected(*r.error);
  return {};
}

tgTokenCheck telegramValidateToken(std::string_view token) {
  tgTokenCheck out;
  std::string t = trimSpace(token);
  if (t.empty()) {
    out.answered = true;
    out.error = IMError("empty token");
    return out;
  }
  auto r = tgPostFormWithToken(t, "getMe", {});
  if (!r.ok()) {
    out.answered = r.reply.has_value();
    out.error = r.error;
    return out;
  }
  out.answered = true;
  const Json* res = getMember(*r.reply, "result");
  if (!res || !res->is_object()) {
    out.error = IMError("getMe returned no result");
    return out;
  }
  if (const Json* u = getMember(*res, "username"); u && u->is_string() && !isBlank(u->get<std::string>())) {
    out.name = u->get<std::string>();
  } else if (const Json* f = getMember(*res, "first_name"); f && f->is_string()) {
    out.name = trimSpace(f->get<std::string>());
  }
  if (isBlank(out.name)) out.name = "bot";
  return out;
}

}  // namespace zanu
