#include "audit/pipeline.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>

#include <fmt/format.h>

#include "audit/overrides.h"
#include "audit/redact.h"
#include "base/files.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "net/decompress.h"
#include "platform/inotify.h"

namespace zanu::audit {

// Bounded work: a fixed set of workers, each with its own queue; a key (the agent id) always
// picks the same worker, so one agent's envelopes keep their order.
class WorkerPool {
 public:
  WorkerPool(const std::string& name, int n, size_t cap) : cap_(cap) {
    for (int i = 0; i < std::max(n, 1); i++) {
      auto w = std::make_shared<Worker>();
      workers_.push_back(w);
      spawnTask(name, [w] { w->run(); });
    }
  }
  ~WorkerPool() {
    for (auto& w : workers_) {
      std::lock_guard lock(w->mu);
      w->stop = true;
      w->cv.notify_all();
    }
  }
  bool submit(const std::string& key, std::function<void()> job) {
    auto& w = workers_[std::hash<std::string>{}(key) % workers_.size()];
    std::lock_guard lock(w->mu);
    if (w->stop || w->q.size() >= cap_) return false;
    w->q.push_back(std::move(job));
    w->cv.notify_one();
    return true;
  }

 private:
  struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> q;
    bool stop = false;
    void run() {
      std::unique_lock lock(mu);
      while (true) {
        cv.wait(lock, [&] { return stop || !q.empty(); });
        if (stop) return;
        auto job = std::move(q.front());
        q.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what the job held goes before the next wait
        lock.lock();
      }
    }
  };
  std::vector<std::shared_ptr<Worker>> workers_;
  size_t cap_;
};

namespace {

struct Defaults {
  std::mutex mu;
  std::shared_ptr<Pipeline> pipeline;
  bool initDone = false;
  Status initResult;
};
Defaults& defaults() {
  static Defaults d;
  return d;
}

Guarded<IncidentDispatcher>& dispatcherSlot() {
  static Guarded<IncidentDispatcher> g;
  return g;
}

int64_t msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

std::atomic<size_t>& bodyLimitSlot() {
  static std::atomic<size_t> limit{[] {
    if (const char* env = std::getenv("ZANU_AUDIT_BODY_LIMIT_MB")) {
      if (auto mb = parseInt64(env); mb && *mb > 0) return static_cast<size_t>(*mb) << 20;
    }
    return kDefaultAuditBodyLimit;
  }()};
  return limit;
}

}  // namespace

size_t auditBodyLimit() { return bodyLimitSlot().load(); }
void setAuditBodyLimit(size_t bytes) { bodyLimitSlot().store(bytes > 0 ? bytes : kDefaultAuditBodyLimit); }

ScanBody scanBodyOf(std::string_view sent) {
  ScanBody b;
  b.sent = sent;
  size_t cap = auditBodyLimit();
  MagicDecode d;
  try {
    d = decodeByMagic(sent, cap);
  } catch (const std::bad_alloc&) {
    b.problem = "decode_failed";
    b.detail = "decode failed: out of memory; scanned as sent";
    return b;
  }
  if (!d.compressed) return b;
  switch (d.end) {
    case DecodeEnd::Whole:
      // A stream that decodes to nothing says nothing: the bytes as sent are what travels.
      b.useDecoded = !d.text.empty();
      break;
    case DecodeEnd::Cut:
      b.useDecoded = true;
      b.problem = "scan_cut";
      b.detail = fmt::format("scan cut: the {} body decodes past {} bytes; only the first {} were scanned", d.format,
                             cap, cap);
      break;
    case DecodeEnd::Truncated:
      b.useDecoded = !d.text.empty();
      b.problem = "decode_failed";
      b.detail = fmt::format("decode failed: the {} body ends inside a member; scanned what decoded ({} bytes)",
                             d.format, d.text.size());
      break;
    case DecodeEnd::Failed:
      b.problem = "decode_failed";
      b.detail = fmt::format("decode failed: the body starts as {} but does not decode; scanned as sent", d.format);
      break;
  }
  if (b.useDecoded) b.decoded = std::move(d.text);
  return b;
}

void setIncidentDispatcher(IncidentDispatcher d) { dispatcherSlot().set(std::move(d)); }

std::string decideAction(const std::vector<Finding>& findings) {
  if (findings.empty()) return "none";
  std::string top = topSeverity(findings);
  return severityRank(top) >= 2 ? "notify" : "log";
}

Result<std::shared_ptr<Pipeline>> NewPipeline(const std::string& auditRoot, const std::string& workersRoot,
                                              std::shared_ptr<Scanner> scanner, const Policy* policy,
                                              PipelineOptions opts) {
  auto store = NewStore(auditRoot, workersRoot);
  if (!store) return std::unexpected(store.error());
  auto mid = MachineID(auditRoot);
  if (!mid) return std::unexpected(mid.error());
  auto p = std::shared_ptr<Pipeline>(new Pipeline());
  p->store_ = std::move(*store);
  p->machineID_ = *mid;
  p->policy_ = std::make_shared<const Policy>(policy ? *policy : Policy{});
  if (!scanner) scanner = std::make_shared<BuiltinScanner>();
  p->builtin_ = dynamic_cast<BuiltinScanner*>(scanner.get());
  if (p->builtin_)
    if (auto st = p->builtin_->SetPolicy(p->policy_.get()); !st) return std::unexpected(st.error());
  p->scanner_ = std::move(scanner);
  p->mailer_ = std::make_shared<FileMailer>(pathJoin({auditRoot, "email-out"}));
  p->opts_ = opts;
  p->processPool_ = std::make_unique<WorkerPool>("audit-process", opts.processWorkers, opts.queueCapacity);
  p->dispatchPool_ = std::make_unique<WorkerPool>("audit-dispatch", opts.dispatchWorkers, opts.queueCapacity);
  return p;
}

Pipeline::~Pipeline() {
  if (policyWatcher_) policyWatcher_->close();
  if (credWatcher_) credWatcher_->close();
}

std::shared_ptr<const Policy> Pipeline::CurrentPolicy() const {
  std::shared_lock lock(mu_);
  return policy_;
}

int Pipeline::ruleCount() const { return builtin_ ? builtin_->RuleCount() : 0; }

Policy Pipeline::EffectivePolicyFor(const std::string& agent) const {
  auto global = CurrentPolicy();
  if (agent.empty()) return *global;
  auto o = LoadAgentOverride(store_->workersRoot(), agent);
  if (!o) {
    logf("[audit] agent override load failed agent={}, falling back to global: {}", agent, o.error().message);
    return *global;
  }
  if (!*o) return *global;
  return MergeIntoEffective(global.get(), &**o);
}

Status Pipeline::ApplyPolicy(const Policy* p) {
  auto next = std::make_shared<const Policy>(p ? *p : Policy{});
  if (builtin_)
    if (auto st = builtin_->SetPolicy(next.get()); !st) return st;
  std::unique_lock lock(mu_);
  policy_ = std::move(next);
  return {};
}

void Pipeline::SetMailer(std::shared_ptr<Mailer> m) {
  std::unique_lock lock(mu_);
  mailer_ = std::move(m);
}

std::shared_ptr<Mailer> Pipeline::mailer() const {
  std::shared_lock lock(mu_);
  return mailer_;
}

void Pipeline::Submit(Envelope env) {
  env.submitWallNs = unixNanos(auditNow());
  env.submitMonoNs = unixNanos(auditNow());
  if (env.Inline) {
    process(std::move(env));
    return;
  }
  std::string agent = env.AgentID, direction = env.Direction;
  bool queued = processPool_->submit(agent, [self = shared_from_this(), env = std::move(env)]() mutable {
    self->process(std::move(env));
  });
  if (!queued) logf("[audit] queue full, dropped agent={} direction={}", agent, direction);
}

void Pipeline::dispatchLater(Event ev) {
  std::string agent = ev.identity.agent_id;
  std::weak_ptr<Pipeline> weak = weak_from_this();
  bool queued = dispatchPool_->submit(agent, [weak, ev = std::move(ev)] {
    if (auto self = weak.lock()) {
      try {
        self->dispatchIncident(ev);
      } catch (const std::exception& e) {
        logf("[audit] incident dispatch panic event={}: {}", ev.id, e.what());
      }
    }
    if (auto d = dispatcherSlot().get()) d(ev);
  });
  if (!queued) logf("[audit] queue full, dropped agent={} direction={}", agent, "dispatch");
}

void Pipeline::process(Envelope env) {
  try {
    auto start = std::chrono::steady_clock::now();
    auto global = CurrentPolicy();
    Policy eff = EffectivePolicyFor(env.AgentID);
    Event ev = buildEvent(machineID_, eff.Hash, env);
    auto decision = eff.CheckAllowList(env.AgentID, ev.subject.payload_ref, ev.subject.payload_sha256);
    auto scanStart = std::chrono::steady_clock::now();
    // A compressed body is judged by what it says, never by more of it than the limit.
    ScanBody scanned = scanBodyOf(env.Payload);
    std::string_view body = scanned.body();
    ev.meta.pipeline_error = scanned.detail;
    if (decision.Suppressed) {
      ev.meta.allowlisted_by = decision.Reason;
      ev.meta.allowlist_match = decision.Match;
    } else {
      // A scan that fails (out of memory on a large body) still leaves an event that says so.
      try {
        ev.findings = ApplyRulesOverrideToFindings(scanner_->Scan(body, env.Direction, &eff), eff.rules_override);
      } catch (const std::exception& e) {
        ev.findings.clear();
        ev.meta.pipeline_error = std::string("scan failed: ") + e.what();
        logf("[audit] scan failed agent={} id={}: {}", env.AgentID, ev.id, e.what());
      }
    }
    ev.meta.scanner_duration_ms = msSince(scanStart);
    ev.decision.evaluated_inline = env.Inline;
    ev.decision.evaluated_async = !env.Inline;
    ev.decision.action = decideAction(ev.findings);
    ev.decision.applied = true;
    ev.decision.fail_mode = "open";
    if (ev.decision.action == "notify") {
      std::string reason = noise_.EvaluateNotify(env.AgentID, topFindingRule(ev.findings), EventFindingHash(ev),
                                                 env.submitMonoNs, notifySettingsOf(global->notify),
                                                 topSeverity(ev.findings));
      ev.meta.notify_suppressed_by = reason;
      auto ref = SaveSnapshot(store_->workersRoot(), env.AgentID, ev.id, RedactPayload(body, ev.findings));
      if (ref) ev.meta.snapshot_ref = *ref;
      else logf("[audit] snapshot save failed agent={} id={}: {}", env.AgentID, ev.id, ref.error().message);
    }
    auto stored = store_->Append(ev);
    if (!stored) {
      logf("[audit] store.Append failed agent={} id={}: {}", env.AgentID, ev.id, stored.error().message);
      return;
    }
    if (!stored->findings.empty())
      logf("[audit] event={} agent={} findings={} action={} scan_ms={} total_ms={}", stored->id, env.AgentID,
           stored->findings.size(), stored->decision.action, stored->meta.scanner_duration_ms, msSince(start));
    dispatchLater(std::move(*stored));
  } catch (const std::exception& e) {
    logf("[audit] pipeline panic agent={}: {}", env.AgentID, e.what());
  }
}

std::pair<std::vector<Finding>, std::vector<Finding>> Pipeline::partitionInlineFindings(
    const std::vector<Finding>& fs) const {
  std::vector<Finding> block, redact;
  if (fs.empty() || !builtin_) return {block, redact};
  auto set = builtin_->currentSet();
  std::map<std::string, const BuiltinRule*> byID;
  for (const auto& r : set->Rules) byID[r.ID] = &r;
  for (const auto& f : fs) {
    auto it = byID.find(f.rule_id);
    if (it == byID.end() || !it->second->Inline) continue;
    if (it->second->DefaultAction == "block") block.push_back(f);
    else if (it->second->DefaultAction == "redact") redact.push_back(f);
  }
  return {block, redact};
}

std::string Pipeline::submitPreventive(const std::vector<Finding>& findings, const std::string& action, Envelope env,
                                       const std::string& failMode, const std::string& preRedactRef,
                                       const std::string& scanProblem) {
  if (env.submitWallNs == 0) env.submitWallNs = unixNanos(auditNow());
  if (env.submitMonoNs == 0) env.submitMonoNs = unixNanos(auditNow());
  auto policy = CurrentPolicy();
  Event ev = buildEvent(machineID_, policy->Hash, env);
  ev.findings = findings;
  ev.decision = {true, false, action, true, failMode == "closed" ? "closed" : "open"};
  ev.meta.pre_redact_ref = preRedactRef;
  ev.meta.pipeline_error = scanProblem;
  auto stored = store_->Append(ev);
  if (!stored) {
    logf("[audit] preventive append failed agent={} id={}: {}", env.AgentID, ev.id, stored.error().message);
    return ev.id;
  }
  std::string id = stored->id;
  dispatchLater(std::move(*stored));
  return id;
}

PreventiveDecision Pipeline::PreventiveCheck(Envelope env) {
  PreventiveDecision d;
  auto policy = CurrentPolicy();
  if (!policy || !policy->preventive.enabled) {
    d.Reason = "preventive_disabled";
    return d;
  }
  // Hashing a large body costs nearly as much as scanning it: only a content-hash entry needs it.
  const auto& hashes = policy->allow_list.content_hashes;
  bool byHash = std::any_of(hashes.begin(), hashes.end(), [](const std::string& h) { return !h.empty(); });
  auto allowed = policy->CheckAllowList(env.AgentID, env.PayloadRef, byHash ? payloadHash(env.Payload) : "");
  if (allowed.Suppressed) {
    d.Reason = "allowlisted_" + allowed.Reason;
    return d;
  }
  try {
    ScanBody scanned = scanBodyOf(env.Payload);
    std::string_view body = scanned.body();
    auto findings = scanner_->ScanInline(body, env.Direction, policy.get());
    auto [block, redact] = partitionInlineFindings(findings);
    if (!block.empty()) {
      d.Action = "block";
      d.Reason = "block";
      d.EventID = submitPreventive(block, "block", env, policy->preventive.fail_mode, "", scanned.detail);
      d.Findings = std::move(block);
      return d;
    }
    // A body the scan did not see whole is never passed as clean: it follows the fail mode as
    // a scanner failure does. Nor is part of it redacted: what follows the cut would leave as sent.
    if (!scanned.problem.empty()) {
      d.Reason = scanned.problem;
      if (policy->preventive.fail_mode == "closed" || !redact.empty()) {
        d.Action = "block";
        d.EventID = submitPreventive(redact, "block", env, policy->preventive.fail_mode, "", scanned.detail);
        d.Findings = std::move(redact);
      }
      logf("[audit] preventive {} agent={} action={}: {}", scanned.problem, env.AgentID, d.Action, scanned.detail);
      return d;
    }
    if (!redact.empty()) {
      env.eventID = newEventID();
      d.ModifiedPayload = RedactPayload(body, redact);
      auto ref = SavePreRedact(store_->auditRoot(), store_->workersRoot(), env.AgentID, env.eventID, body);
      if (ref) d.PreRedactRef = *ref;
      else logf("[audit] pre-redact save failed agent={}: {}", env.AgentID, ref.error().message);
      d.Action = "redact";
      d.Reason = "redact";
      d.EventID = submitPreventive(redact, "redact", env, policy->preventive.fail_mode, d.PreRedactRef, "");
      d.Findings = std::move(redact);
      return d;
    }
    d.Reason = "no_inline_match";
    d.Findings = std::move(findings);
    return d;
  } catch (const std::exception& e) {
    logf("[audit] preventive scanner panic agent={}: {}", env.AgentID, e.what());
    PreventiveDecision p;
    p.Action = policy->preventive.fail_mode == "closed" ? "block" : "none";
    p.Reason = "scanner_panic";
    return p;
  }
}

void Pipeline::reloadPolicy() {
  std::string previous = CurrentPolicy()->Hash;
  auto p = LoadPolicy(policyPath_);
  if (!p) {
    logf("[audit] policy reload failed, keeping previous (hash={}): {}", previous, p.error().message);
    return;
  }
  if (auto st = ApplyPolicy(&*p); !st) {
    logf("[audit] policy apply failed, keeping previous (hash={}): {}", previous, st.error().message);
    return;
  }
  logf("[audit] policy reloaded hash={} active_rules={} custom={} enabled={}", p->Hash, ruleCount(),
       p->custom_rules.size(), p->enabled ? "true" : "false");
  reloadMailer(false);
}

void Pipeline::reloadMailer(bool atInit) {
  auto choice = chooseMailer(CurrentPolicy().get(), atInit);
  if (!choice.mailer) return;  // nothing loads: the mailer in use stays
  SetMailer(choice.mailer);
  setActiveMailerKind(choice.kind);
  if (!atInit) logf("{}", choice.reloadLine);
}

Status Pipeline::WatchPolicyFile(const std::string& path) {
  std::lock_guard lock(debounceMu_);
  if (policyWatcher_) return {};
  policyPath_ = path;
  std::weak_ptr<Pipeline> weak = weak_from_this();
  debounce_ = std::make_unique<platform::OneShotTimer>("audit-reload", opts_.reloadDelay, [weak] {
    if (auto self = weak.lock()) self->reloadPolicy();
  });
  std::string name = pathBase(path);
  platform::OneShotTimer* timer = debounce_.get();
  auto w = platform::InotifyWatcher::start(
      "audit-policy-watch",
      [name, timer](const platform::FileEvent& e) {
        if (e.name == name && e.has(IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO)) timer->arm();
      },
      [](const Error& err) { logf("[audit] policy watcher error: {}", err.message); });
  if (!w) {
    debounce_.reset();
    return std::unexpected(w.error());
  }
  if (auto st = (*w)->add(pathDir(path), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO); !st) {
    (*w)->close();
    debounce_.reset();
    return std::unexpected(st.error());
  }
  policyWatcher_ = std::move(*w);
  return {};
}

Status Pipeline::WatchEmailCredentials(const std::string& dbDir) {
  // own-place: the audit database folder, the server's alone (0700)
  if (auto st = mkdirAll(dbDir, 0700); !st) return st;
  std::weak_ptr<Pipeline> weak = weak_from_this();
  auto w = platform::InotifyWatcher::start(
      "audit-cred-watch",
      [weak](const platform::FileEvent& e) {
        static const std::vector<std::string> names{"smtp.json", "email.json", "google.json",
                                                    "google_oauth_client.json"};
        if (std::find(names.begin(), names.end(), e.name) == names.end()) return;
        if (!e.has(IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO)) return;
        platform::runAfter("audit-mailer", std::chrono::milliseconds(200), [weak] {
          if (auto self = weak.lock()) self->reloadMailer(false);
        });
      },
      [](const Error& err) { logf("[audit] email-credential watcher error: {}", err.message); });
  if (!w) return std::unexpected(w.error());
  if (auto st = (*w)->add(dbDir, IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO); !st) {
    (*w)->close();
    return std::unexpected(st.error());
  }
  std::lock_guard lock(debounceMu_);
  credWatcher_ = std::move(*w);
  return {};
}

std::shared_ptr<Pipeline> defaultPipeline() {
  auto& d = defaults();
  std::lock_guard lock(d.mu);
  return d.pipeline;
}

void setDefaultPipelineForTest(std::shared_ptr<Pipeline> p) {
  auto& d = defaults();
  std::lock_guard lock(d.mu);
  d.pipeline = std::move(p);
}

void resetInitForTest() {
  auto& d = defaults();
  std::lock_guard lock(d.mu);
  d.pipeline.reset();
  d.initDone = false;
  d.initResult = {};
}

Status Init() {
  auto& d = defaults();
  {
    std::lock_guard lock(d.mu);
    if (d.initDone) return d.initResult;
    d.initDone = true;
  }
  auto result = [&]() -> Status {
    std::string home = homeDir();
    if (home.empty()) return fail("audit: cannot resolve home directory");
    std::string auditRoot = pathJoin({home, "zanu-ai", "audit"});
    std::string workersRoot = pathJoin({home, "zanu-ai", "workers"});
    std::string policyPath = pathJoin({auditRoot, "policy.json"});
    auto policy = LoadPolicy(policyPath);
    if (!policy) {
      logf("[audit] policy.json parse failed, falling back to default: {}", policy.error().message);
      policy = Policy{};
    }
    auto p = NewPipeline(auditRoot, workersRoot, nullptr, &*policy);
    if (!p) return std::unexpected(p.error());
    {
      std::lock_guard lock(d.mu);
      d.pipeline = *p;
    }
    if (auto st = (*p)->WatchPolicyFile(policyPath); !st)
      logf("[audit] policy watcher disabled (no hot reload): {}", st.error().message);
    if (auto st = (*p)->WatchEmailCredentials(pathJoin({home, "zanu-ai", "db"})); !st)
      logf("[audit] email-credential watcher disabled: {}", st.error().message);
    setActiveMailerKind("file");
    (*p)->reloadMailer(true);
    auto m = (*p)->mailer();
    logf("[audit] initialized root={} rules_version={} active_rules={} custom={} policy_hash={} mailer={} ({})",
         auditRoot, kRulesVersion, (*p)->ruleCount(), policy->custom_rules.size(), policy->Hash, m->Name(),
         m->Detail());
    return {};
  }();
  std::lock_guard lock(d.mu);
  d.initResult = result;
  return result;
}

void SubmitMitmEvent(const Envelope& env) {
  auto p = defaultPipeline();
  if (!p) return;
  Envelope copy = env;
  copy.SourceChannel = "mitm";
  copy.Inline = false;
  p->Submit(std::move(copy));
}

Result<std::string> ReadSnapshot(const std::string& ref) {
  auto p = defaultPipeline();
  if (!p) return fail("audit: pipeline not initialized", ErrorKind::Unavailable);
  return ReadSnapshotIn(p->store().workersRoot(), ref);
}

}  // namespace zanu::audit
