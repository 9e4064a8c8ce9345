#include "audit/policy_git.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"

namespace zanu::audit {

namespace {

std::atomic<bool> gitMissing{false};

std::mutex& gitMu() {
  static std::mutex mu;
  return mu;
}

struct GitRun {
  ProcessResult res;
  bool notFound = false;
};

GitRun execGit(const std::string& folder, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions o;
  o.cwd = folder;
  o.mergeStderr = true;
  // The folder alone decides the repository, whatever the server was started from.
  o.dropEnv = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_CEILING_DIRECTORIES"};
  GitRun r{runProcess(argv, o)};
  r.notFound = !r.res.error.empty() && lookPath("git").empty();
  return r;
}

std::string exitText(const ProcessResult& res) {
  if (!res.error.empty()) return res.error;
  return "exit status " + std::to_string(res.exitCode);
}

Status statusOf(const GitRun& run, const std::vector<std::string>& args) {
  if (run.res.ok()) return {};
  if (run.res.error.empty() && run.res.exitCode == 1 && args.size() >= 2 && args[0] == "diff")
    return fail(exitText(run.res));
  return fail("git " + joinStrings(args, " ") + ": " + exitText(run.res) + " (" + trimSpace(run.res.out) + ")");
}

bool isRepo(const std::string& folder) { return fileExists(pathJoin({folder, ".git"})); }

bool validCommitID(const std::string& s) {
  if (s.size() < 7 || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Creates the repository with its bootstrap commit when it is missing. False when git is
// missing or the folder cannot be made a repository (logged).
bool ensureRepoLocked(const std::string& folder) {
  if (auto st = mkdirAll(folder, 0700); !st) {  // own-place: the audit policy history in the server's state (0700)
    logf("[autonomy git] mkdir: {}", st.error().message);
    return false;
  }
  if (isRepo(folder)) return true;
  std::vector<std::string> init{"init", "-q", "-b", "main"};
  GitRun run = execGit(folder, init);
  if (run.notFound) {
    gitMissing = true;
    logf("[autonomy git] git binary not found \u2014 disabling auto-commit");
    return false;
  }
  if (auto st = statusOf(run, init); !st) {
    logf("[autonomy git] init: {}", st.error().message);
    return false;
  }
  (void)runGit(folder, {"config", "user.name", kAutonomyGitName});
  (void)runGit(folder, {"config", "user.email", kAutonomyGitEmail});
  (void)runGit(folder, {"commit", "--allow-empty", "-q", "-m", "init: autonomy git tracking bootstrap"});
  return true;
}

// Git writes the working copy with the process's umask; the policy may hold a key, so it is
// kept to its owner after every git step that can rewrite it.
void keepPolicyPrivate(const std::string& folder) {
  std::string path = pathJoin({folder, "policy.json"});
  if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT) logf("[autonomy git] chmod policy.json: {}", errnoText(errno));
}

// Stages "policy.json" and commits it when it differs from HEAD. The new HEAD when a commit was
// made, "" otherwise (failures are logged).
std::string commitPolicyLocked(const std::string& folder, const std::string& message) {
  if (fileExists(pathJoin({folder, "policy.json"}))) (void)runGit(folder, {"add", "policy.json"});
  if (runGit(folder, {"diff", "--cached", "--quiet"})) return "";
  std::string msg = trimSpace(message);
  if (msg.empty()) msg = "policy: autonomous update";
  if (auto st = runGit(folder, {"commit", "-q", "-m", msg}); !st) {
    logf("[autonomy git] commit: {}", st.error().message);
    return "";
  }
  // Read under the lock: a later caller's commit must never be reported as this one.
  auto head = gitOutput(folder, {"rev-parse", "HEAD"});
  return head ? trimSpace(*head) : "";
}

}  // namespace

std::string auditRepoDir() {
  std::string home = homeDir();
  if (home.empty()) return "";
  return pathJoin({home, "zanu-ai", "audit"});
}

Status runGit(const std::string& folder, const std::vector<std::string>& args) {
  return statusOf(execGit(folder, args), args);
}

Result<std::string> gitOutput(const std::string& folder, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions o;
  o.cwd = folder;
  o.dropEnv = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_CEILING_DIRECTORIES"};
  ProcessResult res = runProcess(argv, o);
  if (!res.ok()) return fail("git " + joinStrings(args, " ") + ": " + exitText(res) + " (" + trimSpace(res.err) + ")");
  return res.out;
}

std::string GitAutoCommitDecisionReturningSHA(const std::string& message) {
  if (gitMissing) return "";
  std::lock_guard lock(gitMu());
  std::string folder = auditRepoDir();
  if (folder.empty()) return "";
  if (!ensureRepoLocked(folder)) return "";
  return commitPolicyLocked(folder, message);
}

void GitAutoCommitDecision(const std::string& message) { (void)GitAutoCommitDecisionReturningSHA(message); }

Result<std::string> GitRevertCommit(const std::string& sha) {
  if (gitMissing) return fail("git auto-commit is disabled (git binary missing)", ErrorKind::Unavailable);
  if (sha.empty()) return fail("empty target sha", ErrorKind::BadRequest);
  if (!validCommitID(sha)) return fail("invalid commit id " + quoteQ(sha), ErrorKind::BadRequest);
  std::lock_guard lock(gitMu());
  std::string folder = auditRepoDir();
  if (folder.empty()) return fail("cannot resolve audit repo dir");
  if (!isRepo(folder)) return fail("audit dir is not a git repo (no policy mutations to revert)", ErrorKind::Conflict);
  // Edits made since the last commit (the policy routes) are kept as a commit of their own, so
  // the revert applies on top of them instead of refusing a dirty working copy.
  (void)commitPolicyLocked(folder, kOutsideChangesMessage);
  if (auto st = runGit(folder, {"revert", "--no-edit", "--", sha}); !st) {
    // Leave the file and the repository as they were, never a half-done revert.
    if (!runGit(folder, {"revert", "--abort"})) (void)runGit(folder, {"reset", "--hard", "HEAD"});
    keepPolicyPrivate(folder);
    return fail(st.error().message, ErrorKind::Conflict);
  }
  keepPolicyPrivate(folder);
  auto head = gitOutput(folder, {"rev-parse", "HEAD"});
  if (!head) return std::unexpected(head.error());
  return trimSpace(*head);
}

void resetGitMissingForTest() { gitMissing = false; }

}  // namespace zanu::audit
