#pragma once
// Verification of the hash-chained files and the "audit" subcommand.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zanu::audit {

struct VerifyError {
  int64_t LineNum = 0;  // 1-based physical line; 0 for a comparison with the state file
  std::string EventID;
  std::string Kind;
  std::string Detail;
};

struct VerifyReport {
  std::string Path;
  int64_t EventCount = 0;
  std::vector<VerifyError> Errors;
};

// One event of a chain file, for holding the index chain and the agent chains against each
// other: a hash of its line without the two chain hashes, the same for both copies of it.
struct ChainEntry {
  uint64_t content = 0;
  std::string id, agent;
  int64_t line = 0;
};

struct VerifyFileResult {
  VerifyReport report;
  std::optional<Error> err;  // the file could not be opened or read to its end
  std::string lastHash;      // the last recorded self hash seen (the start value when none)
  std::string tailID;
};

// Checks one chain file from startHash; the state file, when given and readable, is compared
// with the file's tail. placeRoot, when given, is the agent's worker folder the files stand below
// (read without following a link there).
VerifyFileResult verifyChainFile(const std::string& path, const std::string& statePath,
                                 const std::string& startHash, std::vector<ChainEntry>* entries = nullptr,
                                 const std::string& placeRoot = "");
Result<VerifyReport> VerifyFile(const std::string& path, const std::string& statePath);
// Index files (one chain across the days), then every agent file. A file that cannot be read
// is reported as failed ("read_error"), never left out; so is a log that a chain state or the
// index names but that is missing ("file_missing"). Every event of the index must be in its
// agent's chain and every event of an agent chain in the index ("index_missing",
// "agent_missing", naming the other file).
Result<std::vector<VerifyReport>> VerifyAll(const std::string& auditRoot, const std::string& workersRoot,
                                            std::vector<VerifyReport>* partial = nullptr);

int printReports(FILE* out, const std::vector<VerifyReport>& reports);
std::string autoDetectStatePath(const std::string& path);
const std::string& auditUsageText();
// The "audit" subcommand with the words after it; the exit status.
int RunCLI(const std::vector<std::string>& args);

}  // namespace zanu::audit
