#pragma once
// The hash-chained store: every event in its agent's chain and in the installation-wide daily
// index chain, each an append-only NDJSON file with a state file naming its head.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "audit/event.h"
#include "base/error.h"
#include "base/timeutil.h"

namespace zanu::audit {

struct ChainState {
  std::string last_hash{kGenesisHash};
  std::string last_event_id;
  int64_t count = 0;
};

// Writes one line durably: appended in one write and flushed to disk; on failure the file is
// cut back to its earlier length.
using LineWriter = std::function<Status(const std::string& path, std::string_view line)>;
Status appendLineDurable(const std::string& path, std::string_view line);
// The agent's worker folder, the trusted folder of its chain files (which the agent can write).
std::string agentPlaceRoot(const std::string& workersRoot, std::string_view agent);

class Chain {
 public:
  const std::string& statePath() const { return statePath_; }
  ChainState state();

  // Links ev (prev_hash, self_hash) and appends its line to linePath, then writes the state;
  // the lock is held throughout, so file order is link order. A failed line write leaves file,
  // state and memory as they were.
  // linePath is asked under the lock (the index chain's day file is the day of appending).
  Result<Event> linkAndAppend(Event ev, const std::function<std::string()>& linePath, const LineWriter& writer);

 private:
  friend Result<std::shared_ptr<Chain>> NewChain(const std::string&, const std::string&, const std::string&);
  std::string statePath_;
  std::string placeRoot_;  // set for a chain in an agent's folder: its files go link-free
  std::mutex mu_;
  ChainState st_;
};

// Opens a chain from its state file (missing: genesis). When tailFile is given and its last
// events are correctly hashed successors of the state's head (the state lagged behind a crash),
// the state is brought up to the file.
// placeRoot, when given, is the trusted folder the chain's files stand below (an agent's worker
// folder, which the agent writes): they are read and written without following a link there.
Result<std::shared_ptr<Chain>> NewChain(const std::string& statePath, const std::string& tailFile = "",
                                        const std::string& placeRoot = "");

std::string agentAuditPath(const std::string& workersRoot, std::string_view agent);
std::string agentChainStatePath(const std::string& workersRoot, std::string_view agent);
std::string indexPathForDay(const std::string& auditRoot, TimePoint t);
// The "audit: …" error for an agent id that cannot name a folder; none for a valid one.
Status checkAuditAgentID(std::string_view agent);

class Store {
 public:
  const std::string& auditRoot() const { return auditRoot_; }
  const std::string& workersRoot() const { return workersRoot_; }
  // Links the event into its agent's chain and the index chain; the result carries the agent
  // chain's hashes.
  Result<Event> Append(Event ev);
  // Tests: replace the durable line writer (empty: the default, appendLineDurable for the index
  // and the link-free append for an agent's chain).
  void setLineWriterForTest(LineWriter w);

 private:
  friend Result<std::unique_ptr<Store>> NewStore(const std::string&, const std::string&);
  Result<std::shared_ptr<Chain>> agentChain(const std::string& agent);

  std::string auditRoot_, workersRoot_;
  std::mutex mu_;  // the map only
  std::map<std::string, std::shared_ptr<Chain>> agents_;
  std::shared_ptr<Chain> index_;
  std::mutex writerMu_;
  LineWriter writer_;
};

Result<std::unique_ptr<Store>> NewStore(const std::string& auditRoot, const std::string& workersRoot);

}  // namespace zanu::audit
