#include "tls_fixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/files.h"

namespace zanu::test {

namespace {

std::string pemOfCert(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  std::string s(d, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string pemOfKey(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  std::string s(d, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

void addExt(X509* x, X509* issuer, int nid, const char* v) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, v);
  if (!e) throw std::runtime_error("test CA: extension");
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

X509* newCert(const char* cn, EVP_PKEY* pub, long serial) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 30);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_pubkey(x, pub);
  return x;
}

int listenLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0) throw std::runtime_error("fixture listen");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connectTo(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int out = -1;
  for (addrinfo* ai = res; ai && out < 0; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) out = fd;
    else if (fd >= 0) close(fd);
  }
  freeaddrinfo(res);
  return out;
}

bool readAll(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool sendAll(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Accept loop shared by the fixtures: polls so the destructor can stop it.
template <class Fn>
void acceptLoop(int listenFd, std::atomic<bool>& stop, std::atomic<int>& live, Fn serve) {
  while (!stop.load()) {
    pollfd p{listenFd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++live;
    std::thread([fd, &live, serve] {
      serve(fd);
      --live;
    }).detach();
  }
}

void waitNoLive(std::atomic<int>& live) {
  for (int i = 0; i < 500 && live.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

TestCA TestCA::make(const std::string& commonName) {
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  X509* ca = newCert(commonName.c_str(), caKey, 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  addExt(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, caKey, EVP_sha256());

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* leaf = newCert("localhost", key, 2);
  X509_set_issuer_name(leaf, X509_get_subject_name(ca));
  addExt(leaf, ca, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  addExt(leaf, ca, NID_ext_key_usage, "serverAuth");
  addExt(leaf, ca, NID_authority_key_identifier, "keyid:always");
  X509_sign(leaf, caKey, EVP_sha256());

  TestCA out{pemOfCert(ca), pemOfCert(leaf), pemOfKey(key)};
  X509_free(ca);
  X509_free(leaf);
  EVP_PKEY_free(caKey);
  EVP_PKEY_free(key);
  return out;
}

std::string TestCA::writeCA(const std::string& dir) const {
  std::string path = dir + "/test-ca.pem";
  if (!writeFileAtomic(path, caPEM, 0644)) throw std::runtime_error("write test CA");
  return path;
}

// --- TLS front ---

TlsFront::TlsFront(int backendPort, const std::string& certPEM, const std::string& keyPEM) : backendPort_(backendPort) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    throw std::runtime_error("tls front: certificate");
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  ctx_ = ctx;
  listenFd_ = listenLoopback(port_);
  acceptor_ = std::thread([this] { acceptLoop(listenFd_, stop_, live_, [this](int fd) { serve(fd); }); });
}

TlsFront::~TlsFront() {
  stop_ = true;
  acceptor_.join();
  waitNoLive(live_);
  close(listenFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsFront::serve(int fd) {
  ++connections_;
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  int back = -1;
  if (SSL_accept(ssl) == 1) back = connectTo("127.0.0.1", backendPort_);
  if (back >= 0) {
    // One thread owns the TLS object: it waits on both sockets and moves what comes.
    char buf[16384];
    bool open = true;
    while (open && !stop_.load()) {
      if (SSL_pending(ssl) == 0) {
        pollfd p[2] = {{fd, POLLIN, 0}, {back, POLLIN, 0}};
        if (poll(p, 2, 50) <= 0) continue;
        if (p[1].revents) {
          ssize_t n = recv(back, buf, sizeof buf, 0);
          if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
        }
        if (!p[0].revents) continue;
      }
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      open = sendAll(back, buf, static_cast<size_t>(n));
    }
    close(back);
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(fd);
}

// --- SOCKS5 ---

FakeSocks5::FakeSocks5(unsigned char replyCode, bool requireAuth) : reply_(replyCode), requireAuth_(requireAuth) {
  listenFd_ = listenLoopback(port_);
  acceptor_ = std::thread([this] { acceptLoop(listenFd_, stop_, live_, [this](int fd) { serve(fd); }); });
}

FakeSocks5::~FakeSocks5() {
  stop_ = true;
  acceptor_.join();
  waitNoLive(live_);
  close(listenFd_);
}

std::vector<FakeSocks5::Seen> FakeSocks5::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void FakeSocks5::serve(int fd) {
  ++connections_;
  Seen s;
  unsigned char g[2];
  unsigned char methods[255];
  bool ok = readAll(fd, g, 2) && readAll(fd, methods, g[1]);
  // A server that wants credentials picks user name and password whatever was offered.
  if (ok && requireAuth_) {
    sendAll(fd, "\x05\x02", 2);
    unsigned char h[2];
    ok = readAll(fd, h, 2);
    s.user.resize(h[1]);
    ok = ok && readAll(fd, s.user.data(), h[1]);
    unsigned char plen = 0;
    ok = ok && readAll(fd, &plen, 1);
    s.pass.resize(plen);
    ok = ok && readAll(fd, s.pass.data(), plen) && sendAll(fd, "\x01\x00", 2);
  } else if (ok) {
    sendAll(fd, "\x05\x00", 2);
  }
  unsigned char req[4];
  ok = ok && readAll(fd, req, 4);
  if (ok) {
    s.atyp = req[3];
    size_t n = req[3] == 1 ? 4 : req[3] == 4 ? 16 : 0;
    if (req[3] == 3) {
      unsigned char len = 0;
      ok = readAll(fd, &len, 1);
      n = len;
    }
    s.addr.resize(n);
    unsigned char port[2];
    ok = ok && readAll(fd, s.addr.data(), n) && readAll(fd, port, 2);
    s.port = (port[0] << 8) | port[1];
  }
  if (ok) {
    std::lock_guard lock(mu_);
    seen_.push_back(s);
  }
  int target = -1;
  if (ok && reply_ == 0) {
    std::string host = s.addr;
    if (s.atyp == 1) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, s.addr.data(), text, sizeof text);
      host = text;
    } else if (s.atyp == 4) {
      char text[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, s.addr.data(), text, sizeof text);
      host = text;
    }
    target = connectTo(host, s.port);
  }
  if (ok) {
    unsigned char rep[10] = {5, static_cast<unsigned char>(target >= 0 || reply_ != 0 ? reply_ : 5), 0, 1, 0, 0, 0, 0, 0, 0};
    sendAll(fd, rep, sizeof rep);
  }
  if (target >= 0) relayFds(fd, target, &stop_);
  else close(fd);
}

void relayFds(int a, int b, const std::atomic<bool>* stop) {
  char buf[16384];
  while (!stop || !stop->load()) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(p, 2, 100) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!p[i].revents) continue;
      ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !sendAll(p[1 - i].fd, buf, static_cast<size_t>(n))) done = true;
    }
    if (done) break;
  }
  close(a);
  close(b);
}

}  // namespace zanu::test
