#include "platform/msys.h"

#include <cctype>
#include <cstdlib>
#include <thread>

#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/tmux.h"

namespace zanu {

namespace {
// Windows-style join: the bootstrap's candidates are Windows paths.
std::string winJoin(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!out.empty() && out.back() != '\\') out += '\\';
    out += p;
  }
  return out;
}

ProcessResult tmuxPlain(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"tmux"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions opts;
  opts.timeout = std::chrono::seconds(10);
  return runProcess(argv, opts);
}

std::string processError(const ProcessResult& r) {
  if (!r.error.empty()) return r.error;
  std::string msg = "exit status " + std::to_string(r.exitCode);
  std::string err = trimSpace(r.err);
  if (!err.empty()) msg += ": " + err;
  return msg;
}
}  // namespace

std::vector<std::string> msysRootCandidates(const std::string& envRoot, const std::string& exeDir) {
  std::vector<std::string> out;
  std::string env = trimSpace(envRoot);
  if (!env.empty()) out.push_back(env);
  if (!exeDir.empty()) out.push_back(winJoin({exeDir, "msys64"}));
  out.push_back("C:\\tools\\msys64");
  out.push_back("C:\\msys64");
  return out;
}

std::string msysRootWith(const std::string& envRoot, const std::string& exeDir, const ExistsFn& exists) {
  for (const auto& c : msysRootCandidates(envRoot, exeDir)) {
    if (exists(winJoin({c, "usr", "bin", "bash.exe"}))) return c;
  }
  return "";
}

std::string msysRoot() {
  std::string env = getEnv("ZANU_MSYS_ROOT").value_or("");
  std::string exe = executablePath();
  return msysRootWith(env, exe.empty() ? "" : pathDir(exe),
                      [](const std::string& p) { return fileExists(p); });
}

std::vector<std::string> prepareMsysEnvironment(std::map<std::string, std::string>& env,
                                                const MsysEnvInput& in) {
  std::vector<std::string> logs;
  if (in.root.empty()) {
    logs.push_back(
        "[platform] WARNING: no MSYS2 runtime found (set ZANU_MSYS_ROOT or install to "
        "C:\\tools\\msys64) — tmux orchestration unavailable");
    return logs;
  }
  std::string prefix = winJoin({in.root, "usr", "bin"}) + ";";
  if (in.mingwExists) prefix += winJoin({in.root, "mingw64", "bin"}) + ";";
  if (!in.home.empty()) prefix += winJoin({in.home, ".local", "bin"}) + ";";
  std::string path = env["PATH"];
  if (!path.starts_with(prefix)) env["PATH"] = prefix + path;
  env["CHERE_INVOKING"] = "1";
  env["MSYS2_PATH_TYPE"] = "inherit";
  std::string& msys = env["MSYS"];
  if (msys.empty()) {
    msys = "noglob";
  } else if (msys.find("noglob") == std::string::npos) {
    msys += " noglob";
  }
  if (env["MSYSTEM"].empty()) env["MSYSTEM"] = "MSYS";
  auto up = env.find("USERPROFILE");
  if (up != env.end() && !up->second.empty()) env["HOME"] = toPosixPath(up->second);
  logs.push_back("[platform] MSYS2 runtime: " + in.root + " (usr\\bin prepended to PATH)");
  return logs;
}

std::string toPosixPath(const std::string& p) {
  if (p.empty()) return p;
  std::string s = replaceAll(p, "\\", "/");
  if (s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0])) &&
      static_cast<unsigned char>(s[0]) < 0x80) {
    std::string rest = s.substr(2);
    if (rest.starts_with("/")) rest.erase(0, 1);
    std::string out = "/";
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    if (!rest.empty()) out += "/" + rest;
    return out;
  }
  return s;
}

void initPlatform() {
  // Linux has tmux and bash natively; the PATH must never get Windows list separators.
  std::string tmux = lookPath("tmux");
  std::string bash = lookPath("bash");
  logf("[platform] native POSIX host: tmux={} bash={} from PATH (environment unchanged)",
       tmux.empty() ? "(not found)" : tmux, bash.empty() ? "(not found)" : bash);
}

void setTmuxDefaultShellWindows() {
  ProcessResult r = tmuxPlain({"set-option", "-g", "default-shell", "/usr/bin/bash"});
  if (!r.ok()) logf("[platform] set default-shell=/usr/bin/bash failed: {}", processError(r));
}

void ensureTmuxServer() {
  if (tmuxPlain({"has-session"}).ok()) {
    setTmuxDefaultShellWindows();
    return;
  }
  ProcessResult started = tmuxPlain({"new-session", "-d", "-s", "zanu-boot"});
  invalidateTmuxSessions();
  if (!started.ok()) {
    logf("[platform] tmux server bootstrap failed: {}", processError(started));
    return;
  }
  for (int i = 0; i < 20; ++i) {
    if (tmuxPlain({"has-session"}).ok()) {
      setTmuxDefaultShellWindows();
      logf("[platform] tmux server bootstrapped (anchor session zanu-boot)");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  logf("[platform] tmux server bootstrap: server not confirmed within 5s");
}

}  // namespace zanu
