#pragma once
// Local stand-ins for the outside world of the interception proxy: a test CA with a server
// certificate for localhost, a TLS front that puts a plain fake upstream behind TLS, and a
// scripted SOCKS5 server that relays to its target.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zanu::test {

// A CA made in the test, and a server certificate it signed for localhost and 127.0.0.1.
struct TestCA {
  std::string caPEM;
  std::string serverCertPEM;
  std::string serverKeyPEM;
  // Writes the CA certificate into dir and returns its path (for SSL_CERT_FILE or --cacert).
  std::string writeCA(const std::string& dir) const;
  static TestCA make(const std::string& commonName = "zanu test CA");
};

// Accepts TLS on 127.0.0.1 with the given certificate and relays the plain bytes to
// 127.0.0.1:backendPort, both ways, as they come.
class TlsFront {
 public:
  TlsFront(int backendPort, const std::string& certPEM, const std::string& keyPEM);
  ~TlsFront();
  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void serve(int fd);
  int backendPort_;
  int listenFd_ = -1;
  int port_ = 0;
  void* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> live_{0};
  std::thread acceptor_;
};

// A SOCKS5 server on 127.0.0.1: answers with replyCode (0 connects to the target and relays),
// and records what each client asked for.
class FakeSocks5 {
 public:
  explicit FakeSocks5(unsigned char replyCode = 0, bool requireAuth = false);
  ~FakeSocks5();
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  struct Seen {
    unsigned char atyp = 0;
    std::string addr;  // raw address bytes (name for type 3)
    int port = 0;
    std::string user, pass;
  };
  std::vector<Seen> requests() const;
  int connections() const { return connections_.load(); }

 private:
  void serve(int fd);
  unsigned char reply_;
  bool requireAuth_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> live_{0};
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread acceptor_;
};

// Relays bytes between two descriptors until either side ends (closes both).
void relayFds(int a, int b, const std::atomic<bool>* stop = nullptr);

}  // namespace zanu::test
