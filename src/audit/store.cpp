#include "audit/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "audit/line_reader.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"
#include "core/foreign_files.h"
#include "base/strings.h"
#include "core/pane_ids.h"

namespace zanu::audit {

namespace {

Json stateToJson(const ChainState& s) {
  Json j = Json::object();
  j["last_hash"] = s.last_hash;
  j["last_event_id"] = s.last_event_id;
  j["count"] = s.count;
  return j;
}

Status writeState(const std::string& path, const ChainState& s, const std::string& placeRoot) {
  const std::string text = toJSONIndent(stateToJson(s), true);
  if (placeRoot.empty()) return writeFileAtomic(path, text, 0600);  // own-place: the audit root's state
  auto p = foreignPathUnder(placeRoot, path);
  if (!p) return fail("write " + path + ": not below " + placeRoot);
  return writeForeignFile(*p, text, {.mode = 0600, .dirMode = 0700, .durable = true});
}

Status appendAgentLine(const std::string& placeRoot, const std::string& path, std::string_view line) {
  auto p = foreignPathUnder(placeRoot, path);
  if (!p) return fail("append " + path + ": not below " + placeRoot);
  return appendForeignFile(*p, line, {.mode = 0600, .dirMode = 0700, .durable = true});
}

// The events of a chain file after the one whose self hash is `head` (from the start at
// genesis), when every one of them links and hashes correctly; nullopt otherwise.
std::optional<std::vector<Event>> successorsOf(const std::string& file, const ChainState& st,
                                               const std::string& placeRoot) {
  auto r = LineReader::open(file, placeRoot);
  if (!r) return std::nullopt;
  bool genesis = st.last_hash == kGenesisHash && st.count == 0;
  bool found = genesis;
  std::vector<Event> after;
  std::string expected(st.last_hash);
  std::string line;
  while (true) {
    auto more = r->next(line);
    if (!more) return std::nullopt;
    if (!*more) break;
    std::string t = trimSpace(line);
    if (isSkippedLine(t)) continue;
    auto ev = parseEventLine(t);
    if (!ev) {
      if (found) return std::nullopt;
      continue;
    }
    if (!found) {
      if (ev->self_hash == st.last_hash) found = true;
      continue;
    }
    auto h = ComputeSelfHash(*ev);
    if (ev->prev_hash != expected || !h || *h != ev->self_hash) return std::nullopt;
    expected = ev->self_hash;
    after.push_back(std::move(*ev));
  }
  if (!found) return std::nullopt;
  return after;
}

// Whether a chain file holds any line that is not blank or reserved.
bool holdsEvents(const std::string& file, const std::string& placeRoot) {
  auto r = LineReader::open(file, placeRoot);
  if (!r) return false;
  std::string line;
  while (true) {
    auto more = r->next(line);
    if (!more || !*more) return false;
    if (!isSkippedLine(trimSpace(line))) return true;
  }
}

std::string newestIndexFile(const std::string& indexDir) {
  std::error_code ec;
  std::string best;
  for (auto it = std::filesystem::directory_iterator(indexDir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code dec;
    if (name.size() > 7 && name.ends_with(".ndjson") && !it->is_directory(dec) && name > best) best = name;
  }
  return best.empty() ? "" : pathJoin({indexDir, best});
}

}  // namespace

Status appendLineDurable(const std::string& path, std::string_view line) {
  // own-place: the audit root's index, written by the server alone.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail("open " + path + ": " + errnoText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("stat " + path + ": " + errnoText(errno));
  if (!writeAll(fd.get(), line) || ::fsync(fd.get()) != 0) {
    int err = errno;
    // A torn line would break the chain for good: put the file back as it was.
    [[maybe_unused]] int t = ::ftruncate(fd.get(), st.st_size);
    return fail("write " + path + ": " + errnoText(err));
  }
  if (fd.reset() != 0) return fail("close " + path + ": " + errnoText(errno));
  return {};
}

ChainState Chain::state() {
  std::lock_guard lock(mu_);
  return st_;
}

Result<Event> Chain::linkAndAppend(Event ev, const std::function<std::string()>& linePathFn,
                                   const LineWriter& writer) {
  std::lock_guard lock(mu_);
  std::string linePath = linePathFn();
  ev.prev_hash = st_.last_hash;
  auto h = ComputeSelfHash(ev);
  if (!h) return std::unexpected(h.error());
  ev.self_hash = *h;
  // own-place: the audit root's index folder; an agent chain's writer makes its folders link-free.
  if (placeRoot_.empty())
    // own-place: the audit root's index and state, the server's alone (0700)
    if (auto st = mkdirAll(pathDir(linePath), 0700); !st) return std::unexpected(st.error());
  // The line first: a state never counts an event its file does not hold.
  if (auto st = writer(linePath, encodeEventLine(ev) + "\n"); !st) return std::unexpected(st.error());
  ChainState next{ev.self_hash, ev.id, st_.count + 1};
  if (auto st = writeState(statePath_, next, placeRoot_); !st) {
    // The line is stored; the state file catches up when the chain is next opened.
    logf("[audit] chain state write failed {}: {}", quoteQ(statePath_), st.error().message);
  }
  st_ = next;
  return ev;
}

Result<std::shared_ptr<Chain>> NewChain(const std::string& statePath, const std::string& tailFile,
                                        const std::string& placeRoot) {
  auto c = std::shared_ptr<Chain>(new Chain());
  c->statePath_ = statePath;
  c->placeRoot_ = placeRoot;
  std::optional<std::string> text;
  if (placeRoot.empty()) {
    // own-place: the audit root's state, the server's alone.
    if (auto st = mkdirAll(pathDir(statePath), 0700); !st) return std::unexpected(st.error());
    text = readFile(statePath);  // own-place: the audit root's index and state, the server's alone (0700)
    if (!text && fileExists(statePath)) return fail("audit: read chain state " + statePath + ": " + errnoText(EACCES));
  } else {
    auto p = foreignPathUnder(placeRoot, statePath);
    if (!p) return fail("audit: chain state " + statePath + " not below " + placeRoot);
    auto read = readForeignFileIfAny(*p, kRequestFileMaxBytes);
    if (!read) return fail("audit: read chain state " + statePath + ": " + read.error().message);
    text = std::move(*read);
  }
  if (!text) {
    // A log with events and no state names no head to trust: its tail may have been cut along
    // with the state. The chain starts again from genesis, which verification shows as a break,
    // rather than adopting whatever the file now ends with.
    if (!tailFile.empty() && holdsEvents(tailFile, placeRoot)) {
      logf("[audit] chain state missing beside a log that holds events, next event links from genesis "
           "(a chain break): {}",
           statePath);
      return c;
    }
  } else {
    auto j = parseJSON(*text);
    if (!j || !j->is_object()) return fail("audit: parse chain state " + statePath + ": invalid JSON");
    c->st_.last_hash = getString(*j, "last_hash");
    if (c->st_.last_hash.empty()) c->st_.last_hash = kGenesisHash;
    c->st_.last_event_id = getString(*j, "last_event_id");
    c->st_.count = getInt(*j, "count");
  }
  if (!tailFile.empty()) {
    if (auto after = successorsOf(tailFile, c->st_, placeRoot); after && !after->empty()) {
      ChainState next{after->back().self_hash, after->back().id, c->st_.count + static_cast<int64_t>(after->size())};
      if (writeState(statePath, next, placeRoot)) {
        c->st_ = next;
        logf("[audit] chain state behind its file, recovered {}", statePath);
      }
    }
  }
  return c;
}

std::string agentAuditPath(const std::string& workersRoot, std::string_view agent) {
  return pathJoin({workersRoot, agent, ".zanu", "history", "audit.ndjson"});
}

std::string agentPlaceRoot(const std::string& workersRoot, std::string_view agent) {
  return pathJoin({workersRoot, agent});
}

std::string agentChainStatePath(const std::string& workersRoot, std::string_view agent) {
  return pathJoin({workersRoot, agent, ".zanu", "history", "audit-chain.state"});
}

std::string indexPathForDay(const std::string& auditRoot, TimePoint t) {
  std::string day = formatRFC3339(t).substr(0, 10);
  return pathJoin({auditRoot, "index", day + ".ndjson"});
}

Status checkAuditAgentID(std::string_view agent) {
  if (isBlank(agent)) return fail("audit: empty agent_id", ErrorKind::BadRequest);
  if (!validAgentFolderID(agent)) return fail("audit: invalid agent_id " + quoteQ(agent), ErrorKind::BadRequest);
  return {};
}

Result<std::unique_ptr<Store>> NewStore(const std::string& auditRoot, const std::string& workersRoot) {
  // own-place: the audit root's index and state, the server's alone (0700)
  if (auto st = mkdirAll(auditRoot, 0700); !st) return std::unexpected(st.error());
  std::string indexDir = pathJoin({auditRoot, "index"});
  // own-place: the audit root's index and state, the server's alone (0700)
  if (auto st = mkdirAll(indexDir, 0700); !st) return std::unexpected(st.error());
  auto idx = NewChain(pathJoin({auditRoot, "chain-state.json"}), newestIndexFile(indexDir));
  if (!idx) return std::unexpected(idx.error());
  auto s = std::unique_ptr<Store>(new Store());
  s->auditRoot_ = auditRoot;
  s->workersRoot_ = workersRoot;
  s->index_ = *idx;
  return s;
}

void Store::setLineWriterForTest(LineWriter w) {
  std::lock_guard lock(writerMu_);
  writer_ = std::move(w);
}

Result<std::shared_ptr<Chain>> Store::agentChain(const std::string& agent) {
  std::lock_guard lock(mu_);
  if (auto it = agents_.find(agent); it != agents_.end()) return it->second;
  auto c = NewChain(agentChainStatePath(workersRoot_, agent), agentAuditPath(workersRoot_, agent),
                    agentPlaceRoot(workersRoot_, agent));
  if (!c) return std::unexpected(c.error());
  agents_.emplace(agent, *c);
  return *c;
}

Result<Event> Store::Append(Event ev) {
  if (auto st = checkAuditAgentID(ev.identity.agent_id); !st) return std::unexpected(st.error());
  auto chain = agentChain(ev.identity.agent_id);
  if (!chain) return std::unexpected(chain.error());
  LineWriter writer, indexWriter;
  {
    std::lock_guard lock(writerMu_);
    writer = writer_;
  }
  indexWriter = writer ? writer : LineWriter(appendLineDurable);
  if (!writer) {
    writer = [root = agentPlaceRoot(workersRoot_, ev.identity.agent_id)](const std::string& path, std::string_view line) {
      return appendAgentLine(root, path, line);
    };
  }
  makeStringsValidUTF8(ev);
  std::string agentPath = agentAuditPath(workersRoot_, ev.identity.agent_id);
  auto linked = (*chain)->linkAndAppend(std::move(ev), [&] { return agentPath; }, writer);
  if (!linked) return fail("audit: append agent ndjson: " + linked.error().message);
  Event copy = *linked;
  copy.prev_hash.clear();
  copy.self_hash.clear();
  auto indexed = index_->linkAndAppend(
      std::move(copy), [&] { return indexPathForDay(auditRoot_, auditNow()); }, indexWriter);
  if (!indexed) return fail("audit: append index ndjson: " + indexed.error().message);
  return linked;
}

}  // namespace zanu::audit
