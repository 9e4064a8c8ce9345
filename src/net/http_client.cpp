#include "net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/strings.h"

// libcurl makes socket pairs without close-on-exec and never hands them out: one for each
// multi handle's wake-up and one for each name lookup of its threaded resolver, while the
// lookup lasts. This definition takes the place of the C library's for the whole program
// (libcurl's calls resolve to it), so every pair is made with the flag, atomically. A pair
// meant for a child reaches it through dup2, which clears the flag on the copy. It sits in this
// file so that every program using the client links it.
extern "C" int socketpair(int domain, int type, int protocol, int fds[2]) noexcept {
  return static_cast<int>(::syscall(SYS_socketpair, domain, type | SOCK_CLOEXEC, protocol, fds));
}

namespace zanu {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle per thread keeps its connections alive between transfers.
struct ThreadHandle {
  CURL* curl = nullptr;
  CURLM* multi = nullptr;  // drives its transfers (curl_easy_perform would make one per call)
  bool busy = false;
  ~ThreadHandle() {
    if (multi) curl_multi_cleanup(multi);
    if (curl) curl_easy_cleanup(curl);
  }
};

struct Transfer {
  const HttpClientRequest* req = nullptr;
  HttpClientResponse resp;
  bool inHeaders = false;      // inside a header block
  bool headersDelivered = false;
  bool aborted = false;        // onData asked to stop
  bool decoded = false;        // curl is un-gzipping for us
  std::string callbackError;
};

// The URL as it may appear in an error: no user info, no query (tokens travel there).
std::string redactedURL(const std::string& url) {
  std::string out = url.substr(0, url.find_first_of("?#"));
  auto sep = out.find("://");
  size_t from = sep == std::string::npos ? 0 : sep + 3;
  auto at = out.find('@', from);
  auto slash = out.find('/', from);
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) out.erase(from, at + 1 - from);
  return out;
}

void deliverHeaders(Transfer& t) {
  if (t.headersDelivered) return;
  t.headersDelivered = true;
  if (t.decoded && !t.resp.headers.get("Content-Encoding").empty() &&
      !equalFoldASCII(t.resp.headers.get("Content-Encoding"), "identity")) {
    // The body reaches the caller decoded: these no longer describe it.
    t.resp.headers.del("Content-Encoding");
    t.resp.headers.del("Content-Length");
  }
  if (t.req->onHeaders) t.req->onHeaders(t.resp.status, t.resp.headers);
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after 100 Continue or a redirect): start over.
    t.resp.headers = Headers();
    t.resp.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      if (auto code = parseInt64(rest.substr(0, rest.find(' ')))) t.resp.status = static_cast<int>(*code);
    }
    t.inHeaders = true;
    return len;
  }
  if (line.empty()) {
    t.inHeaders = false;
    int s = t.resp.status;
    bool interim = s >= 100 && s < 200;
    bool followed = t.req->followRedirects && isRedirect(s) && t.resp.headers.has("Location");
    if (!interim && !followed) {
      try {
        deliverHeaders(t);
      } catch (const std::exception& e) {
        t.callbackError = e.what();
        return 0;
      }
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && t.inHeaders) {
    t.resp.headers.add(trimChars(line.substr(0, colon), " \t"), trimChars(line.substr(colon + 1), " \t"));
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  try {
    deliverHeaders(t);
    if (!t.req->onData) {
      t.resp.body.append(data, len);
      return len;
    }
    if (!t.req->onData(std::string_view(data, len))) {
      t.aborted = true;
      return 0;
    }
  } catch (const std::exception& e) {
    t.callbackError = e.what();
    return 0;
  }
  return len;
}

// curl_easy_perform on the given multi handle; a cancellable transfer is polled in short slices
// so that the caller's cancellation is seen while nothing arrives.
CURLcode performOn(CURL* curl, CURLM* multi, const HttpClientRequest& req, bool& cancelled) {
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  int running = 1;
  while (running) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (!running) break;
    if (req.cancelled && req.cancelled()) {
      cancelled = true;
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, req.cancelled ? 100 : 1000, nullptr);
  }
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == curl && !cancelled) rc = m->data.result;
  }
  curl_multi_remove_handle(multi, curl);
  return rc;
}

// Every connection's socket closes on exec (curl's own would not), and goes only to an
// address the request allows when it limits them.
curl_socket_t openCheckedSocket(void* clientp, curlsocktype, curl_sockaddr* addr) {
  const auto* req = static_cast<const HttpClientRequest*>(clientp);
  if (!req->allowAddress) return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  char text[INET6_ADDRSTRLEN] = {0};
  bool known = false;
  if (addr->family == AF_INET) {
    known = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_addr, text, sizeof text);
  } else if (addr->family == AF_INET6) {
    known = inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_addr, text, sizeof text);
  }
  if (!known || !req->allowAddress(text)) return CURL_SOCKET_BAD;
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

Result<HttpClientResponse> perform(CURL* curl, CURLM* multi, const HttpClientRequest& req) {
  Transfer t;
  t.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  // An empty proxy means none at all: the *_proxy environment variables must not apply.
  curl_easy_setopt(curl, CURLOPT_PROXY, req.proxy.c_str());
  if (req.proxy.empty() && !req.environmentProxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (req.proxy.empty() && req.environmentProxy) curl_easy_setopt(curl, CURLOPT_PROXY, nullptr);
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (req.followRedirects) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  }
  if (req.insecureSkipVerify) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!req.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, req.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openCheckedSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, const_cast<HttpClientRequest*>(&req));
  if (req.allowAddress) {
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  }

  std::string method = req.method.empty() ? "GET" : req.method;
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (const std::string_view body = req.bodyRef ? *req.bodyRef : std::string_view(req.body);
             method == "GET" && body.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    }
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* list = nullptr;
  bool callerEncoding = false;
  for (const auto& [name, values] : req.headers.all()) {
    if (name == "Accept-Encoding") callerEncoding = true;
    for (const auto& v : values) {
      std::string line = v.empty() ? name + ";" : name + ": " + v;
      list = curl_slist_append(list, line.c_str());
    }
  }
  // No 100-continue round trip; a POST without a type gets none invented.
  if (!req.headers.has("Expect")) list = curl_slist_append(list, "Expect:");
  if (!req.headers.has("Content-Type")) list = curl_slist_append(list, "Content-Type:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (!callerEncoding) {
    // Ask for gzip and hand over the decoded body, unless the caller negotiates itself.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, req.decodeEveryEncoding ? "" : "gzip");
    t.decoded = true;
  }

  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

  bool cancelled = false;
  CURLcode rc = performOn(curl, multi, req, cancelled);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);

  if (req.causeOnlyErrors && rc != CURLE_OK) {
    if (cancelled) return fail("aborted", ErrorKind::Unavailable);
    if (!(t.aborted && rc == CURLE_WRITE_ERROR)) {
      return fail(curl_easy_strerror(rc),
                  rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Unavailable);
    }
  }
  std::string where = method + " " + redactedURL(req.url);
  if (!t.callbackError.empty()) return fail(where + ": " + t.callbackError);
  if (cancelled) return fail(where + ": cancelled by the caller");
  if (rc != CURLE_OK && !(t.aborted && rc == CURLE_WRITE_ERROR)) {
    std::string msg = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    return fail(where + ": " + msg);
  }
  if (!t.headersDelivered && t.resp.status != 0) deliverHeaders(t);
  return std::move(t.resp);
}

}  // namespace

Result<HttpClientResponse> httpDo(const HttpClientRequest& req) {
  globalInit();
  thread_local ThreadHandle th;
  if (th.busy) {
    // Called again from inside a callback on this thread: a handle of its own.
    CURL* curl = curl_easy_init();
    if (!curl) return fail("curl_easy_init failed");
    CURLM* multi = curl_multi_init();
    if (!multi) {
      curl_easy_cleanup(curl);
      return fail("curl_multi_init failed");
    }
    auto res = perform(curl, multi, req);
    if (multi) curl_multi_cleanup(multi);
    curl_easy_cleanup(curl);
    return res;
  }
  if (!th.curl) th.curl = curl_easy_init();
  if (!th.curl) return fail("curl_easy_init failed");
  if (!th.multi) th.multi = curl_multi_init();
  if (!th.multi) return fail("curl_multi_init failed");
  curl_easy_reset(th.curl);
  th.busy = true;
  Result<HttpClientResponse> res = fail("");
  try {
    res = perform(th.curl, th.multi, req);
  } catch (...) {
    th.busy = false;
    throw;
  }
  th.busy = false;
  return res;
}

}  // namespace zanu
