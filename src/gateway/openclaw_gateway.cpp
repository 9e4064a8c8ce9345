#include "gateway/openclaw_gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <cerrno>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/foreign_files.h"
#include "core/request_file.h"
#include "core/state_paths.h"

namespace zanu {

namespace {

constexpr std::chrono::milliseconds kOpenClawProbeTimeout{2000};
constexpr std::chrono::milliseconds kOpenClawProbePause{500};
constexpr std::chrono::milliseconds kOpenClawDashboardLimit{8000};
// The start script only forks the gateway into the background; it ends at once.
constexpr std::chrono::milliseconds kOpenClawStartScriptLimit{15000};

std::atomic<int64_t> gOpenClawStartWaitMs{12000};

std::mutex& openClawStartMu() {
  static std::mutex mu;
  return mu;
}

// Starts the gateway unless one already runs. The words pgrep looks for come through the
// environment, so no start script (this one, or another server's) matches them itself; "-A"
// skips this shell's ancestors. The log file comes through the environment too.
constexpr const char* kOpenClawStartScript =
    "if ! pidof openclaw-gateway >/dev/null 2>&1 && ! pgrep -A -f \"$ZANU_OPENCLAW_GATEWAY_COMMAND\" >/dev/null 2>&1; "
    "then nohup openclaw gateway run >>\"$ZANU_OPENCLAW_GATEWAY_LOG\" 2>&1 </dev/null & fi";

// Run by a login shell, so a program installed where only the user's profile looks is found;
// the server's own search path (extended at start-up with the agent programs' folders, and the
// one the gateway start uses) comes first, through the environment.
constexpr const char* kOpenClawDashboardScript =
    "PATH=\"${ZANU_SEARCH_PATH:+$ZANU_SEARCH_PATH:}$PATH\"; timeout 8s openclaw dashboard --no-open 2>&1 || true";

bool connectWithin(int port, std::chrono::milliseconds limit) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
  return err == 0;
}

// The log of a started gateway, created private before the gateway appends to it.
std::string openClawGatewayLogPath() {
  const std::string dir = statePaths().logsDir;
  if (dir.empty()) return "/dev/null";
  const std::string path = pathJoin({dir, "openclaw-gateway.log"});
  // The logs folder is writable by others: the log is made (or found) link-free, a regular file
  // of one name only, before its path is handed on.
  auto fd = openForeignAppend({pathDir(dir), pathBase(dir) + "/openclaw-gateway.log"}, {.mode = 0600});
  if (!fd) {
    logf("[openclaw] gateway log {}: {}", path, fd.error().message);
    return "/dev/null";
  }
  ::fchmod(fd->get(), 0600);
  return path;
}

}  // namespace

std::string openClawGatewayPort() {
  std::string port = trimSpace(getEnv("OPENCLAW_PORT").value_or(""));
  return port.empty() ? "18789" : port;
}

bool openClawGatewayReady() {
  auto port = parseInt64(openClawGatewayPort());
  if (!port || *port < 1 || *port > 65535) return false;
  return connectWithin(static_cast<int>(*port), kOpenClawProbeTimeout);
}

bool waitOpenClawGatewayReady(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (openClawGatewayReady()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kOpenClawProbePause);
  }
}

void setOpenClawGatewayStartWait(std::chrono::milliseconds wait) { gOpenClawStartWaitMs = wait.count(); }

bool ensureOpenClawGatewayReady() {
  if (openClawGatewayReady()) return true;
  std::lock_guard lock(openClawStartMu());
  // Another request may have started it while this one waited for the lock.
  if (openClawGatewayReady()) return true;
  ProcessOptions opts;
  opts.timeout = kOpenClawStartScriptLimit;
  opts.mergeStderr = true;
  opts.env["ZANU_OPENCLAW_GATEWAY_LOG"] = openClawGatewayLogPath();
  opts.env["ZANU_OPENCLAW_GATEWAY_COMMAND"] = "openclaw gateway run";
  // A plain shell, not a login one: a login profile would replace the search path that
  // start-up extended with the agent programs' folders.
  ProcessResult res = runProcess({"bash", "-c", kOpenClawStartScript}, opts);
  if (!res.ok()) {
    std::string why = !res.error.empty() ? res.error : "exit status " + std::to_string(res.exitCode);
    std::string out = trimSpace(res.out);
    if (!out.empty()) why += ": " + out;
    logf("[openclaw] failed to start gateway: {}", why);
    return false;
  }
  return waitOpenClawGatewayReady(std::chrono::milliseconds(gOpenClawStartWaitMs.load()));
}

namespace {

// OpenClaw's configuration is a small settings file; anything larger is not it.
constexpr uint64_t kOpenClawConfigMaxBytes = 4ull << 20;

// The configuration file's text; nullopt when it is missing or refused (a link on the way, a
// pipe or other non-regular file, more than the bound), the refusal logged.
std::optional<std::string> readOpenClawConfigText() {
  const std::string home = homeDir();
  if (trimSpace(home).empty()) return std::nullopt;
  std::string path = trimSpace(getEnv("OPENCLAW_CONFIG_PATH").value_or(""));
  if (path.empty()) path = pathJoin({home, ".openclaw", "openclaw.json"});
  if (!pathIsAbs(path)) {
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    if (ec) return std::nullopt;
    path = pathJoin({cwd, path});
  }
  // OpenClaw (and any agent that runs it) writes its own folder: below the home nothing on the
  // way is a link; a file the operator names elsewhere is taken from the folder named.
  std::optional<ForeignPath> place = foreignPathUnder(home, path);
  if (!place) place = ForeignPath{pathDir(pathClean(path)), pathBase(pathClean(path))};
  auto text = readForeignFile(*place, kOpenClawConfigMaxBytes);
  if (!text) {
    if (text.error().kind != FileRefusal::Kind::Missing) {
      logf("[openclaw] configuration {} not read: {}", quoteQ(path), text.error().refusalText());
    }
    return std::nullopt;
  }
  return std::move(*text);
}

}  // namespace

std::string readOpenClawTokenFromConfig() {
  auto text = readOpenClawConfigText();
  if (!text) return "";
  Json cfg = Json::parse(*text, nullptr, false);
  if (!cfg.is_object()) return "";
  auto gateway = cfg.find("gateway");
  if (gateway == cfg.end() || !gateway->is_object()) return "";
  auto auth = gateway->find("auth");
  if (auth == gateway->end()) return "";
  if (auth->is_string()) return trimSpace(auth->get<std::string>());
  if (!auth->is_object()) return "";
  auto token = auth->find("token");
  if (token == auth->end() || !token->is_string()) return "";
  return trimSpace(token->get<std::string>());
}

std::string openClawTokenFromDashboardOutput(std::string_view output) {
  constexpr std::string_view marker = "#token=";
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t at = 0;
  while ((at = output.find(marker, at)) != std::string_view::npos) {
    size_t start = at + marker.size();
    size_t end = start;
    while (end < output.size() && !isSpace(output[end])) ++end;
    if (end > start) {
      std::string captured = trimSpace(output.substr(start, end - start));
      auto unescaped = queryUnescape(captured);
      return trimSpace(unescaped ? *unescaped : captured);
    }
    at = start;
  }
  return "";
}

std::string readOpenClawTokenFromDashboard() {
  ProcessOptions opts;
  // The script's own "timeout 8s" ends the program; this only bounds a login profile that hangs.
  opts.timeout = kOpenClawDashboardLimit + std::chrono::seconds(4);
  opts.mergeStderr = true;
  opts.env["ZANU_SEARCH_PATH"] = getEnv("PATH").value_or("");
  // Whatever it printed counts, even when it failed or ran out of time.
  ProcessResult res = runProcess({"bash", "-lc", kOpenClawDashboardScript}, opts);
  return openClawTokenFromDashboardOutput(res.out);
}

std::string resolveOpenClawGatewayToken() {
  if (std::string env = trimSpace(getEnv("OPENCLAW_GATEWAY_TOKEN").value_or("")); !env.empty()) return env;
  if (std::string cfg = readOpenClawTokenFromConfig(); !cfg.empty()) return cfg;
  return readOpenClawTokenFromDashboard();
}

}  // namespace zanu
