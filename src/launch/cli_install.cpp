#include "launch/cli_install.h"

#include <atomic>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include "base/env.h"
#include "base/files.h"
#include "base/outside_addresses.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/agent_types.h"
#include "core/container_runtime.h"
#include "core/pane_ids.h"
#include "core/pane_row.h"
#include "core/state_paths.h"
#include "launch/agent_tools.h"
#include "net/http_client.h"

namespace zanu {
namespace {

std::mutex cliInstallCacheMu;

// Commands with an installation running now.
std::mutex gRunningMu;
std::set<std::string> gRunning;

constexpr size_t kMaxLine = 1 << 20;

std::atomic<int64_t> gVersionTimeoutMs{4000};

bool isExecFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string cursorInstallCmd() {
  // Fetched completely into a file first, refused when empty; never piped into a shell.
  return "tmp=$(mktemp) || exit 1; "
         "curl --proto '=https' --tlsv1.2 -fsSL " + shellQuote(outsideAddress(OutsideAddress::CursorInstaller)) +
         " -o \"$tmp\" && { [ -s \"$tmp\" ] || { echo 'install script is empty' >&2; false; }; } && "
         "bash \"$tmp\"; rc=$?; rm -f \"$tmp\"; exit $rc";
}

const std::vector<cliInstallSpec>& specTable() {
  static const std::vector<cliInstallSpec> rows = {
      {"claude", "claude", "Claude Code", "@anthropic-ai/claude-code@latest", ""},
      {"codex", "codex", "Codex", "@openai/codex@latest", ""},
      {"gemini", "gemini", "Gemini CLI", "@google/gemini-cli@latest", ""},
      {"opencode", "opencode", "OpenCode", "opencode-ai@latest", ""},
      {"openclaw", "openclaw", "OpenClaw", "openclaw@latest", ""},
      {"copilot", "copilot", "GitHub Copilot", "@github/copilot@latest", ""},
      {"zanu-claude", "zanu", "ZaNu Claude", "zanu-claude@latest", ""},
      {"cursor", "cursor", "Cursor Agent", "", ""},
      // The function comes from the managed pane shell script, which a login shell does not read.
      {"kiro-cli", "kiro-cli", "Kiro CLI", "",
       ". \"$HOME/.zanu_tmux.conf\" && __zanu_install_kiro_cli_with_progress"},
  };
  return rows;
}

Json recordJSON(const cliInstallRecord& r) {
  Json j = Json::object();
  j["installed"] = r.installed;
  if (!r.version.empty()) j["version"] = r.version;
  if (!r.path.empty()) j["path"] = r.path;
  if (!r.checkedAt.empty()) j["checked_at"] = r.checkedAt;
  return j;
}

std::map<std::string, cliInstallRecord> loadCacheLocked() {
  std::map<std::string, cliInstallRecord> out;
  auto text = readFile(cliInstallCachePath());  // own-place: the state database folder, the server's alone
  if (!text) return out;
  auto v = parseJSON(*text);
  if (!v || !v->is_object()) return out;
  for (const auto& [cmd, rec] : v->items()) {
    if (!rec.is_object()) continue;
    out[cmd] = {getBool(rec, "installed"), getString(rec, "version"), getString(rec, "path"),
                getString(rec, "checked_at")};
  }
  return out;
}

void writeCacheLocked(const std::map<std::string, cliInstallRecord>& cache) {
  Json j = Json::object();
  for (const auto& [cmd, rec] : cache) j[cmd] = recordJSON(rec);
  std::string path = cliInstallCachePath();
  if (!mkdirAll(pathDir(path), 0755)) return;  // own-place: the state database folder, the server's alone
  // own-place: the state database folder, the server's alone
  (void)writeFileDirect(path, toJSONIndent(j, false), 0644, false);
}

Json event(std::string_view type) {
  Json e = Json::object();
  e["type"] = std::string(type);
  return e;
}

Json phase(std::string_view name, std::string_view text, int percent) {
  Json e = event("phase");
  e["phase"] = std::string(name);
  e["text"] = std::string(text);
  e["percent"] = percent;
  return e;
}

Json errorEvent(std::string_view message, std::string_view registry) {
  Json e = event("error");
  e["error"] = std::string(message);
  e["registry_used"] = std::string(registry);
  return e;
}

// Splits what a pipe brings into lines ("\n", a final "\r" dropped); a line longer than 1 MiB
// is cut there and the rest of it dropped, so reading always goes on.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(const std::string&)> emit) : emit_(std::move(emit)) {}
  void feed(std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\n') {
        if (!skipping_) emitLine();
        skipping_ = false;
        buf_.clear();
        continue;
      }
      if (skipping_) continue;
      buf_ += c;
      if (buf_.size() >= kMaxLine) {
        emitLine();
        buf_.clear();
        skipping_ = true;
      }
    }
  }
  void finish() {
    if (!buf_.empty() && !skipping_) emitLine();
    buf_.clear();
  }

 private:
  void emitLine() {
    if (!buf_.empty() && buf_.back() == '\r') buf_.pop_back();
    emit_(buf_);
  }
  std::function<void(const std::string&)> emit_;
  std::string buf_;
  bool skipping_ = false;
};

// Holds a command's run slot while it lives.
class RunSlot {
 public:
  explicit RunSlot(std::string cmd) : cmd_(std::move(cmd)) {
    std::lock_guard lk(gRunningMu);
    held_ = gRunning.insert(cmd_).second;
  }
  ~RunSlot() {
    if (!held_) return;
    std::lock_guard lk(gRunningMu);
    gRunning.erase(cmd_);
  }
  bool held() const { return held_; }

 private:
  std::string cmd_;
  bool held_ = false;
};

}  // namespace

std::pair<cliInstallSpec, bool> cliInstallSpecFor(std::string_view agentType) {
  std::string t = normalizeAgentType(agentType);
  if (t.empty()) return {{}, false};
  for (cliInstallSpec row : specTable()) {
    if (row.agentType != t) continue;
    if (row.agentType == "cursor") row.installCmd = isContainerRuntime() ? "" : cursorInstallCmd();
    return {row, true};
  }
  return {{}, false};
}

std::vector<std::string> cliBinDirs() {
  std::string home = homeDir();
  return {pathJoin({home, ".npm-global", "bin"}), pathJoin({home, ".local", "bin"}),
          pathJoin({home, ".opencode", "bin"})};
}

void setCliVersionTimeout(std::chrono::milliseconds t) { gVersionTimeoutMs = t.count(); }

std::string cliVersion(const std::string& path) {
  ProcessOptions o;
  o.timeout = std::chrono::milliseconds(gVersionTimeoutMs.load());
  o.mergeStderr = true;
  auto r = runProcess({path, "--version"}, o);
  if (!r.ok()) return "";
  std::string v = trimSpace(r.out);
  if (size_t cut = v.find_first_of("\r\n"); cut != std::string::npos) v.resize(cut);
  if (v.size() > 80) v.resize(80);
  return v;
}

CliDetection detectCli(const cliInstallSpec& spec) {
  if (spec.command.empty()) return {};
  std::string found;
  for (const auto& dir : cliBinDirs()) {
    std::string p = pathJoin({dir, spec.command});
    if (isExecFile(p)) {
      found = p;
      break;
    }
  }
  if (found.empty()) found = lookPath(spec.command);
  if (found.empty()) return {};
  return {true, found, cliVersion(found)};
}

std::string cliInstallCachePath() { return pathJoin({statePaths().stateDBDir, "cli-installed.json"}); }

std::map<std::string, cliInstallRecord> loadCliInstallCache() {
  std::lock_guard lk(cliInstallCacheMu);
  return loadCacheLocked();
}

void writeCliInstallCache(const std::map<std::string, cliInstallRecord>& cache) {
  std::lock_guard lk(cliInstallCacheMu);
  writeCacheLocked(cache);
}

void setCliInstallRecord(const std::string& command, bool installed, const std::string& version,
                         const std::string& path, const std::string& checkedAt) {
  std::lock_guard lk(cliInstallCacheMu);
  auto cache = loadCacheLocked();
  cache[command] = {installed, version, path, checkedAt};
  writeCacheLocked(cache);
}

CliInstallStatus cliInstallStatus(std::string_view agentType) {
  CliInstallStatus st;
  auto [spec, ok] = cliInstallSpecFor(agentType);
  if (!ok) return st;
  st.spec = spec;
  st.installable = true;
  {
    std::lock_guard lk(cliInstallCacheMu);
    auto cache = loadCacheLocked();
    auto it = cache.find(spec.command);
    if (it != cache.end() && it->second.installed) {
      st.record = it->second;
      return st;
    }
  }
  CliDetection d = detectCli(spec);
  st.record = {d.found, d.version, d.path, nowRFC3339()};
  setCliInstallRecord(spec.command, d.found, d.version, d.path, st.record.checkedAt);
  return st;
}

bool probeURLReachable(const std::string& url, std::chrono::milliseconds timeout) {
  HttpClientRequest req;
  req.url = url;
  req.connectTimeout = timeout;
  req.timeout = timeout;
  int status = 0;
  req.onHeaders = [&](int s, const Headers&) { status = s; };
  req.onData = [](std::string_view) { return false; };  // the body is not read
  auto r = httpDo(req);
  if (r && status == 0) status = r->status;
  return status > 0 && status < 500;
}

std::pair<std::string, std::string> resolveNpmRegistry(std::string_view choice) {
  const std::string official = outsideAddress(OutsideAddress::NpmRegistry);
  const std::string mirror = outsideAddress(OutsideAddress::NpmMirror);
  std::string c = toLowerASCII(trimSpace(choice));
  if (c == "cn" || c == "mirror" || c == "npmmirror") return {mirror, "mirror"};
  if (c == "npm" || c == "official") return {official, "official"};
  if (probeURLReachable(official + "/", std::chrono::seconds(3))) return {official, "official"};
  return {mirror, "mirror"};
}

std::string installRequestAgentType(std::string_view agentType, std::string_view agentID) {
  std::string t = trimSpace(agentType);
  if (!t.empty() || isBlank(agentID)) return t;
  std::string pane = replaceAll(normPaneID(trimSpace(agentID)), ":main.0", "") + ":main.0";
  return paneAgentType(pane);
}

std::string nowRFC3339() { return formatRFC3339(nowTime(), true); }

bool streamShellInstall(const std::function<void(const std::string&)>& logLine, const std::string& command,
                        const CancelCheck& cancelled) {
  // A login shell may reset PATH from the system profile: the server's own comes first.
  std::string script = "export PATH=" + shellQuote(getEnv("PATH").value_or("")) + "\n" + command;
  LineSplitter out(logLine), err(logLine);
  ProcessOptions o;
  o.onOutput = [&](int stream, std::string_view bytes) { (stream == 1 ? out : err).feed(bytes); };
  o.cancelled = cancelled;
  o.dropEnv = {"OPENAI_API_KEY"};  // the provider's real key stays with the server
  auto r = runProcess({"bash", "-lc", script}, o);
  out.finish();
  err.finish();
  if (r.error.starts_with("exec:") || r.error.starts_with("fork/exec") || r.error.starts_with("pipe:")) {
    logLine("启动失败: " + r.error);
    return false;
  }
  return r.ok();
}

void runCliInstall(const CliEventSink& sink, std::string_view registryChoice, const CancelCheck& cancelled,
                   const cliInstallSpec& spec) {
  auto log = [&](std::string_view text) {
    std::string t(text);
    if (t.ends_with('\n')) t.pop_back();
    for (const auto& line : splitString(t, "\n")) {
      Json e = event("log");
      e["line"] = line;
      sink(e);
    }
  };

  RunSlot slot(spec.command);
  if (!slot.held()) {
    log("已有 " + spec.label + " 的安装正在进行，请等待它结束");
    sink(errorEvent("安装命令失败", ""));
    return;
  }

  sink(phase("detect", "检测网络与镜像源…", 5));
  std::string command, registryUsed;
  if (!spec.npmPackage.empty()) {
    auto [url, label] = resolveNpmRegistry(registryChoice);
    registryUsed = label;
    command = "mkdir -p \"$HOME/.npm-global/bin\" \"$HOME/.npm-global/lib\" \"$HOME/.npm-global/lib/node_modules\"";
    command += " && rm -rf \"$HOME/.npm-global/lib/node_modules/" + npmPkgDir(spec.npmPackage) + "\"";
    command += " && npm install -g --include=optional --foreground-scripts --loglevel verbose --no-progress "
               "--registry=" + shellQuote(url) + " --prefix \"$HOME/.npm-global\" " + spec.npmPackage;
    log("使用镜像源:" + label + " (" + url + ")");
  } else {
    command = spec.installCmd;
    registryUsed = "official";
    log("使用官方安装脚本");
  }
  sink(phase("install", "正在安装 " + spec.label + "…", 35));

  if (!streamShellInstall([&](const std::string& line) { log(line); }, command, cancelled)) {
    sink(errorEvent("安装命令失败", registryUsed));
    return;
  }
  sink(phase("verify", "校验安装结果…", 85));
  CliDetection d = detectCli(spec);
  setCliInstallRecord(spec.command, d.found, d.version, d.path, nowRFC3339());
  if (!d.found) {
    sink(errorEvent("安装后仍未检测到 " + spec.command + " 可执行文件", registryUsed));
    return;
  }
  sink(phase("done", "安装完成", 100));
  Json done = event("done");
  done["installed"] = true;
  done["version"] = d.version;
  done["cli"] = spec.command;
  done["registry_used"] = registryUsed;
  sink(done);
}

}  // namespace zanu
