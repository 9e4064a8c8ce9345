#pragma once
// The audit pipeline: each captured body becomes a stored, hash-chained event (allow-list,
// scan, per-agent overrides, decision, noise gate, snapshot, append, incident dispatch), and the
// inline preventive check. One per process, made by Init when auditing is on.
#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "audit/event.h"
#include "audit/incident.h"
#include "audit/mailer.h"
#include "audit/policy.h"
#include "audit/scanner.h"
#include "audit/store.h"
#include "audit/triage.h"

namespace zanu::platform {
class InotifyWatcher;
class OneShotTimer;
}  // namespace zanu::platform

namespace zanu::audit {

struct PreventiveDecision {
  std::string Action = "none";
  std::vector<Finding> Findings;
  std::string Reason;
  std::string EventID;
  std::string ModifiedPayload;
  std::string PreRedactRef;
};

// How much of a body the audit holds: the ingest route's body limit and the most a compressed
// body is decoded to (ZANU_AUDIT_BODY_LIMIT_MB, default 64 MiB). A body that decodes past it is
// scanned up to it, and its event says the scan was cut.
inline constexpr size_t kDefaultAuditBodyLimit = size_t{64} << 20;
size_t auditBodyLimit();
void setAuditBodyLimit(size_t bytes);  // 0: the default

// A captured body as the scanner sees it: decoded when it is gzip or zstd (at most
// auditBodyLimit() bytes). problem is "" when the scanner sees all of it, "scan_cut" when the
// decoded body passed the limit, "decode_failed" when it could not be decoded whole; detail
// says so in words for the event.
struct ScanBody {
  std::string_view sent;
  std::string decoded;
  bool useDecoded = false;
  std::string problem, detail;
  std::string_view body() const { return useDecoded ? std::string_view(decoded) : sent; }
};
// sent must outlive the result.
ScanBody scanBodyOf(std::string_view sent);

struct PipelineOptions {
  int processWorkers = 4;
  int dispatchWorkers = 2;
  size_t queueCapacity = 4096;  // per worker
  std::chrono::milliseconds reloadDelay{200};
};

class WorkerPool;

class Pipeline : public std::enable_shared_from_this<Pipeline> {
 public:
  ~Pipeline();
  // Submits a body: Inline envelopes are processed in the caller's task, others queued.
  void Submit(Envelope env);
  std::shared_ptr<const Policy> CurrentPolicy() const;
  Policy EffectivePolicyFor(const std::string& agent) const;
  Status ApplyPolicy(const Policy* p);
  void SetMailer(std::shared_ptr<Mailer> m);
  std::shared_ptr<Mailer> mailer() const;
  Status WatchPolicyFile(const std::string& path);
  Status WatchEmailCredentials(const std::string& dbDir);
  PreventiveDecision PreventiveCheck(Envelope env);
  // Incident response: the gate for each stored event, the advisor-triggered owner notice and
  // the channel test.
  void dispatchIncident(const Event& e);
  Status SendOwnerIncident(const std::string& note, const Event& e);
  std::pair<std::string, Status> SendTestNotification(const std::string& to);
  ChannelTest TestChannels(const std::string& to);
  // Re-chooses the mailer from the credential files (at Init, or after a change).
  void reloadMailer(bool atInit);

  Store& store() { return *store_; }
  const std::string& machineID() const { return machineID_; }
  Scanner& scanner() { return *scanner_; }
  int ruleCount() const;

 private:
  friend Result<std::shared_ptr<Pipeline>> NewPipeline(const std::string&, const std::string&,
                                                       std::shared_ptr<Scanner>, const Policy*, PipelineOptions);
  Pipeline() = default;
  void process(Envelope env);
  void dispatchLater(Event ev);
  void reloadPolicy();
  std::string submitPreventive(const std::vector<Finding>& findings, const std::string& action, Envelope env,
                               const std::string& failMode, const std::string& preRedactRef,
                               const std::string& scanProblem);
  std::pair<std::vector<Finding>, std::vector<Finding>> partitionInlineFindings(const std::vector<Finding>& fs) const;

  std::unique_ptr<Store> store_;
  std::shared_ptr<Scanner> scanner_;
  BuiltinScanner* builtin_ = nullptr;  // the scanner when it is the built-in one
  std::string machineID_;
  std::string policyPath_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Policy> policy_;
  std::shared_ptr<Mailer> mailer_;
  std::mutex debounceMu_;
  std::unique_ptr<platform::InotifyWatcher> policyWatcher_, credWatcher_;
  std::unique_ptr<platform::OneShotTimer> debounce_;
  noiseTracker noise_;
  incidentCooldownTracker incidentCooldown_;
  PipelineOptions opts_;
  std::unique_ptr<WorkerPool> processPool_, dispatchPool_;
};

Result<std::shared_ptr<Pipeline>> NewPipeline(const std::string& auditRoot, const std::string& workersRoot,
                                              std::shared_ptr<Scanner> scanner, const Policy* policy,
                                              PipelineOptions opts = {});

// The one pipeline of the process; null while auditing is off or after a failed start.
std::shared_ptr<Pipeline> defaultPipeline();
void setDefaultPipelineForTest(std::shared_ptr<Pipeline> p);
// Builds the process's pipeline once (later calls return the first result).
Status Init();
void resetInitForTest();
// The interception proxy's and the ingest route's entry: asynchronous, source channel "mitm".
void SubmitMitmEvent(const Envelope& env);
Result<std::string> ReadSnapshot(const std::string& ref);

std::string decideAction(const std::vector<Finding>& findings);

// Watches stored events after incident dispatch has seen them (tests).
using IncidentDispatcher = std::function<void(const Event&)>;
void setIncidentDispatcher(IncidentDispatcher d);

}  // namespace zanu::audit
