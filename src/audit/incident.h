#pragma once
// Incident response: the gate that types a brief about a severe event into the audit advisor
// pane, the owner notice the advisor asks for (mail and WeChat with an acknowledgement link),
// and the channel test. The pane and messaging sides are hooks that src/app installs.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audit/event.h"
#include "audit/remediation.h"
#include "base/error.h"
#include "base/json.h"

namespace zanu::audit {

class Pipeline;

// Types the brief into the advisor pane; an error when it was not submitted.
using AdvisorForwardHook = std::function<Status(const std::string& text)>;
// Sends an alert through every connected WeChat account: (delivered to one or more, first error).
using IMNotifyHook = std::function<std::pair<bool, Status>(const std::string& text)>;
struct IncidentHooks {
  AdvisorForwardHook advisorForward;
  std::function<bool()> imBound;
  IMNotifyHook imNotify;
};
// Set once before start-up; also gives the readiness report its bound flag.
void setIncidentHooks(IncidentHooks h);

// Acknowledgement links open on the server's own port ("http://localhost:<port>").
void setAckLinkBase(std::string base);
std::string ackLinkBase();

// Distinct rule ids in order of first appearance.
std::vector<std::string> eventRuleList(const Event& e);

std::string renderFindingBrief(const Event& e);
std::string renderIMIncident(const std::string& note, const std::string& link, const Event& e);
struct IncidentMail {
  std::string subject, body;
};
IncidentMail renderIncidentEmail(const std::vector<std::string>& rules, const AIRemediation* advice,
                                 const std::string& link, const Event& e);
bool forwardFindingToAdvisor(const Event& e);

// The last successful forward per finding hash (Unix ns).
class incidentCooldownTracker {
 public:
  // Reserves the hash for now unless a forward inside the window holds it back; the previous
  // mark is returned for release.
  std::optional<std::optional<int64_t>> reserve(const std::string& hash, int64_t nowNs, int64_t windowNs);
  void release(const std::string& hash, int64_t reservedNs, std::optional<int64_t> previous);

 private:
  std::mutex mu_;
  std::map<std::string, int64_t> last_;
};

Status SendOwnerIncidentByID(const std::string& eventID, const std::string& note);

// What a notification test did on each channel, for a reader that says it in its own words:
// channel "mail" or "wechat"; outcome "sent", "written" (the file mailer kept the message on
// this machine: nobody received it), "failed", "skipped" (no recipient given), "not_bound" or
// "not_delivered" (bound, but no account took it).
struct ChannelTestResult {
  std::string channel, outcome, mailer, to, error;
};
struct ChannelTest {
  std::string summary;  // the lines people and the advisor's tool read
  Status status;
  std::vector<ChannelTestResult> channels;
};
Json channelTestResultsJSON(const std::vector<ChannelTestResult>& results);
// (summary, error)
std::pair<std::string, Status> SendTestNotificationGlobal(const std::string& to);
ChannelTest TestChannelsGlobal(const std::string& to);

}  // namespace zanu::audit
