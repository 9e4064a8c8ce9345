#include "support/server_process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/outside_addresses.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/eventually.h"
#include "support/paths.h"

namespace zanu::test {

namespace {

// A small key pair made once per test process and written into each server's home, so a
// start does not spend seconds generating a 4096-bit key (that path has tests of its own).
// It is held in memory: the folder it was made in goes at once, as test programs end
// without running static destructors.
struct SharedKeyPair {
  std::string privateKey, publicKey;
  SharedKeyPair() {
    char tmpl[] = "/tmp/zanu-e2e-keys-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    const std::string dir = tmpl;
    ProcessOptions o;
    o.timeout = std::chrono::seconds(60);
    runProcess({"ssh-keygen", "-t", "rsa", "-b", "1024", "-N", "", "-f", dir + "/id_rsa", "-q"}, o);
    auto read = [&](const char* name) {
      std::ifstream in(dir + "/" + name, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    privateKey = read("id_rsa");
    publicKey = read("id_rsa.pub");
    removeTestDir(dir);
  }
};

// Points every outside address of the server at this machine, where nothing answers: a server
// under test resolves no outside name, so no test waits on a lookup that cannot succeed. Host
// names become 127.0.0.2 and URLs keep their paths on its port 1: not the 127.0.0.1 of the
// tests' fake upstreams, which must not pass for an outside service (the server recognises
// some by host). The test's own variables come after.
void pointOutsideAddressesHere() {
  for (const auto& a : outsideAddressTable()) {
    const std::string_view def = a.defaultValue;
    if (def.empty()) continue;  // a digest, not an address
    std::string local = "127.0.0.2";
    if (const size_t scheme = def.find("://"); scheme != std::string_view::npos) {
      const size_t path = def.find('/', scheme + 3);
      local = "http://127.0.0.2:1";
      // The Google rows share one base, to which each adds its own path.
      if (path != std::string_view::npos && a.envVar != "ZANU_GOOGLE_OAUTH_BASE") local += def.substr(path);
    }
    ::setenv(std::string(a.envVar).c_str(), local.c_str(), 1);
  }
}

}  // namespace

void seedSSHKeyPair(const std::string& home) {
  static const SharedKeyPair keys;
  const std::string ssh = home + "/.ssh";
  struct stat st {};
  if (::stat((ssh + "/id_rsa").c_str(), &st) == 0) return;
  ::mkdir(ssh.c_str(), 0700);
  for (const auto& [name, text] : {std::pair{"id_rsa", &keys.privateKey}, std::pair{"id_rsa.pub", &keys.publicKey}}) {
    std::ofstream out(ssh + "/" + name, std::ios::binary);
    out << *text;
  }
  ::chmod((ssh + "/id_rsa").c_str(), 0600);
}

void removeTestDir(const std::string& dir) {
  if (dir.empty()) return;
  // A pane's shell that was just told to end writes its history on the way out, possibly
  // into the folder being removed: try again until nothing is left.
  for (int i = 0; i < 40; ++i) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!std::filesystem::exists(dir, ec)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A bare HTTP GET; true when a status line came back.
// Whether the process itself holds a socket listening on the port: another test's server that
// got the port first answers pings too.
bool listensOn(pid_t pid, int port) {
  std::set<std::string> inodes;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      if (!(f >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode)) continue;
      auto colon = local.rfind(':');
      if (st != "0A" || colon == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return false;
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fdDir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    char buf[64];
    ssize_t n = ::readlink((fdDir + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
    if (n > 0 && inodes.count(std::string(buf, static_cast<size_t>(n)))) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool pingOnce(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = "GET /api/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (writeAll(fd, req)) {
      char buf[64];
      ssize_t n;
      do {
        n = ::read(fd, buf, sizeof buf);
      } while (n < 0 && errno == EINTR);
      ok = n > 12 && std::string(buf, n).starts_with("HTTP/1.1 200");
    }
  }
  ::close(fd);
  return ok;
}
}  // namespace

int freeLoopbackPort() {
  // Below the kernel's ephemeral range (32768 and up here): no connection another test opens,
  // nor a listener bound to port 0, can take the port between this call and the server's bind,
  // or while a test restarts its server on the same port.
  static std::atomic<unsigned> seq{0};
  const unsigned seed = static_cast<unsigned>(::getpid()) * 7919u + seq.fetch_add(1) * 104729u +
                        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (unsigned i = 0; i < 64; ++i) {
    const int port = 20000 + static_cast<int>((seed + i * 2654435761u) % 12000u);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool recvAppend(int fd, std::string& buf) {
  char tmp[65536];
  ssize_t n;
  do {
    n = ::recv(fd, tmp, sizeof tmp, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}

namespace {

// The fields of /proc/<pid>/stat from the third on (the state), read after the command's
// closing ")", which may itself hold spaces; none when the process is gone.
std::vector<std::string> procStatFields(const std::string& pid) {
  std::string stat = zanu::readFile("/proc/" + pid + "/stat").value_or("");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  return zanu::splitFields(std::string_view(stat).substr(close + 1));
}

}  // namespace

int64_t processCpuTicks(int pid) {
  // Fields 14 and 15: utime and stime.
  auto f = procStatFields(std::to_string(pid));
  return f.size() < 13 ? 0 : std::atoll(f[11].c_str()) + std::atoll(f[12].c_str());
}

int openDescriptorCount(int pid) {
  int n = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

static std::string procFile(int pid, const char* name) {
  return "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/" + name;
}

std::map<int, std::string> openDescriptors(int pid) {
  std::map<int, std::string> out;
  const std::string dir = procFile(pid, "fd");
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[4096];
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
    if (n < 0) continue;
    const int fd = std::atoi(e->d_name);
    if (pid == 0 && fd == ::dirfd(d)) continue;  // the listing itself
    out[fd] = std::string(target, static_cast<size_t>(n));
  }
  ::closedir(d);
  return out;
}

std::map<int, std::string> inheritableDescriptors(int pid) {
  std::map<int, std::string> out;
  for (const auto& [fd, what] : openDescriptors(pid)) {
    // The "flags:" line of fdinfo is octal and carries O_CLOEXEC for a close-on-exec descriptor.
    const std::string info = readFile(procFile(pid, "fdinfo") + "/" + std::to_string(fd)).value_or("");
    const size_t at = info.find("flags:");
    if (at == std::string::npos) continue;  // closed meanwhile
    const long flags = std::strtol(info.c_str() + at + 6, nullptr, 8);
    if ((flags & O_CLOEXEC) == 0) out[fd] = what;
  }
  return out;
}

namespace {

// The rows of one /proc/<pid>/net table, split into fields, header dropped.
std::vector<std::vector<std::string>> netTable(int pid, const std::string& name) {
  std::vector<std::vector<std::string>> rows;
  const auto text = readFile(procFile(pid, "net") + "/" + name);
  if (!text) return rows;
  auto lines = splitString(*text, "\n");
  for (size_t i = 1; i < lines.size(); ++i) {
    auto f = splitFields(lines[i]);
    if (!f.empty()) rows.push_back(std::move(f));
  }
  return rows;
}

// "0100007F:1F90" as "127.0.0.1:8080"; an IPv6 address stays in its /proc spelling.
std::string procAddress(const std::string& hex) {
  auto colon = hex.find(':');
  if (colon == std::string::npos) return hex;
  const std::string port = std::to_string(std::strtol(hex.substr(colon + 1).c_str(), nullptr, 16));
  if (colon != 8) return "[" + hex.substr(0, colon) + "]:" + port;
  const uint32_t a = static_cast<uint32_t>(std::strtoul(hex.substr(0, 8).c_str(), nullptr, 16));
  return fmt::format("{}.{}.{}.{}:{}", a & 0xff, (a >> 8) & 0xff, (a >> 16) & 0xff, a >> 24, port);
}

// The peer of a unix socket, as `ss` reports it (the kernel's tables do not name it).
std::string unixPeerInode(const std::string& inode) {
  auto ss = runProcess({"ss", "-xan"}, {.timeout = std::chrono::seconds(10)});
  for (const auto& line : splitString(ss.out, "\n")) {
    auto f = splitFields(line);
    // Netid State Recv-Q Send-Q Local Port Peer Port: the ports of unix sockets are inodes.
    if (f.size() >= 8 && f[5] == inode) return f[7];
  }
  return "";
}

}  // namespace

std::string describeDescriptor(int pid, const std::string& target) {
  if (!target.starts_with("socket:[")) {
    if (target.starts_with("pipe:[")) return target + " (a pipe)";
    if (target.starts_with("anon_inode:")) return target;
    return target + " (a file)";
  }
  const std::string inode = target.substr(8, target.size() - 9);
  for (const auto& row : netTable(pid, "unix")) {
    // Num RefCount Protocol Flags Type St Inode [Path]
    if (row.size() < 7 || row[6] != inode) continue;
    const std::string type = row[4] == "0001" ? "stream" : row[4] == "0002" ? "datagram" : "seqpacket";
    std::string out = target + " unix " + type + " socket, " + (row.size() > 7 ? "bound to " + row[7] : "unnamed");
    const std::string peer = unixPeerInode(inode);
    if (peer.empty() || peer == "0") return out + ", no peer";
    for (const auto& [fd, what] : openDescriptors(pid)) {
      if (what == "socket:[" + peer + "]") return out + fmt::format(", its peer is fd {} of the same process (a socket pair)", fd);
    }
    return out + ", its peer socket:[" + peer + "] is not in this process";
  }
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    for (const auto& row : netTable(pid, table)) {
      // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
      if (row.size() < 10 || row[9] != inode) continue;
      const bool listening = std::string_view(table).starts_with("tcp") && row[3] == "0A";
      return fmt::format("{} {} socket {} {} {}", target, table, procAddress(row[1]), listening ? "listening" : "to",
                         listening ? "" : procAddress(row[2]));
    }
  }
  for (const auto& row : netTable(pid, "netlink")) {
    if (!row.empty() && row.back() == inode) return target + " netlink socket";
  }
  return target + " socket of another family";
}

int64_t procStatusField(int pid, std::string_view field) {
  std::ifstream in(procFile(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':')
      return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

void resetPeakRSS(int pid) { std::ofstream(procFile(pid, "clear_refs")) << "5"; }

namespace {

// The processes of the given sessions still alive (their /proc/<pid>/stat names the session).
std::vector<pid_t> processesInSessions(const std::set<pid_t>& sessions) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Fields 3 and 6: the state and the session.
    auto f = procStatFields(name);
    if (f.size() < 4 || f[0] == "Z") continue;
    if (sessions.contains(static_cast<pid_t>(std::atol(f[3].c_str())))) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace

void killPrivateTmux(const std::string& tmuxDir) {
  if (!zanu::fileExists(tmuxDir + "/tmux-" + std::to_string(::getuid()))) return;
  zanu::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(5);
  opts.env["TMUX_TMPDIR"] = tmuxDir;
  // Each pane leads a session of its own: whatever runs there (the shell, a program it started)
  // may still write into the test's folder after the server is gone, so they are waited for,
  // and killed when slow, before the folder can be removed.
  std::set<pid_t> sessions;
  auto panes = zanu::runProcess({"tmux", "list-panes", "-a", "-F", "#{pane_pid}"}, opts);
  for (const auto& line : zanu::splitFields(panes.out)) {
    if (auto pid = zanu::parseInt64(line); pid && *pid > 1) sessions.insert(static_cast<pid_t>(*pid));
  }
  zanu::runProcess({"tmux", "kill-server"}, opts);
  if (sessions.empty()) return;
  const auto hangUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  bool killed = false;
  (void)eventually(
      [&] {
        auto left = processesInSessions(sessions);
        if (!left.empty() && !killed && std::chrono::steady_clock::now() > hangUp) {
          for (pid_t p : left) ::kill(p, SIGKILL);
          killed = true;
        }
        return left.empty();
      },
      std::chrono::seconds(5));
}

std::string serverTmuxDir(const std::string& home) { return home + "/.tmux-tmp"; }

ServerProcess::ServerProcess(std::string home, std::vector<std::string> args,
                             std::map<std::string, std::string> env)
    : home_(std::move(home)), args_(std::move(args)), env_(std::move(env)) {
  static std::atomic<int> seq{0};
  std::string tag = std::to_string(::getpid()) + "-" + std::to_string(seq++);
  outPath_ = home_ + "/.server-" + tag + ".out";
  errPath_ = home_ + "/.server-" + tag + ".err";
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (pid_ > 0 && !env_.contains("TMUX_TMPDIR")) killPrivateTmux(serverTmuxDir(home_));
}

bool ServerProcess::start() {
  seedSSHKeyPair(home_);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The server starts with what a shell gives it: none of this test's descriptors.
    ::closefrom(3);
    ::setenv("HOME", home_.c_str(), 1);
    std::string tmuxDir = serverTmuxDir(home_);
    ::mkdir(tmuxDir.c_str(), 0700);
    ::setenv("TMUX_TMPDIR", tmuxDir.c_str(), 1);
    ::unsetenv("TMUX");
    if (descriptorLimit_ > 0) {
      rlimit lim{descriptorLimit_, descriptorLimit_};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ::unsetenv("ZANU_API_TOKEN");
    ::unsetenv("PORT");
    ::unsetenv("K_SERVICE");
    pointOutsideAddressesHere();
    for (const auto& [k, v] : env_) {
      if (v.empty()) ::unsetenv(k.c_str());
      else ::setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> argv;
    // A benchmark may run another build of the server beside this one's.
    const char* other = std::getenv("ZANU_TEST_BINARY");
    std::string bin = other && *other ? other : zanuBinaryPath();
    argv.push_back(bin.data());
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  return true;
}

bool ServerProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

bool ServerProcess::waitReady(const std::string& host, int port, int timeoutMs) {
  bool ready = false;
  eventually([&] {
    if (!running()) return true;
    ready = pingOnce(host, port) && listensOn(pid_, port);
    return ready;
  }, std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(50));
  return ready;
}

bool startOnFreePort(std::unique_ptr<ServerProcess>& server, int& port, const std::string& home,
                     std::vector<std::string> args, const std::map<std::string, std::string>& env,
                     const std::string& host, uint64_t descriptorLimit) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = freeLoopbackPort();
    std::vector<std::string> withPort = args;
    withPort.push_back("--port");
    withPort.push_back(std::to_string(port));
    server = std::make_unique<ServerProcess>(home, withPort, env);
    server->limitDescriptors(descriptorLimit);
    if (!server->start()) return false;
    if (server->waitReady(host, port)) return true;
    if (server->running()) return false;  // up but not serving: not a port race
  }
  return false;
}

int ServerProcess::wait(int timeoutMs) {
  eventually([&] { return !running(); }, std::chrono::milliseconds(timeoutMs));
  return running() ? -1 : status_;
}

void ServerProcess::signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::string ServerProcess::stderrText() const { return slurp(errPath_); }
std::string ServerProcess::stdoutText() const { return slurp(outPath_); }

RunResult runBinary(const std::string& home, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, int timeoutMs) {
  ServerProcess p(home, args, env);
  RunResult r;
  if (!p.start()) return r;
  r.status = p.wait(timeoutMs);
  r.out = p.stdoutText();
  r.err = p.stderrText();
  return r;
}

}  // namespace zanu::test
