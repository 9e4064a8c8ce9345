#include "app/audit_hooks.h"

#include "audit/audit_routes.h"
#include "audit/incident.h"
#include "base/log.h"
#include "base/strings.h"
#include "hub/chat_hub.h"
#include "messaging/im_outbound.h"
#include "panes/send_worker.h"
#include "provisioning/audit_pane.h"

namespace zanu {

Status forwardAuditFindingToAdvisor(const std::string& text) {
  auto r = sendTextToPane(kAuditPolicyPane, text, true);
  if (!r) return fail(r.error().Message);
  return {};
}

std::vector<imAccount> connectedWeChatOf(const std::vector<imAccount>& all) {
  std::vector<imAccount> out;
  for (const auto& a : all)
    if (a.Platform == "wechat" && a.Enabled && a.State == "connected") out.push_back(a);
  return out;
}

std::vector<imAccount> connectedWeChatAccounts() {
  auto all = imListAccounts();
  if (!all) return {};
  return connectedWeChatOf(*all);
}

bool auditWeChatBound() { return !connectedWeChatAccounts().empty(); }

std::pair<bool, Status> auditWeChatNotifyAccounts(const std::vector<imAccount>& accounts, const std::string& text) {
  Status first;
  auto record = [&](std::string msg) {
    if (first) first = fail(std::move(msg));
  };
  int delivered = 0;
  for (const auto& acc : accounts) {
    auto peer = imPeerForAccount(acc);
    if (trimSpace(peer.chatID).empty()) {
      record("wechat account " + std::to_string(acc.ID) +
             " has no known peer yet \u2014 message the bot once so audit alerts can reach you");
      continue;
    }
    auto transport = imBuildTransport(acc);
    if (!transport) {
      record(transport.error().message);
      continue;
    }
    auto sent = imSendMessage(*transport, acc.ID, peer.chatID, peer.contextToken, text);
    if (!sent) {
      record(sent.error().message);
      continue;
    }
    delivered++;
  }
  if (delivered > 0) logf("[audit] wechat notify delivered to {} account(s)", delivered);
  return {delivered > 0, first};
}

std::pair<bool, Status> auditWeChatNotify(const std::string& text) {
  auto accounts = connectedWeChatAccounts();
  if (accounts.empty()) return {false, {}};
  return auditWeChatNotifyAccounts(accounts, text);
}

void installAuditHooks(const std::string& port) {
  audit::setAckLinkBase("http://localhost:" + port);
  audit::setIncidentHooks({forwardAuditFindingToAdvisor, auditWeChatBound, auditWeChatNotify});
  setBrowserBroadcastHook(
      [](std::string_view type, const Json& data) { theChatHub().broadcastAll(type, data); });
}

}  // namespace zanu
