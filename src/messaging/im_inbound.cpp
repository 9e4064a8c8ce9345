#include "messaging/im_inbound.h"

#include <future>

#include "agent/zanu_session.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "core/pane_ids.h"
#include "core/pane_row.h"
#include "messaging/im_attachment.h"
#include "messaging/im_outbound.h"
#include "messaging/im_tg_commands.h"
#include "messaging/im_voice.h"
#include "panes/send_worker.h"
#include "panes/zanu_handoff.h"
#include "platform/tmux.h"
#include "core/pane_targets.h"

namespace zanu {

namespace {

void replyError(const imAccount& acc, const std::shared_ptr<botTransport>& tr, const botPeer& peer,
                std::string_view text) {
  (void)imSendOutbound(acc.ID, tr, peer, text, "error");
}

}  // namespace

imOnlineLookahead imLookAheadOnline(std::string_view paneID) {
  imOnlineLookahead out;
  out.pane = normPaneID(paneID);
  if (out.pane.empty()) return out;
  auto result = std::make_shared<std::promise<bool>>();
  out.online = result->get_future().share();
  std::string pane = out.pane;
  try {
    spawnTask("im-pane-online", [pane, result] {
      bool online = false;
      try {
        online = imPaneSessionOnline(pane);
      } catch (...) {
      }
      result->set_value(online);
    });
  } catch (const std::exception&) {
    out.online = {};  // the road asks itself
  }
  return out;
}

bool imPaneSessionOnline(std::string_view paneID) {
  std::string pane = normPaneID(paneID);
  if (paneAgentType(pane) == "zanu") return zanuSessionRegistered(shortPaneID(pane));
  std::string session = paneSessionOf(pane);
  if (session.empty()) return false;
  return tmuxOnSession("has-session", session).has_value();
}

void imHandleInbound(imAccount* accp, const std::shared_ptr<botTransport>& tr, const botMsg& in,
                     const imOnlineLookahead* ahead) {
  if (!accp || !tr) return;
  imAccount& acc = *accp;
  const botPeer& peer = in.Peer;
  std::string text = in.Text;

  // 1. An account serves its own chat alone once that is known.
  const std::string owner = imOwnerChat(acc);
  if (!owner.empty() && trimSpace(peer.ChatID) != owner) return;

  // 2. Voice.
  if (!in.VoiceData.empty()) {
    auto transcript = imTranscribeVoice(in.VoiceData, in.VoiceFormat, "voice." + in.VoiceFormat);
    if (!transcript) {
      logf("[im] account={} voice transcribe failed: {}", acc.ID, transcript.error().message);
      replyError(acc, tr, peer, "收到语音消息，转文字失败");
      return;
    }
    text = *transcript;
  }

  // 3. Attachments.
  if (!in.Attachments.empty()) {
    if (!isBlank(acc.BoundPaneID)) {
      auto saved = imSaveAttachmentsToInbox(acc.BoundPaneID, in.Attachments);
      if (!saved.empty()) {
        std::string note = imRenderAttachmentNote(saved);
        std::string t = trimSpace(text);
        text = t.empty() ? note : t + "\n\n" + note;
        logf("[im] account={} attachments saved pane={} count={}", acc.ID,
             shortPaneID(normPaneID(acc.BoundPaneID)), saved.size());
      }
    } else {
      logf("[im] account={} got {} attachment(s) but no bound pane", acc.ID, in.Attachments.size());
    }
  }

  // 4.
  text = trimSpace(text);
  if (text.empty()) return;

  // 5. The bot's own commands. Before the owner is known a command serves nobody and makes
  // nobody the reply target: only an ordinary message captures the owner.
  if (acc.Platform == "telegram" && text.starts_with("/")) {
    if (telegramHandleCommand(acc, *tr, text, in)) {
      if (!owner.empty()) imRememberPeer(acc.ID, peer.ChatID, peer.ContextToken);
      return;
    }
  }

  // 6.
  imRememberPeer(acc.ID, peer.ChatID, peer.ContextToken);
  imRecordInbound(acc.ID);

  // 7. The reply target.
  if (acc.Platform == "telegram") {
    if (isBlank(acc.configString("chat_id")) && !isBlank(peer.ChatID)) {
      std::string chat = trimSpace(peer.ChatID);
      acc.setConfig("chat_id", chat);
      imSaveAccountConfig(acc);
      logf("[im] account={} telegram captured chat_id={}", acc.ID, chat);
    }
  } else if (acc.Platform == "wechat" && !isBlank(peer.ChatID)) {
    std::string chat = trimSpace(peer.ChatID);
    std::string ctx = trimSpace(peer.ContextToken);
    bool chatDiffers = trimSpace(acc.configString("last_peer_chat_id")) != chat;
    bool ctxDiffers = trimSpace(acc.configString("last_peer_context_token")) != ctx;
    if (chatDiffers || ctxDiffers) {
      acc.setConfig("last_peer_chat_id", chat);
      acc.setConfig("last_peer_context_token", ctx);
      imSaveAccountConfig(acc);
      if (chatDiffers) logf("[im] account={} wechat captured peer={}", acc.ID, chat);
    }
  }

  // 8. The target.
  if (isBlank(acc.BoundPaneID) || !acc.InboundToAgent) {
    logf("[im] account={} inbound dropped (bound={} inbound={}): {}", acc.ID,
         quoteQ(acc.BoundPaneID), acc.InboundToAgent ? "true" : "false",
         quoteQ(imLogPreview(text)));
    return;
  }
  std::string target = normPaneID(acc.BoundPaneID);

  // 9. A bound pane that is gone hands over to the master pane when that one lives.
  std::string master = normPaneID(kPrimaryPane);
  bool online = ahead && ahead->pane == target && ahead->online.valid() ? ahead->online.get()
                                                                         : imPaneSessionOnline(target);
  if (!online && target != master && imPaneSessionOnline(master)) {
    logf("[im] account={} bound pane={} offline \u2192 fallback to {}", acc.ID, shortPaneID(target),
         shortPaneID(master));
    target = master;
  }

  // 10.-11.
  (void)tr->Typing(peer);
  imRegisterReplyPushForInbound(target, acc.ID);

  // 12.
  std::string shortID = shortPaneID(target);
  if (paneAgentType(target) == "zanu") {
    std::string ws = paneWorkspace(shortID);
    if (ws.empty()) {
      imCancelReplyPushForInbound(target, acc.ID);
      logf("[im] account={} zanu pane={} has no workspace; inbound dropped", acc.ID, shortID);
      replyError(acc, tr, peer, "\u26a0\ufe0f 发送给 agent 失败: 找不到工作区");
      return;
    }
    spawnTask("im-zanu-deliver", [shortID, ws, text] { handOverToZanu(shortID, ws, text); });
    logf("[im] account={} inbound \u2192 zanu(headless) {}: {}", acc.ID, shortID,
         quoteQ(imLogPreview(text)));
    return;
  }
  auto sent = sendTextToPane(target, text, true);
  if (!sent) {
    imCancelReplyPushForInbound(target, acc.ID);
    logf("[im] account={} send to pane={} failed: {}", acc.ID, shortID, sent.error().Message);
    replyError(acc, tr, peer, "\u26a0\ufe0f 发送给 agent 失败: " + sent.error().Message);
    return;
  }
  logf("[im] account={} inbound \u2192 pane={}: {}", acc.ID, shortID, quoteQ(imLogPreview(text)));
}

}  // namespace zanu
