#include "app/entry.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/env.h"
#include "agent/pane_bindings.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "base/timeutil.h"
#include "core/state_paths.h"
#include "net/frame.h"
#include "terminal/webtty.h"
#include "platform/local_command.h"

namespace zanu {

namespace {
StartupSwitches g_switches;
int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
  char b = 1;
  // Only async-signal-safe work here; the waiter task does the rest.
  [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &b, 1);
}

void waitForShutdownSignal() {
  char b;
  while (true) {
    ssize_t n = ::read(g_signalPipe[0], &b, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
  logf("[shutdown] stopping...");
  webtty::holdAllOutput();
  // The terminals' tmux clients end with the server and are reaped here, not left to init.
  localcommand::endAllChildren(std::chrono::seconds(2));
  std::fflush(stderr);
  std::_Exit(0);
}
}  // namespace

const StartupSwitches& startupSwitches() { return g_switches; }
StartupSwitches& mutableStartupSwitches() { return g_switches; }

FlagResult parseFlags(const std::vector<std::string>& args) {
  FlagResult res;
  StartupSwitches& s = res.switches;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--version" || a == "-v") {
      res.action = FlagAction::Version;
      return res;
    }
    if (a == "--help" || a == "-h") {
      res.action = FlagAction::Help;
      return res;
    }
    if (a == "--dev") s.devMode = true;
    else if (a == "--preview") s.previewMode = true;
    else if (a == "--hot") s.hotMode = true;
    else if (a == "--cdn") s.cdnMode = true;
    else if (a == "--lab") s.labMode = true;
    else if (a == "--local") s.localOnly = true;
    else if (a == "--audit") {
      s.auditMode = true;
      res.setAuditEnv = true;
    } else if (a == "--helper" || a == "--helper=1") {
      s.helperMode = true;
      res.setHelperEnv = true;
    } else if (a == "--port") {
      if (i + 1 < args.size()) s.portFlag = args[++i];
    } else if (a.starts_with("--port=")) {
      s.portFlag = a.substr(7);
    }
  }
  return res;
}

std::string usageText(const std::string& defaultDBPath) {
  std::string t;
  t += "zanu-code - AI agent collaboration tool (local, SQLite)\n";
  t += "\n";
  t += "Usage: zanu-code [options]\n";
  t += "       zanu-code skill <subcommand> [args]\n";
  t += "\n";
  t += "Subcommands:\n";
  t += "  skill list                 List available skills from registry\n";
  t += "  skill info <name>          Show skill detail\n";
  t += "  skill install <name>       Install a skill\n";
  t += "  skill remove <name>        Uninstall a skill\n";
  t += "  skill installed            List locally installed skills\n";
  t += "  skill --help               Detailed skill help\n";
  t += "\n";
  t += "Options:\n";
  t += "  --help, -h              Show this help\n";
  t += "  --version, -v           Show version\n";
  t += "  --dev                   Development mode\n";
  t += "  --preview               Serve app/dist from disk (run 'npm run build' to refresh)\n";
  t += "  --hot                   Proxy the UI to the vite dev server on :8022 (HMR)\n";
  t += "  --cdn                   Serve the App SPA + termd bundle from Cloudflare R2\n";
  t += "                          (default: embedded local assets). The R2 version\n";
  t += "                          prefixes are baked into every build; this flag only\n";
  t += "                          activates them.\n";
  t += "  --lab                   Enable lab mode\n";
  t += "  --local                 Bind 127.0.0.1 only (overrides container/deploy auto 0.0.0.0)\n";
  t += "  --port N                API port (overrides PORT env; default: 8008)\n";
  t += "  --audit                 Enable audit mode\n";
  t += "  --helper=1              Team-Helper mode: ship a single headless zanu\n";
  t += std::string(26, ' ') + "\"团队助手\" on w-1001 that installs Docker + zanu-code\n";
  t += "                          and scales the local team.\n";
  t += "\n";
  t += "\tEnvironment:\n";
  t += "\t  PORT          API port (default: 8008)\n";
  t += "\t  SQLITE_PATH   SQLite database file (default: " + defaultDBPath + ")\n";
  return t;
}

std::string subcommandWord(const std::vector<std::string>& args) {
  if (args.empty()) return "";
  static const char* words[] = {"skill", "audit", "mitm", "zanu-repl", "dispatcher-repl",
                                "reseed-memory"};
  for (const char* w : words) {
    if (args[0] == w) return w;
  }
  return "";
}

std::string choosePort(const std::string& portFlag, const std::string& envPort) {
  if (!portFlag.empty()) return portFlag;
  if (!envPort.empty()) return envPort;
  return "8008";
}

std::string chooseBindHost(bool inContainer, bool localOnly) {
  return inContainer && !localOnly ? "0.0.0.0" : "127.0.0.1";
}

void installSignalHandling() {
  if (g_signalPipe[0] < 0) {
    if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) fatalf("[startup] signal pipe: {}", std::strerror(errno));
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGHUP, SIG_IGN);
  spawnTask("shutdown-signal", waitForShutdownSignal);
}

namespace {
// Each thread keeps its own descriptor of /proc/self/statm (closed when the thread ends):
// opening the file costs more than reading it, and one descriptor shared by all threads
// would make them queue on the file's lock.
struct StatmFile {
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);  // own-place: /proc, the kernel's
  ~StatmFile() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

uint64_t readProcessMemoryBytes() {
  // The resident size, as VmRSS of /proc/self/status gives it, from statm: the status file
  // renders dozens of lines (and takes the signal lock) for every health request.
  thread_local StatmFile statm;
  if (statm.fd < 0) return 0;
  char buf[128];
  ssize_t n = ::pread(statm.fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // "size resident shared text lib data dt", in pages.
  char* end = nullptr;
  std::strtoull(buf, &end, 10);
  if (end == buf) return 0;
  const char* residentAt = end;
  uint64_t pages = std::strtoull(residentAt, &end, 10);
  if (end == residentAt) return 0;
  static const uint64_t pageSize = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return pages * pageSize;
}

uint64_t processMemoryBytes() {
  // Read at most every 50 ms: under a stream of health checks the kernel's walk of the
  // memory map costs more than the rest of the reply, and a reading that old is still true.
  static std::atomic<int64_t> readAt{0};
  static std::atomic<uint64_t> kept{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t at = readAt.load(std::memory_order_acquire);
  if (at != 0 && now - at < 50) return kept.load(std::memory_order_relaxed);
  // Requests arriving together may each read once; none sees a value older than 50 ms.
  uint64_t bytes = readProcessMemoryBytes();
  kept.store(bytes, std::memory_order_relaxed);
  readAt.store(now, std::memory_order_release);
  return bytes;
}

void handleHealth(ResponseWriter& w, Request&) {
  // Written directly, in the writer's key order: health checks come in streams, and building
  // a document for eight fields cost more than the rest of the reply.
  static const std::string head = fmt::format("{{\"status\":\"ok\",\"source\":{},\"version\":{}",
                                              toJSON(Json(kProductName)), toJSON(Json(kProductVersion)));
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
      nowTime() - statePaths().processStartTime);
  fmt::memory_buffer body;
  fmt::format_to(std::back_inserter(body),
                 "{},\"pid\":{},\"uptime_sec\":{},\"mem_bytes\":{},\"threads\":{},\"agents_count\":{}}}\n",
                 head, static_cast<int64_t>(::getpid()), static_cast<int64_t>(uptime.count()),
                 processMemoryBytes(), std::max(1, liveTaskCount()), agentsCount());
  w.header().set("Content-Type", "application/json");
  w.write(std::string_view(body.data(), body.size()));
}

void handlePing(ResponseWriter& w, Request&) {
  Json out = Json::object();
  out["status"] = "ok";
  out["version"] = kProductVersion;
  out["source"] = kProductName;
  J(w, out);
}

}  // namespace zanu
