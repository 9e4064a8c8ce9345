#include "mitm/cli.h"

#include <optional>

#include <unistd.h>

#include <iostream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "mitm/ca_consent.h"
#include "platform/trust_store.h"

namespace zanu::mitm {

namespace {

std::mutex gElevMu;
std::optional<bool> gElevated;

constexpr std::string_view kNSSLine = "[nss] only relevant on Linux Chrome/Firefox; skipping\n";
constexpr std::string_view kRootHint = "hint: run as root (sudo zanu-code mitm install-ca)\n";

// One flag of a subcommand, read the way the usual command-line flag reader does: "-name",
// "--name", "=value" joined or, for text flags, the next argument.
struct FlagSpec {
  std::string name;
  bool isBool = false;
  std::string def;
  std::string help;
};

struct ParsedFlags {
  std::map<std::string, std::string> values;
  int code = 0;  // non-zero: stop with this code
};

void printDefaults(const std::string& set, const std::vector<FlagSpec>& specs, std::ostream& err) {
  err << "Usage of " << set << ":\n";
  for (const auto& f : specs) {
    err << "  -" << f.name << (f.isBool ? "" : " string") << "\n    \t" << f.help;
    if (!f.isBool && !f.def.empty()) err << " (default " << quoteQ(f.def) << ")";
    err << "\n";
  }
}

ParsedFlags parseFlags(const std::string& set, const std::vector<FlagSpec>& specs, const std::vector<std::string>& args,
                       std::ostream& err) {
  ParsedFlags p;
  for (const auto& f : specs) p.values[f.name] = f.def;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      err << "bad flag syntax: " << a << "\n";
      printDefaults(set, specs, err);
      p.code = 2;
      return p;
    }
    std::string name = body, value;
    bool hasValue = false;
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      printDefaults(set, specs, err);
      p.code = 2;
      return p;
    }
    auto it = std::find_if(specs.begin(), specs.end(), [&](const FlagSpec& f) { return f.name == name; });
    if (it == specs.end()) {
      err << "flag provided but not defined: -" << name << "\n";
      printDefaults(set, specs, err);
      p.code = 2;
      return p;
    }
    if (it->isBool) {
      if (!hasValue) value = "true";
      if (value != "true" && value != "false" && value != "1" && value != "0") {
        err << "invalid boolean value " << quoteQ(value) << " for -" << name << ": parse error\n";
        printDefaults(set, specs, err);
        p.code = 2;
        return p;
      }
      p.values[name] = (value == "true" || value == "1") ? "true" : "false";
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        err << "flag needs an argument: -" << name << "\n";
        printDefaults(set, specs, err);
        p.code = 2;
        return p;
      }
      value = args[++i];
    }
    p.values[name] = value;
  }
  return p;
}

// Removes every "--_elevated-child"; true when there was one.
bool takeChildMarker(std::vector<std::string>& args) {
  auto before = args.size();
  std::erase(args, std::string("--_elevated-child"));
  return args.size() != before;
}

std::string defaultCertPath(const std::string& home) { return pathJoin({home, "zanu-ai", "db", "mitm-ca.crt"}); }

void recordConsent() { (void)SetCATrustConsent(formatRFC3339(nowTime(), true), "cli"); }

void printInstalledOK(std::ostream& out) {
  out << "OK \u2014 zanu-mitm CA installed.\n";
  out << "Restart any TLS clients (browser etc.) so they reload trust stores.\n";
}

int installSystem(const std::string& certPath, bool dryRun, std::ostream& out, std::ostream& err) {
  std::string dir = localCADir();
  out << fmt::format("[system] adding {} to {}\n", certPath, dir);
  if (dryRun) {
    out << fmt::format("[dry-run] would add cert to {} via update-ca-certificates\n", dir);
    return 0;
  }
  auto cert = readFile(certPath);  // own-place: a certificate the operator names on the command line
  if (!cert) {
    err << "error: read cert: open " << certPath << ": " << errnoText(errno) << "\n";
    return 1;
  }
  if (auto st = InstallRootCA(*cert); !st) {
    err << fmt::format("error: install to {}: {}\n", dir, st.error().message) << kRootHint;
    return 1;
  }
  out << fmt::format("[system] installed (thumbprint {})\n", CertThumbprint(*cert));
  return 0;
}

int removeSystem(const std::string& path, bool dryRun, std::ostream& out, std::ostream& err) {
  std::string dir = localCADir();
  out << fmt::format("[system] removing zanu-mitm CA from {}\n", dir);
  if (dryRun) {
    out << fmt::format("[dry-run] would remove cert from {} via update-ca-certificates\n", dir);
    return 0;
  }
  auto cert = readFile(path);  // own-place: a certificate the operator names on the command line
  if (!cert) {
    err << "error: read cert: open " << path << ": " << errnoText(errno) << "\n";
    return 1;
  }
  if (auto st = RemoveRootCA(*cert); !st) {
    err << fmt::format("error: remove from {}: {}\n", dir, st.error().message) << kRootHint;
    return 1;
  }
  return 0;
}

int installCA(std::vector<std::string> args, std::ostream& out, std::ostream& err) {
  bool child = takeChildMarker(args);
  auto flags = parseFlags("install-ca",
                          {{"cert", false, "", "CA cert path (default ~/zanu-ai/db/mitm-ca.crt)"},
                           {"dry-run", true, "", "print commands without executing"},
                           {"nickname", false, "zanu-mitm", "NSS DB nickname"},
                           {"scope", false, "", "system|user|nss|both (default system+nss on linux, user on darwin)"}},
                          args, err);
  if (flags.code) return flags.code;
  bool dryRun = flags.values["dry-run"] == "true";
  std::string cert = flags.values["cert"];
  std::string home = homeDir();
  if (cert.empty()) {
    if (home.empty()) {
      err << "error: resolve home: $HOME is not defined\n";
      return 2;
    }
    cert = defaultCertPath(home);
  }
  if (!fileExists(cert)) {
    err << "error: cert not found at " << cert << "\n";
    err << "Hint: start zanu-code with MITM enabled once to auto-generate the CA.\n";
    return 2;
  }
  std::string scope = flags.values["scope"].empty() ? "system" : flags.values["scope"];
  const std::string& nickname = flags.values["nickname"];
  if (!dryRun && !child && !isElevated() && (scope == "system" || scope == "both")) {
    std::string why;
    int code = runElevatedSelf("install-ca", {"--scope=system", "--cert=" + cert, "--nickname=" + nickname}, why);
    if (code != 0) {
      err << fmt::format("error: elevation failed or cancelled (code {}): {}\n", code, why);
      return code;
    }
    if (scope == "both") err << kNSSLine;
    recordConsent();
    printInstalledOK(out);
    return 0;
  }
  int code = 0;
  if (scope == "nss") {
    err << kNSSLine;
  } else if (scope == "system") {
    code = installSystem(cert, dryRun, out, err);
  } else if (scope == "both") {
    code = installSystem(cert, dryRun, out, err);
    err << kNSSLine;
  } else if (scope == "user") {
    err << "error: --scope=user is darwin-only (use --scope=system|nss elsewhere)\n";
    return 1;
  } else {
    err << "error: --scope must be system|user|nss|both, got " << quoteQ(scope) << "\n";
    return 2;
  }
  if (code != 0) return code;
  if (!dryRun && !child) recordConsent();
  printInstalledOK(out);
  return 0;
}

int uninstallCA(std::vector<std::string> args, std::ostream& out, std::ostream& err) {
  bool child = takeChildMarker(args);
  auto flags = parseFlags("uninstall-ca",
                          {{"cert", false, "", "CA cert path (default ~/zanu-ai/db/mitm-ca.crt)"},
                           {"dry-run", true, "", "print commands without executing"},
                           {"nickname", false, "zanu-mitm", "NSS DB nickname"},
                           {"scope", false, "both", "system|nss|both"}},
                          args, err);
  if (flags.code) return flags.code;
  bool dryRun = flags.values["dry-run"] == "true";
  const std::string& scope = flags.values["scope"];
  // The certificate names what to remove; it is found under this user's home, which the child
  // started by sudo does not have, so the child is told the path.
  auto certPath = [&]() -> std::optional<std::string> {
    if (!flags.values["cert"].empty()) return flags.values["cert"];
    std::string home = homeDir();
    if (home.empty()) {
      err << "error: resolve home: $HOME is not defined\n";
      return std::nullopt;
    }
    return defaultCertPath(home);
  };
  if (!dryRun && !child && !isElevated() && (scope == "system" || scope == "both")) {
    auto cert = certPath();
    if (!cert) return 2;
    std::string why;
    int code = runElevatedSelf("uninstall-ca", {"--scope=system", "--cert=" + *cert, "--nickname=" + flags.values["nickname"]}, why);
    if (code != 0) {
      err << fmt::format("error: elevation failed or cancelled (code {}): {}\n", code, why);
      return code;
    }
    (void)ClearCATrustConsent();
    return 0;
  }
  int code = 0;
  if (scope == "nss") {
    code = 0;
  } else if (scope == "system" || scope == "both") {
    auto cert = certPath();
    if (!cert) return 2;
    code = removeSystem(*cert, dryRun, out, err);
  } else {
    err << "error: --scope must be system|nss|both, got " << quoteQ(scope) << "\n";
    return 2;
  }
  if (code == 0 && !dryRun && !child) (void)ClearCATrustConsent();
  return code;
}

int showCA(std::ostream& out, std::ostream& err) {
  std::string home = homeDir();
  if (home.empty()) {
    err << "error: $HOME is not defined\n";
    return 2;
  }
  std::string cert = defaultCertPath(home);
  out << "cert: " << cert << "\n";
  out << "key:  " << pathJoin({home, "zanu-ai", "db", "mitm-ca.key"}) << "\n";
  out << (fileExists(cert) ? "status: present\n" : "status: missing (start zanu-code with MITM enabled to auto-generate)\n");
  return 0;
}

}  // namespace

const std::string& mitmUsageText() {
  static const std::string text =
      "Usage: zanu-code mitm <command>\n"
      "\n"
      "Commands:\n"
      "  install-ca    Install the zanu-mitm root CA into the OS / NSS trust stores\n"
      "  uninstall-ca  Remove a previously installed zanu-mitm CA\n"
      "  show-ca       Print the path of the CA cert + key\n"
      "\n"
      "install-ca flags:\n"
      "  --scope=system|nss|both   Where to install (default: both on Linux, system on macOS)\n"
      "  --cert=<path>             Override CA cert path (default ~/zanu-ai/db/mitm-ca.crt)\n"
      "  --nickname=<name>         NSS DB nickname (default: zanu-mitm)\n"
      "  --dry-run                 Print commands that would run without executing\n"
      "\n";
  return text;
}

bool isElevated() {
  std::lock_guard lock(gElevMu);
  if (gElevated) return *gElevated;
  return ::geteuid() == 0;
}

void setElevatedForTest(std::optional<bool> elevated) {
  std::lock_guard lock(gElevMu);
  gElevated = elevated;
}

int runElevatedSelf(const std::string& word, const std::vector<std::string>& args, std::string& err) {
  std::string exe = executablePath();
  if (exe.empty()) {
    err = "cannot find the running executable";
    return 1;
  }
  // Arguments go to sudo as argv: no shell and no quoting, so any path arrives whole.
  std::vector<std::string> argv = {"sudo", "-n", exe, "mitm", word};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--_elevated-child");
  ProcessOptions o;
  o.stdoutFd = 1;
  o.stderrFd = 2;
  auto r = runProcess(argv, o);
  if (!r.error.empty()) {
    err = r.error;
    return 1;
  }
  if (r.exitCode != 0) {
    err = "exit status " + std::to_string(r.exitCode);
    return r.exitCode;
  }
  return 0;
}

int RunCLI(const std::vector<std::string>& args) { return RunCLI(args, std::cout, std::cerr); }

int RunCLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << mitmUsageText();
    return 2;
  }
  const std::string& word = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "install-ca") return installCA(rest, out, err);
  if (word == "uninstall-ca") return uninstallCA(rest, out, err);
  if (word == "show-ca") return showCA(out, err);
  if (word == "-h" || word == "help" || word == "--help") {
    out << mitmUsageText();
    return 0;
  }
  err << "unknown mitm subcommand: " << word << "\n\n" << mitmUsageText();
  return 2;
}

}  // namespace zanu::mitm
