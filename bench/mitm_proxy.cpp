// The intercepting proxy under load, one run: a libcurl client with N parallel transfers, each
// on a new connection, against a TLS upstream in its own process that answers 1 KiB.
// (a) requests/s through the proxy (intercepted, a cached leaf) against the same requests sent
//     directly; mitmdump intercepting the same host when it is installed.
// (b) time to first byte, p50/p99: direct, proxy with a cached leaf, proxy forging a leaf per
//     handshake (leaf_cache_size -1).
// The client runs in a process of its own, on several threads (a libcurl multi each, the
// transfers split between them): one thread's TLS handshakes cap it well below what the proxy
// serves.
// Usage: bench_mitm_proxy [parallel=16] [requests=2000] [client-threads=4]
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <cstring>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "mitm/ca.h"
#include "mitm/server.h"

namespace {

using namespace zanu;
using namespace std::chrono;

// The TLS upstream: keep-alive HTTP/1.1, 1 KiB per reply. Runs in the forked child.
[[noreturn]] void runUpstream(int listenFd, const mitm::Certificate& cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert.leaf.get());
  SSL_CTX_use_PrivateKey(ctx, cert.key.get());
  const std::string body(1024, 'x');
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1024\r\n\r\n" + body;
  for (;;) {
    int fd = accept(listenFd, nullptr, nullptr);
    if (fd < 0) continue;
    // Without it the reply waits on the client's delayed ACK and "direct" reads ~40 ms slower.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([fd, ctx, &reply] {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::string in;
        char buf[8192];
        for (;;) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
          size_t end;
          while ((end = in.find("\r\n\r\n")) != std::string::npos) {
            in.erase(0, end + 4);
            if (SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) <= 0) break;
          }
        }
      }
      SSL_free(ssl);
      close(fd);
    }).detach();
  }
}

struct RunResult {
  double perSecond = 0;
  double ttfbP50 = 0, ttfbP99 = 0;  // milliseconds
  int failures = 0;
};

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

struct ClientPart {
  std::vector<double> ttfb;
  int failures = 0;
};

void runClientPart(const std::string& url, const std::string& proxy, const std::string& caFile, int parallel, int total,
                   ClientPart& out) {
  CURLM* multi = curl_multi_init();
  int started = 0, done = 0;
  auto& ttfb = out.ttfb;
  auto add = [&] {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" = none
    curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
    curl_multi_add_handle(multi, e);
    ++started;
  };
  for (int i = 0; i < parallel && started < total; ++i) add();
  while (done < total) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      long code = 0;
      curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &code);
      if (m->data.result != CURLE_OK || code != 200) ++out.failures;
      curl_off_t start = 0;
      curl_easy_getinfo(m->easy_handle, CURLINFO_STARTTRANSFER_TIME_T, &start);
      ttfb.push_back(static_cast<double>(start) / 1000.0);
      curl_multi_remove_handle(multi, m->easy_handle);
      curl_easy_cleanup(m->easy_handle);
      ++done;
      if (started < total) add();
    }
    if (done < total) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  curl_multi_cleanup(multi);
}

int gClientThreads = 4;

RunResult runClient(const std::string& url, const std::string& proxy, const std::string& caFile, int parallel, int total) {
  int threads = std::max(1, std::min(gClientThreads, parallel));
  std::vector<ClientPart> parts(static_cast<size_t>(threads));
  std::vector<std::thread> workers;
  auto t0 = steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    int p = parallel / threads + (t < parallel % threads ? 1 : 0);
    int n = total / threads + (t < total % threads ? 1 : 0);
    workers.emplace_back(runClientPart, std::cref(url), std::cref(proxy), std::cref(caFile), p, n, std::ref(parts[static_cast<size_t>(t)]));
  }
  for (auto& w : workers) w.join();
  double secs = duration<double>(steady_clock::now() - t0).count();
  RunResult out;
  std::vector<double> ttfb;
  for (auto& part : parts) {
    ttfb.insert(ttfb.end(), part.ttfb.begin(), part.ttfb.end());
    out.failures += part.failures;
  }
  std::sort(ttfb.begin(), ttfb.end());
  out.perSecond = total / secs;
  out.ttfbP50 = ttfb[ttfb.size() / 2];
  out.ttfbP99 = ttfb[std::min(ttfb.size() - 1, ttfb.size() * 99 / 100)];
  return out;
}

// The client runs in a process of its own, as an agent would: in the proxy's process the two
// would share OpenSSL's process-wide locks and slow each other down.
RunResult runClientProcess(const std::string& url, const std::string& proxy, const std::string& caFile, int parallel,
                           int total) {
  std::vector<std::string> args = {"/proc/self/exe", "--client", url, proxy.empty() ? "-" : proxy, caFile,
                                   std::to_string(parallel), std::to_string(total), std::to_string(gClientThreads)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  RunResult r;
  if (std::sscanf(out.c_str(), "%lf %lf %lf %d", &r.perSecond, &r.ttfbP50, &r.ttfbP99, &r.failures) != 4) {
    std::fprintf(stderr, "client process gave no result\n");
    std::exit(1);
  }
  return r;
}

std::shared_ptr<mitm::Server> startProxy(const std::string& home, int64_t leafCache) {
  mitm::Config cfg;
  cfg.enabled = true;
  cfg.httpConnectListen = "127.0.0.1:0";
  cfg.hosts.whitelist = {"localhost"};
  cfg.ca.leafCacheSize = leafCache;
  cfg.ca.certPath = home + "/proxy-ca.crt";
  cfg.ca.keyPath = home + "/proxy-ca.key";
  cfg.applyDefaults();
  mitm::ServerOptions opts;
  opts.proxyKeyPath = home + "/proxy.key";
  opts.maxConnections = 4096;
  auto s = mitm::NewServer(&cfg, nullptr, nullptr, nullptr, opts);
  if (!s || !*s || !(*s)->Start()) {
    std::fprintf(stderr, "proxy did not start\n");
    std::exit(1);
  }
  return *s;
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool portOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

void report(const char* name, const RunResult& r) {
  std::printf("%-28s %9.0f req/s   ttfb p50 %7.2f ms   p99 %7.2f ms   failures %d\n", name, r.perSecond, r.ttfbP50, r.ttfbP99, r.failures);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && !std::strcmp(argv[1], "--client")) {
    gClientThreads = std::atoi(argv[7]);
    curl_global_init(CURL_GLOBAL_ALL);
    std::string proxy = std::strcmp(argv[3], "-") ? argv[3] : "";
    RunResult r = runClient(argv[2], proxy, argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
    std::printf("%f %f %f %d\n", r.perSecond, r.ttfbP50, r.ttfbP99, r.failures);
    return 0;
  }
  int parallel = argc > 1 ? std::atoi(argv[1]) : 16;
  int total = argc > 2 ? std::atoi(argv[2]) : 2000;
  if (argc > 3) gClientThreads = std::atoi(argv[3]);
  char tmpl[] = "/tmp/mitm-bench-XXXXXX";
  std::string home = mkdtemp(tmpl);
  signal(SIGPIPE, SIG_IGN);

  // The upstream's certificate comes from a CA of its own, trusted through SSL_CERT_FILE.
  auto upstreamCA = mitm::LoadOrCreateCA({home + "/upstream-ca.crt", home + "/upstream-ca.key", 16, 1});
  if (!upstreamCA) return 1;
  auto upstreamCert = (*upstreamCA)->SignLeaf("localhost");
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(lfd, 4096);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int upstreamPort = ntohs(a.sin_port);
  pid_t child = fork();
  if (child == 0) runUpstream(lfd, **upstreamCert);
  close(lfd);
  setenv("SSL_CERT_FILE", (home + "/upstream-ca.crt").c_str(), 1);
  curl_global_init(CURL_GLOBAL_ALL);

  std::string url = "https://localhost:" + std::to_string(upstreamPort) + "/v1/bench";
  auto cached = startProxy(home + "/cached", 1024);
  auto perHandshake = startProxy(home + "/fresh", -1);
  auto proxyURL = [](const std::shared_ptr<mitm::Server>& s) {
    return "http://w-1:" + s->proxySecret("w-1") + "@127.0.0.1:" + std::to_string(s->httpPort());
  };

  std::printf("parallel %d over %d client threads, %d requests each, a new connection per request, 1 KiB replies\n", parallel,
              std::max(1, std::min(gClientThreads, parallel)), total);
  runClientProcess(url, "", home + "/upstream-ca.crt", parallel, std::min(total, 200));  // warm-up
  RunResult direct = runClientProcess(url, "", home + "/upstream-ca.crt", parallel, total);
  RunResult known = runClientProcess(url, proxyURL(cached), home + "/cached/proxy-ca.crt", parallel, total);
  RunResult fresh = runClientProcess(url, proxyURL(perHandshake), home + "/fresh/proxy-ca.crt", parallel, total);
  report("direct", direct);
  report("proxy, cached leaf", known);
  report("proxy, leaf per handshake", fresh);
  std::printf("throughput proxy/direct        %.2fx (goal >= 0.5x)\n", known.perSecond / direct.perSecond);
  std::printf("ttfb p50 proxy/direct          %.2fx (goal <= 3x)\n", known.ttfbP50 / direct.ttfbP50);
  std::printf("ttfb p50 new host/known host   %.2fx (goal <= 1.5x)\n", fresh.ttfbP50 / known.ttfbP50);
  if (system("command -v mitmdump >/dev/null 2>&1") != 0) {
    std::printf("mitmdump: not installed, comparison skipped (Debian package mitmproxy)\n");
  } else {
    int port = freePort();
    std::string confdir = home + "/mitmdump";
    pid_t md = fork();
    if (md == 0) {
      execlp("mitmdump", "mitmdump", "-q", "--listen-host", "127.0.0.1", "--listen-port", std::to_string(port).c_str(), "--set",
             ("confdir=" + confdir).c_str(), "--set", ("ssl_verify_upstream_trusted_ca=" + home + "/upstream-ca.crt").c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    std::string mdProxy = "http://127.0.0.1:" + std::to_string(port);
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
      std::this_thread::sleep_for(milliseconds(100));
      up = fileExists(confdir + "/mitmproxy-ca-cert.pem") && portOpen(port);
    }
    if (!up) {
      std::printf("mitmdump: did not start\n");
    } else {
      int mdTotal = std::max(parallel, total / 4);
      RunResult mitmdump = runClientProcess(url, mdProxy, confdir + "/mitmproxy-ca-cert.pem", parallel, mdTotal);
      report("mitmdump", mitmdump);
      std::printf("throughput proxy/mitmdump      %.2fx (goal >= 10x)\n", known.perSecond / mitmdump.perSecond);
    }
    kill(md, SIGTERM);
    waitpid(md, nullptr, 0);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return 0;
}
