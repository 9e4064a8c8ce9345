#pragma once
// Starts the real zanu-code binary for end-to-end tests, with its own HOME and tmux socket.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zanu::test {

// A port that was free a moment ago on 127.0.0.1, outside the range the kernel hands out to
// connections and port-0 listeners, so it stays free for a server started (or restarted) on it.
int freeLoopbackPort();
// A blocking TCP connection to 127.0.0.1:port with Nagle off (-1 when it fails).
int connectLoopback(int port);
// One recv of up to 64 KiB appended to buf; false on close or error (retried after a signal).
bool recvAppend(int fd, std::string& buf);
// How many descriptors process pid has open.
int openDescriptorCount(int pid);
// What each descriptor of process pid (0: this one) is, as its /proc link reads
// ("socket:[123]", "/dev/pts/4", a file's path); a descriptor that closes while it is read is left out.
std::map<int, std::string> openDescriptors(int pid);
// The descriptors of process pid that a program it starts would inherit (close-on-exec not set).
std::map<int, std::string> inheritableDescriptors(int pid);
// What descriptor target (as openDescriptors reads it) of process pid is: a socket's family,
// type and ends (for a unix socket, its peer and whether that is in the same process), a pipe,
// a file.
std::string describeDescriptor(int pid, const std::string& target);
// A field of /proc/<pid>/status as its number ("VmRSS" and "VmHWM" in kB, "Threads"); -1 when
// absent. pid 0 is this process.
int64_t procStatusField(int pid, std::string_view field);
// Starts a new peak for process pid (0: this one): its VmHWM falls back to its resident size.
void resetPeakRSS(int pid);
// The process's user and system CPU time in clock ticks (utime + stime of /proc/<pid>/stat,
// threads that ended included); 0 when it cannot be read.
int64_t processCpuTicks(int pid);

// Writes a small RSA key pair, made once per test program, into home/.ssh (unless one is
// there): the server otherwise spends seconds making its own.
void seedSSHKeyPair(const std::string& home);
// Removes a test's folder, also when a pane's shell ending beside it still writes into it.
void removeTestDir(const std::string& dir);
// Ends the tmux server on the socket folder tmuxDir, if one is there. The server leaves its
// tmux server running when it ends (agents outlive a restart); a test's must not outlive it.
void killPrivateTmux(const std::string& tmuxDir);
// The socket folder a ServerProcess gives its server.
std::string serverTmuxDir(const std::string& home);

class ServerProcess {
 public:
  // home: the HOME the server sees; env adds or replaces variables (an empty value unsets).
  // Every outside address points at this machine, where nothing answers, unless env names it.
  ServerProcess(std::string home, std::vector<std::string> args,
                std::map<std::string, std::string> env = {});
  // Ends the server and the tmux server it started.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The server starts with at most n open descriptors (soft and hard limit; 0: as this process).
  void limitDescriptors(uint64_t n) { descriptorLimit_ = n; }
  bool start();
  // Waits until GET /api/ping answers on host:port (or the process ends). Start-up provisions
  // the home first (dotfiles, the built-in workers and their panes), so the bound is generous.
  bool waitReady(const std::string& host, int port, int timeoutMs = 60000);
  // Waits for the process to end; returns its exit status (-1 if still running at the end).
  int wait(int timeoutMs = 10000);
  void signal(int sig);
  bool running();
  std::string stderrText() const;  // everything the server logged so far
  std::string stdoutText() const;
  int pid() const { return pid_; }

 private:
  std::string home_;
  std::vector<std::string> args_;
  std::map<std::string, std::string> env_;
  std::string outPath_, errPath_;
  int pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  uint64_t descriptorLimit_ = 0;
};

// Starts the binary on a free port of host (args gain "--port N") and waits until it serves.
// A test running beside this one may take the free port first: the server then ends, and
// another port is tried. `server` holds the last server either way, for its log.
// descriptorLimit: as ServerProcess::limitDescriptors.
bool startOnFreePort(std::unique_ptr<ServerProcess>& server, int& port, const std::string& home,
                     std::vector<std::string> args, const std::map<std::string, std::string>& env = {},
                     const std::string& host = "127.0.0.1", uint64_t descriptorLimit = 0);

// Runs the binary to its end and returns (status, stdout, stderr).
struct RunResult {
  int status = -1;
  std::string out, err;
};
RunResult runBinary(const std::string& home, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {}, int timeoutMs = 30000);

}  // namespace zanu::test
