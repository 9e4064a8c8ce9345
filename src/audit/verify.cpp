#include "audit/verify.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "audit/autonomy_cmd.h"
#include "audit/event.h"
#include "audit/line_reader.h"
#include "audit/store.h"
#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace zanu::audit {

namespace {

struct StateRead {
  bool ok = false;
  std::string lastHash, lastID;
  int64_t count = 0;
};

StateRead readStateFile(const std::string& path, const std::string& placeRoot = "") {
  StateRead s;
  if (path.empty()) return s;
  std::optional<std::string> text;
  if (placeRoot.empty()) {
    text = readFile(path);  // own-place: the audit root's state, the server's alone
  } else if (auto p = foreignPathUnder(placeRoot, path)) {
    if (auto read = readForeignFile(*p, kRequestFileMaxBytes)) text = std::move(*read);
  }
  if (!text) return s;
  auto j = parseJSON(*text);
  if (!j || !j->is_object()) return s;
  s.ok = true;
  s.lastHash = getString(*j, "last_hash");
  s.lastID = getString(*j, "last_event_id");
  s.count = getInt(*j, "count");
  return s;
}

void compareState(VerifyReport& rep, const StateRead& st, const std::string& tailHash, const std::string& tailID,
                  int64_t events) {
  if (st.lastHash != tailHash)
    rep.Errors.push_back({0, "", "state_mismatch",
                          fmt::format("state.last_hash={}, file tail self_hash={}", st.lastHash, tailHash)});
  if (st.lastID != tailID)
    rep.Errors.push_back(
        {0, "", "state_mismatch", fmt::format("state.last_event_id={}, file tail id={}", st.lastID, tailID)});
  if (st.count != events)
    rep.Errors.push_back(
        {0, "", "state_mismatch", fmt::format("state.count={}, file events={}", st.count, events)});
}

std::vector<std::string> sortedEntries(const std::string& dir, bool wantDirs, std::error_code& ec) {
  std::vector<std::string> names;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code e2;
    bool isDir = it->is_directory(e2);
    if (isDir == wantDirs) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The self hash of a canonical line: the line with its "self_hash" value emptied, hashed. The
// first ',"self_hash":' is the record's own key (a quote inside a string is always escaped).
Result<std::string> selfHashOfCanonicalLine(const std::string& line, const std::string& selfHash) {
  static const std::string key = ",\"self_hash\":";
  size_t at = line.find(key);
  std::string value = toJSON(Json(selfHash));
  if (at == std::string::npos || line.compare(at + key.size(), value.size(), value) != 0)
    return fail("self_hash not found in the canonical line");
  std::string covered;
  covered.reserve(line.size());
  covered.append(line, 0, at + key.size());
  covered.append("\"\"");
  covered.append(line, at + key.size() + value.size(), std::string::npos);
  return "sha256:" + sha256Hex(covered);
}

// The content hash of an event: its canonical line less the two chain hashes, hashed. Each
// chain's own SHA-256 links already guard the bytes; this only finds the same event in the
// other chain, so a fast hash serves (the first ',"prev_hash":' is the record's own key, and
// "self_hash" follows it).
std::optional<uint64_t> contentHashOfCanonicalLine(std::string_view line, const Event& ev) {
  std::string chainPart = ",\"prev_hash\":" + toJSON(Json(ev.prev_hash)) + ",\"self_hash\":" + toJSON(Json(ev.self_hash));
  size_t at = line.find(",\"prev_hash\":");
  if (at == std::string_view::npos || line.compare(at, chainPart.size(), chainPart) != 0) return std::nullopt;
  std::hash<std::string_view> h;
  return h(line.substr(0, at)) * 0x9E3779B97F4A7C15ull ^ h(line.substr(at + chainPart.size()));
}

uint64_t contentHashOf(const std::string& line, bool canonical, const Event& ev) {
  if (canonical)
    if (auto h = contentHashOfCanonicalLine(line, ev)) return *h;
  Event copy = ev;
  copy.prev_hash.clear();
  copy.self_hash.clear();
  return contentHashOfCanonicalLine(encodeEventLine(copy), copy).value_or(0);
}

}  // namespace

VerifyFileResult verifyChainFile(const std::string& path, const std::string& statePath,
                                 const std::string& startHash, std::vector<ChainEntry>* entries,
                                 const std::string& placeRoot) {
  VerifyFileResult out;
  out.report.Path = path;
  out.lastHash = startHash;
  auto r = LineReader::open(path, placeRoot);
  if (!r) {
    out.err = r.error();
    return out;
  }
  std::string expected = startHash;
  std::string tailHash;  // empty while the file has no events
  std::string line;
  int64_t lineNum = 0;
  auto& rep = out.report;
  while (true) {
    auto more = r->next(line);
    if (!more) {
      out.err = more.error();
      break;
    }
    if (!*more) break;
    lineNum++;
    // A stored line starts and ends with its braces: nothing to trim, nothing to copy.
    std::string trimmed;
    std::string_view t = !line.empty() && line.front() == '{' && line.back() == '}'
                             ? std::string_view(line)
                             : std::string_view(trimmed = trimSpace(line));
    if (isSkippedLine(t)) continue;
    auto ev = parseEventLine(t);
    if (!ev) {
      rep.Errors.push_back({lineNum, "", "json_parse", ev.error().message});
      continue;
    }
    rep.EventCount++;
    if (ev->prev_hash != expected)
      rep.Errors.push_back({lineNum, ev->id, "chain_break",
                            fmt::format("prev_hash={}, expected={}", ev->prev_hash, expected)});
    // One encoding serves both checks when the line is canonical: its bytes with the self hash
    // emptied are the bytes the hash covers.
    std::string encoded = encodeEventLine(*ev);
    bool canonical = encoded == line && r->lineEnded();
    Result<std::string> h = canonical ? selfHashOfCanonicalLine(encoded, ev->self_hash) : ComputeSelfHash(*ev);
    if (!h) {
      rep.Errors.push_back({lineNum, ev->id, "hash_compute_fail", h.error().message});
    } else if (*h != ev->self_hash) {
      rep.Errors.push_back(
          {lineNum, ev->id, "hash_mismatch", fmt::format("recomputed={}, recorded={}", *h, ev->self_hash)});
    } else if (!canonical) {
      // The hash covers the parsed record; this covers every byte of the line as stored.
      rep.Errors.push_back({lineNum, ev->id, "not_canonical", "line bytes differ from the canonical encoding"});
    }
    if (entries) entries->push_back({contentHashOf(encoded, canonical, *ev), ev->id, ev->identity.agent_id, lineNum});
    expected = ev->self_hash;
    tailHash = ev->self_hash;
    out.tailID = ev->id;
  }
  out.lastHash = expected;
  if (!out.err && !statePath.empty()) {
    StateRead st = readStateFile(statePath, placeRoot);
    if (st.ok) compareState(rep, st, tailHash, out.tailID, rep.EventCount);
  }
  return out;
}

Result<VerifyReport> VerifyFile(const std::string& path, const std::string& statePath) {
  auto r = verifyChainFile(path, statePath, std::string(kGenesisHash));
  if (r.err) return std::unexpected(*r.err);
  return r.report;
}

Result<std::vector<VerifyReport>> VerifyAll(const std::string& auditRoot, const std::string& workersRoot,
                                            std::vector<VerifyReport>* partial) {
  std::vector<VerifyReport> reports;
  auto readError = [](VerifyFileResult& r) {
    r.report.Errors.push_back({0, "", "read_error", r.err->message});
  };
  // The index chain runs through the day files in date order.
  std::string indexDir = pathJoin({auditRoot, "index"});
  std::error_code ec;
  std::vector<std::string> days;
  if (isDirectory(indexDir)) {
    for (auto& name : sortedEntries(indexDir, false, ec))
      if (name.ends_with(".ndjson")) days.push_back(name);
  }
  std::string expected(kGenesisHash), tailHash, tailID;
  int64_t indexEvents = 0;
  // Every index event with the report (by position) that holds it.
  struct IndexEntry {
    ChainEntry e;
    size_t report;
  };
  std::vector<IndexEntry> indexed;
  bool indexWhole = true;  // every day file was read to its end
  for (auto& day : days) {
    std::vector<ChainEntry> entries;
    auto r = verifyChainFile(pathJoin({indexDir, day}), "", expected, &entries);
    if (r.err) {
      readError(r);
      indexWhole = false;
    }
    if (r.report.EventCount > 0) {
      tailHash = r.lastHash;
      tailID = r.tailID;
    }
    expected = r.lastHash;
    indexEvents += r.report.EventCount;
    for (auto& e : entries) indexed.push_back({std::move(e), reports.size()});
    reports.push_back(std::move(r.report));
  }
  StateRead indexState = readStateFile(pathJoin({auditRoot, "chain-state.json"}));
  if (indexState.ok && (!days.empty() || indexState.count != 0)) {
    if (days.empty()) {
      VerifyReport rep;
      rep.Path = indexDir;
      compareState(rep, indexState, tailHash, tailID, indexEvents);
      reports.push_back(std::move(rep));
    } else {
      compareState(reports.back(), indexState, tailHash, tailID, indexEvents);
    }
  }

  // Agents by what names them: a folder under the workers root, or an event of the index.
  std::map<std::string, std::vector<size_t>> indexByAgent;  // agent -> positions in indexed
  for (size_t i = 0; i < indexed.size(); i++) indexByAgent[indexed[i].e.agent].push_back(i);
  std::vector<std::string> agents;
  if (fileExists(workersRoot)) {
    ec.clear();
    agents = sortedEntries(workersRoot, true, ec);
    if (ec) {
      if (partial) *partial = reports;
      return fail("read workers root " + workersRoot + ": " + ec.message());
    }
  }
  std::set<std::string> inWorkers(agents.begin(), agents.end());
  for (const auto& [agent, at] : indexByAgent)
    if (!inWorkers.count(agent) && checkAuditAgentID(agent)) agents.push_back(agent);
  std::sort(agents.begin(), agents.end());

  std::vector<uint64_t> agentHashes;  // content hashes of every agent chain read whole
  std::set<std::string> agentsRead;   // agents whose log was read to its end
  for (auto& agent : agents) {
    std::string hist = pathJoin({workersRoot, agent, ".zanu", "history"});
    std::string file = pathJoin({hist, "audit.ndjson"});
    std::string state = pathJoin({hist, "audit-chain.state"});
    auto named = indexByAgent.find(agent);
    size_t indexCount = named == indexByAgent.end() ? 0 : named->second.size();
    if (!fileExists(file)) {
      // Missing is fine only where nothing says the agent ever had an event.
      StateRead st = readStateFile(state, agentPlaceRoot(workersRoot, agent));
      bool stateNames = st.ok && st.count > 0;
      if (!stateNames && indexCount == 0) continue;
      VerifyReport rep;
      rep.Path = file;
      std::vector<std::string> why;
      if (stateNames) why.push_back(fmt::format("its chain state {} counts {} event(s)", state, st.count));
      if (indexCount > 0) {
        const auto& first = indexed[named->second.front()];
        why.push_back(fmt::format("the index holds {} of its event(s), the first {} at {} line {}", indexCount,
                                  first.e.id, reports[first.report].Path, first.e.line));
      }
      rep.Errors.push_back({0, "", "file_missing", "the agent's log is missing: " + joinStrings(why, "; ")});
      reports.push_back(std::move(rep));
      continue;
    }
    std::vector<ChainEntry> entries;
    auto r = verifyChainFile(file, state, std::string(kGenesisHash), &entries, agentPlaceRoot(workersRoot, agent));
    if (r.err) {
      readError(r);
    } else {
      if (r.report.EventCount > 0 && !fileExists(state))
        r.report.Errors.push_back({0, "", "state_missing", "no chain state file " + state});
      agentsRead.insert(agent);
      if (indexWhole) {
        std::vector<uint64_t> inIndex;
        if (named != indexByAgent.end())
          for (size_t i : named->second) inIndex.push_back(indexed[i].e.content);
        std::sort(inIndex.begin(), inIndex.end());
        for (const auto& e : entries)
          if (!std::binary_search(inIndex.begin(), inIndex.end(), e.content))
            r.report.Errors.push_back(
                {e.line, e.id, "index_missing", "not in the index chain under " + indexDir});
      }
      for (const auto& e : entries) agentHashes.push_back(e.content);
    }
    reports.push_back(std::move(r.report));
  }
  // Index events their agent's chain does not hold (agents whose log is missing or unreadable
  // are reported above, once).
  std::sort(agentHashes.begin(), agentHashes.end());
  for (const auto& ie : indexed) {
    if (!agentsRead.count(ie.e.agent) || std::binary_search(agentHashes.begin(), agentHashes.end(), ie.e.content))
      continue;
    reports[ie.report].Errors.push_back({ie.e.line, ie.e.id, "agent_missing",
                                         "not in the agent's chain " + agentAuditPath(workersRoot, ie.e.agent)});
  }
  return reports;
}

int printReports(FILE* out, const std::vector<VerifyReport>& reports) {
  int64_t total = 0, ok = 0, failed = 0;
  std::string text;
  for (const auto& r : reports) {
    total += r.EventCount;
    if (r.Errors.empty()) {
      ok++;
      text += fmt::format("OK   {}  ({} events)\n", r.Path, r.EventCount);
      continue;
    }
    failed++;
    text += fmt::format("FAIL {}  ({} events, {} errors)\n", r.Path, r.EventCount, r.Errors.size());
    for (const auto& e : r.Errors) {
      std::string where = e.EventID.empty() ? fmt::format("line {}", e.LineNum)
                                            : fmt::format("event {} @ line {}", e.EventID, e.LineNum);
      text += fmt::format("     {} [{}] {}\n", where, e.Kind, e.Detail);
    }
  }
  text += fmt::format("\nSummary: {} file(s), {} event(s) total, {} ok, {} failed\n", reports.size(), total, ok,
                      failed);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  return failed > 0 ? 1 : 0;
}

std::string autoDetectStatePath(const std::string& path) {
  if (pathBase(path) != "audit.ndjson") return "";
  return pathJoin({pathDir(path), "audit-chain.state"});
}

const std::string& auditUsageText() {
  static const std::string text =
      "Usage: zanu-code audit <subcommand> [args]\n"
      "\n"
      "Subcommands:\n"
      "  verify [PATH] [STATE]    Verify hash-chain integrity.\n"
      "                           No PATH: verify every per-agent audit.ndjson under\n"
      "                                    ~/zanu-ai/workers/* and every per-day\n"
      "                                    global index NDJSON under ~/zanu-ai/audit/index.\n"
      "                           PATH:    verify that single NDJSON file. STATE is\n"
      "                                    its sibling audit-chain.state; auto-detected\n"
      "                                    when PATH ends in audit.ndjson.\n"
      "\n"
      "  autonomy <subcommand>    Autonomous policy agent operator commands:\n"
      "                              run                  one tick now (synchronous)\n"
      "                              decisions [--limit=N]  list recent decisions\n"
      "                              explain <id>         LLM narration of a decision\n"
      "                              revert  <id>         git-backed rollback\n"
      "                              show-config          dump effective autonomy.json\n"
      "\n"
      "Exit codes:\n"
      "  0 — success\n"
      "  1 — operation reported an error (look at output)\n"
      "  2 — invocation error (bad args, file not found, ...)\n";
  return text;
}

namespace {

void writeErr(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

int runVerify(const std::vector<std::string>& words) {
  // $HOME only, as the state paths take it: another home would verify some other store.
  std::string home = getEnv("HOME").value_or("");
  if (isBlank(home)) {
    writeErr("error: resolve home: $HOME is not defined\n");
    return 2;
  }
  if (!words.empty()) {
    const std::string& path = words[0];
    std::string state = words.size() > 1 ? words[1] : autoDetectStatePath(path);
    auto rep = VerifyFile(path, state);
    if (!rep) {
      writeErr("error: " + rep.error().message + "\n");
      return 2;
    }
    return printReports(stdout, {*rep});
  }
  auto reps = VerifyAll(pathJoin({home, "zanu-ai", "audit"}), pathJoin({home, "zanu-ai", "workers"}));
  if (!reps) {
    writeErr("error: " + reps.error().message + "\n");
    return 2;
  }
  return printReports(stdout, *reps);
}

}  // namespace

int RunCLI(const std::vector<std::string>& args) {
  if (args.empty()) {
    writeErr(auditUsageText());
    return 2;
  }
  const std::string& word = args[0];
  if (word == "-h" || word == "help" || word == "--help") {
    std::fwrite(auditUsageText().data(), 1, auditUsageText().size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "verify") return runVerify(rest);
  if (word == "autonomy") return runAutonomyCmd(rest);
  writeErr("unknown audit subcommand: " + word + "\n\n" + auditUsageText());
  return 2;
}

}  // namespace zanu::audit
