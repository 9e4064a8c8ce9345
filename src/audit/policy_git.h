#pragma once
// The git history of the audit folder: every policy change of the autonomy loop becomes a
// commit of "policy.json" that can be inspected and reverted. Git runs as a child process with
// an argument vector, never through a shell.
#include <string>
#include <vector>

#include "base/error.h"

namespace zanu::audit {

inline constexpr const char* kAutonomyGitName = "zanu-autonomy";
inline constexpr const char* kAutonomyGitEmail = "autonomy@zanu.local";
inline constexpr const char* kOutsideChangesMessage = "policy: changes outside autonomy";

// "~/zanu-ai/audit"; empty when the home folder is unknown.
std::string auditRepoDir();

// Runs git in folder. A failure reads "git <args>: <error> (<output>)"; a "diff" with exit
// status 1 (differences found) fails with the bare exit error.
Status runGit(const std::string& folder, const std::vector<std::string>& args);
Result<std::string> gitOutput(const std::string& folder, const std::vector<std::string>& args);

// Stages and commits "policy.json" (creating the repository on first use); logs its failures.
void GitAutoCommitDecision(const std::string& message);
// The same; the id of the commit this call made, or "" when it made none.
std::string GitAutoCommitDecisionReturningSHA(const std::string& message);
// Reverts one commit; the new HEAD. A revert git cannot apply leaves the file and the
// repository as they were.
Result<std::string> GitRevertCommit(const std::string& sha);

// Tests: forget that git was found missing.
void resetGitMissingForTest();

}  // namespace zanu::audit
