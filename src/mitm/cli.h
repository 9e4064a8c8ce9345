#pragma once
// The "mitm" subcommand: install-ca, uninstall-ca and show-ca for the proxy's root
// certificate in the machine trust store (Debian's local CA folder, root only).
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zanu::mitm {

// The words after "mitm"; returns the exit code.
int RunCLI(const std::vector<std::string>& args);
int RunCLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The usage text, with its final empty line.
const std::string& mitmUsageText();

// Whether this process may write the machine store (effective user id 0).
bool isElevated();
// Runs "sudo -n <this executable> mitm <word> <args...> --_elevated-child" and waits; the
// child's exit code, or 1 when sudo or the executable's path is unavailable. err gets the
// failure's text.
int runElevatedSelf(const std::string& word, const std::vector<std::string>& args, std::string& err);

// Tests: answer isElevated with this value (nullopt: the real test).
void setElevatedForTest(std::optional<bool> elevated);

}  // namespace zanu::mitm
