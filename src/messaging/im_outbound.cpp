#include "messaging/im_outbound.h"

#include <map>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "core/pane_ids.h"
#include "messaging/im_manager.h"

namespace zanu {

std::string imClampMessage(std::string_view text) {
  std::string s = trimSpace(replaceAll(text, "\r\n", "\n"));
  if (s.empty()) return "...";
  if (codePointCount(s) > 3500) return firstCodePoints(s, 3500) + "\n...";
  return s;
}

std::string imLogPreview(std::string_view text) {
  std::string flat;
  flat.reserve(text.size());
  for (char c : text) flat.push_back(c == '\t' || c == '\r' || c == '\n' ? ' ' : c);
  std::string s = joinStrings(splitFields(flat), " ");
  if (s.size() > 120) return s.substr(0, 120) + "...";
  return s;
}

IMResult<imSent> imSendOutbound(int64_t accountID, const std::shared_ptr<botTransport>& transport,
                                const botPeer& peer, std::string_view text,
                                std::string_view purpose) {
  if (!transport) return imFail("im transport not connected");
  imSent out{accountID, transport->Kind(), peer, ""};
  if (isBlank(peer.ChatID)) return imFail("no send target");
  std::string clamped = imClampMessage(text);
  auto r = transport->Send(peer, clamped);
  std::string word = isBlank(purpose) ? "unknown" : std::string(purpose);
  if (!r) {
    logf("[im] send FAIL account={} kind={} purpose={} to={} len={} preview={} err={}", accountID,
         out.kind, word, peer.ChatID, clamped.size(), quoteQ(imLogPreview(clamped)),
         r.error().message);
    return std::unexpected(r.error());
  }
  logf("[im] send OK account={} kind={} purpose={} to={} len={} preview={}", accountID, out.kind,
       word, peer.ChatID, clamped.size(), quoteQ(imLogPreview(clamped)));
  out.messageID = *r;
  return out;
}

IMResult<std::string> imSendMessage(const std::shared_ptr<botTransport>& transport,
                                    int64_t accountID, std::string_view chatID,
                                    std::string_view contextToken, std::string_view text) {
  auto r = imSendOutbound(accountID, transport,
                          botPeer{std::string(chatID), std::string(contextToken)}, text, "unknown");
  if (!r) return std::unexpected(r.error());
  return r->messageID;
}

IMResult<int> imSendForPaneWithPurpose(std::string_view paneID, std::string_view platform,
                                       std::string_view text, std::string_view purpose) {
  std::string body = trimSpace(text);
  if (body.empty()) return imFail("text required");
  std::string want = normalizeIMPlatform(platform);
  int sent = 0;
  std::optional<IMError> last;
  for (const auto& acc : imAccountsForPane(paneID)) {
    if (!want.empty() && acc.Platform != want) continue;
    auto peer = imPeerForAccount(acc);
    if (isBlank(peer.chatID)) {
      last = IMError(fmt::format("account {} ({}) has no known chat target yet", acc.ID, acc.Platform));
      continue;
    }
    auto transport = imTransportFor(acc.ID);
    if (!transport) {
      last = IMError(fmt::format("account {} not connected", acc.ID));
      continue;
    }
    auto r = imSendOutbound(acc.ID, transport, botPeer{peer.chatID, peer.contextToken}, body, purpose);
    if (!r) {
      last = r.error();
    } else {
      ++sent;
    }
  }
  if (sent > 0 || !last) return sent;
  return std::unexpected(*last);
}

namespace {

struct ReplyPushRegistry {
  std::mutex mu;
  std::map<std::string, std::set<int64_t>> panes;
};

ReplyPushRegistry& replyPushes() {
  static ReplyPushRegistry r;
  return r;
}

}  // namespace

void imRegisterReplyPushForInbound(std::string_view paneID, int64_t accountID) {
  std::string pane = normPaneID(paneID);
  if (pane.empty() || accountID == 0) return;
  auto& r = replyPushes();
  {
    std::lock_guard lk(r.mu);
    r.panes[pane].insert(accountID);
  }
  logf("[im] reply push registered pane={} account={}", shortPaneID(pane), accountID);
}

void imCancelReplyPushForInbound(std::string_view paneID, int64_t accountID) {
  std::string pane = normPaneID(paneID);
  if (pane.empty() || accountID == 0) return;
  auto& r = replyPushes();
  std::lock_guard lk(r.mu);
  auto it = r.panes.find(pane);
  if (it == r.panes.end()) return;
  it->second.erase(accountID);
  if (it->second.empty()) r.panes.erase(it);
}

std::optional<std::set<int64_t>> imPeekReplyPushAccountsForPane(std::string_view paneID) {
  std::string pane = normPaneID(paneID);
  auto& r = replyPushes();
  std::lock_guard lk(r.mu);
  auto it = r.panes.find(pane);
  if (it == r.panes.end()) return std::nullopt;
  return it->second;
}

std::optional<std::set<int64_t>> imDrainReplyPushAccountsForPane(std::string_view paneID) {
  std::string pane = normPaneID(paneID);
  auto& r = replyPushes();
  std::lock_guard lk(r.mu);
  auto it = r.panes.find(pane);
  if (it == r.panes.end()) return std::nullopt;
  std::set<int64_t> out = std::move(it->second);
  r.panes.erase(it);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace zanu
