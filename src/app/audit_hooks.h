#pragma once
// What the audit package reaches through hooks: the advisor pane for finding briefs, the
// connected WeChat accounts for alerts, and the browsers for the WeChat binding prompt.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "messaging/im.h"

namespace zanu {

Status forwardAuditFindingToAdvisor(const std::string& text);
std::vector<imAccount> connectedWeChatAccounts();
bool auditWeChatBound();
std::pair<bool, Status> auditWeChatNotify(const std::string& text);
// The delivery over given accounts (already filtered to connected WeChat ones).
std::pair<bool, Status> auditWeChatNotifyAccounts(const std::vector<imAccount>& accounts, const std::string& text);
// The connected, enabled WeChat accounts of a listing, in its order.
std::vector<imAccount> connectedWeChatOf(const std::vector<imAccount>& all);

// Installs the audit hooks; acknowledgement links name this port. Runs before auditing starts.
void installAuditHooks(const std::string& port);

}  // namespace zanu
