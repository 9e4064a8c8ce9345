// SMTP submission on libcurl: implicit TLS ("smtps://"), STARTTLS, or plain where asked.
#include <curl/curl.h>
#include <sys/socket.h>

#include <cstring>

#include "audit/mailer.h"
#include "base/strings.h"

namespace zanu::audit {

namespace {

bool loopbackHost(const std::string& h) {
  return h == "localhost" || h == "::1" || h.starts_with("127.");
}

struct Upload {
  const std::string* data;
  size_t pos = 0;
};

size_t readBody(char* buf, size_t size, size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  size_t want = std::min(size * n, u->data->size() - u->pos);
  std::memcpy(buf, u->data->data() + u->pos, want);
  u->pos += want;
  return want;
}

// The connection closes on exec like every descriptor of the server (curl's own would not).
curl_socket_t openCloseOnExecSocket(void*, curlsocktype, curl_sockaddr* addr) {
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

std::string angle(const std::string& a) { return "<" + a + ">"; }

// SMTP lines end in CR LF; a body's bare line feeds are widened (curl only dot-stuffs).
std::string crlfLines(const std::string& m) {
  std::string out;
  out.reserve(m.size() + m.size() / 32);
  for (size_t i = 0; i < m.size(); i++) {
    if (m[i] == '\n' && (i == 0 || m[i - 1] != '\r')) out += '\r';
    out += m[i];
  }
  return out;
}

}  // namespace

Status smtpDialer::send(const std::string& from, const std::vector<std::string>& to,
                        const std::string& message) const {
  std::string m = mode();
  bool implicit = m == "implicit";
  bool loopback = loopbackHost(host);
  // Credentials travel only over TLS or to this machine.
  if (!username.empty() && m != "implicit" && m != "starttls" && !loopback)
    return fail("smtp auth: unencrypted connection");
  CURL* c = curl_easy_init();
  if (!c) return fail("smtp client: curl init failed");
  std::string url = std::string(implicit ? "smtps://" : "smtp://") + address();
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string wire = crlfLines(message);
  Upload up{&wire};
  struct curl_slist* rcpt = nullptr;
  for (const auto& r : to) rcpt = curl_slist_append(rcpt, angle(headerSafe(r)).c_str());
  std::string mailFrom = angle(headerSafe(from));
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openCloseOnExecSocket);
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mailFrom.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(wire.size()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(replyTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(totalTimeout.count()));
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  if (m == "starttls") {
    // Away from this machine the incident is never mailed in clear.
    curl_easy_setopt(c, CURLOPT_USE_SSL, loopback ? static_cast<long>(CURLUSESSL_TRY) : static_cast<long>(CURLUSESSL_ALL));
  } else if (!implicit) {
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
  }
  if (!username.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    curl_easy_setopt(c, CURLOPT_SASL_IR, 1L);
  }
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(rcpt);
  curl_easy_cleanup(c);
  if (rc == CURLE_OK) return {};
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  switch (rc) {
    case CURLE_USE_SSL_FAILED:
      return fail("smtp: server does not offer STARTTLS");
    case CURLE_LOGIN_DENIED:
      return fail("smtp auth: " + detail);
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      if (implicit) return fail("smtp tls dial " + address() + ": " + detail);
      return fail("smtp dial " + address() + ": " + detail);
    case CURLE_OPERATION_TIMEDOUT:
      return fail("smtp: timed out: " + detail, ErrorKind::Timeout);
    default:
      return fail("smtp: " + detail);
  }
}

}  // namespace zanu::audit
