#include "audit/mailer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "audit/policy.h"
#include "audit/redact.h"
#include "base/base64.h"
#include "base/env.h"
#include "base/files.h"
#include "base/guarded.h"
#include "base/json.h"
#include "base/log.h"
#include "base/outside_addresses.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "net/http_client.h"

namespace zanu::audit {

namespace {
Guarded<std::string>& kindSlot() {
  static Guarded<std::string>* g = [] {
    auto* x = new Guarded<std::string>();
    x->set("file");
    return x;
  }();
  return *g;
}

std::string cutBody(const std::string& b, size_t n) { return b.size() > n ? b.substr(0, n) : b; }

std::string dbDirOfHome() {
  std::string home = homeDir();
  if (home.empty()) return "";
  return pathJoin({home, "zanu-ai", "db"});
}

std::vector<std::string> safeList(const std::vector<std::string>& to) {
  std::vector<std::string> out;
  for (const auto& t : to) out.push_back(headerSafe(t));
  return out;
}
}  // namespace

std::string activeMailerKind() { return kindSlot().get(); }
void setActiveMailerKind(std::string kind) { kindSlot().set(std::move(kind)); }

std::string headerSafe(const std::string& v) {
  std::string out;
  out.reserve(v.size());
  for (unsigned char c : v)
    if (c >= 0x20 && c != 0x7F) out += static_cast<char>(c);
  return out;
}

std::string encodeSubject(const std::string& subject) {
  bool needs = false;
  for (unsigned char c : subject)
    if ((c < ' ' || c > '~') && c != '\t') needs = true;
  if (!needs) return subject;
  // Encoded words of at most 75 characters, never splitting a UTF-8 sequence.
  static const char* hex = "0123456789ABCDEF";
  const std::string open = "=?utf-8?q?", close = "?=";
  const size_t maxContent = 75 - open.size() - close.size();
  std::string out, word;
  size_t i = 0;
  while (i < subject.size()) {
    unsigned char lead = subject[i];
    size_t len = 1;
    if (lead >= 0xF0) len = 4;
    else if (lead >= 0xE0) len = 3;
    else if (lead >= 0xC0) len = 2;
    len = std::min(len, subject.size() - i);
    std::string enc;
    for (size_t k = 0; k < len; k++) {
      unsigned char c = subject[i + k];
      if (c == ' ') enc += '_';
      else if (c >= '!' && c <= '~' && c != '=' && c != '?' && c != '_') enc += static_cast<char>(c);
      else {
        enc += '=';
        enc += hex[c >> 4];
        enc += hex[c & 15];
      }
    }
    if (!word.empty() && word.size() + enc.size() > maxContent) {
      if (!out.empty()) out += ' ';
      out += open + word + close;
      word.clear();
    }
    word += enc;
    i += len;
  }
  if (!out.empty()) out += ' ';
  out += open + word + close;
  return out;
}

std::string renderEMLFile(const std::vector<std::string>& to, const std::string& subject, const std::string& body,
                          const std::string& eventID, const std::string& agentID, const std::string& severity) {
  std::string t;
  t += "To: " + joinStrings(safeList(to), ", ") + "\r\n";
  t += "Subject: " + headerSafe(subject) + "\r\n";
  t += "X-Zanu-Audit-Event: " + headerSafe(eventID) + "\r\n";
  t += "X-Zanu-Audit-Agent: " + headerSafe(agentID) + "\r\n";
  t += "X-Zanu-Audit-Severity: " + headerSafe(severity) + "\r\n";
  t += "X-Zanu-Audit-Generated-At: " + formatRFC3339(nowTime(), true) + "\r\n";
  t += "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  t += body;
  if (body.empty() || body.back() != '\n') t += "\n";
  return t;
}

std::string buildRFC822(const std::string& from, const std::vector<std::string>& to, const std::string& subject,
                        const std::string& body, const std::string& eventID, const std::string& agentID,
                        const std::string& severity) {
  std::string t;
  t += "From: " + from + "\r\n";
  t += "To: " + joinStrings(safeList(to), ", ") + "\r\n";
  t += "Subject: " + encodeSubject(headerSafe(subject)) + "\r\n";
  t += "X-Zanu-Audit-Event: " + headerSafe(eventID) + "\r\n";
  t += "X-Zanu-Audit-Agent: " + headerSafe(agentID) + "\r\n";
  t += "X-Zanu-Audit-Severity: " + headerSafe(severity) + "\r\n";
  t += "MIME-Version: 1.0\r\n";
  t += "Content-Type: text/plain; charset=utf-8\r\n";
  t += "Content-Transfer-Encoding: 8bit\r\n\r\n";
  t += body;
  if (body.empty() || body.back() != '\n') t += "\r\n";
  return t;
}

Status FileMailer::Send(const EmailMessage& m) {
  // The event id names the file: nothing else may steer where it lands.
  if (!isPlainIdentifier(m.EventID)) return fail("audit: invalid event id " + quoteQ(m.EventID), ErrorKind::BadRequest);
  // own-place: the server's state (mail settings and outbox, 0700)
  if (auto st = mkdirAll(OutputDir, 0700); !st) return st;
  std::string path = pathJoin({OutputDir, m.EventID + ".eml"});
  std::string tmp = path + ".tmp";
  // own-place: the server's state (mail settings and outbox, 0700)
  if (auto st = writeFileDirect(tmp, renderEMLFile(m.To, m.Subject, m.Body, m.EventID, m.AgentID, m.Severity), 0600,
                                false);
      !st)
    return st;
  ::chmod(tmp.c_str(), 0600);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("rename " + tmp + " " + path + ": " + errnoText(err));
  }
  return {};
}

// ---- Resend ----

resendSender newResendClient(const std::string& apiKey) {
  return [apiKey](const resendRequest& r) -> Result<std::string> {
    Json body = Json::object();
    body["from"] = r.from;
    body["to"] = r.to;
    body["subject"] = r.subject;
    body["text"] = r.text;
    Json headers = Json::object();
    for (const auto& [k, v] : r.headers) headers[k] = v;
    body["headers"] = headers;
    if (!r.reply_to.empty()) body["reply_to"] = r.reply_to;
    HttpClientRequest req;
    req.method = "POST";
    req.url = outsideAddress(OutsideAddress::ResendAPI) + "/emails";
    req.headers.set("Authorization", "Bearer " + apiKey);
    req.headers.set("Content-Type", "application/json");
    req.body = toJSON(body);
    req.timeout = std::chrono::seconds(15);
    req.causeOnlyErrors = true;
    auto resp = httpDo(req);
    if (!resp) return fail("resend: " + resp.error().message);
    if (resp->status < 200 || resp->status > 299)
      return fail("resend http " + std::to_string(resp->status) + ": " + cutBody(resp->body, 200));
    auto j = parseJSON(resp->body);
    return j && j->is_object() ? getString(*j, "id") : std::string();
  };
}

Status ResendMailer::Send(const EmailMessage& m) {
  if (from_.empty()) return fail("resend: From address required");
  if (m.To.empty()) return fail("resend: empty recipient list");
  resendRequest r;
  r.from = from_;
  r.to = m.To;
  r.subject = m.Subject;
  r.text = m.Body;
  r.headers = {{"X-Zanu-Audit-Event", headerSafe(m.EventID)},
               {"X-Zanu-Audit-Agent", headerSafe(m.AgentID)},
               {"X-Zanu-Audit-Severity", headerSafe(m.Severity)}};
  r.reply_to = replyTo_;
  auto id = sender_(r);
  if (!id) return std::unexpected(id.error());
  logf("[audit] resend message_id={} event={} recipients={}", *id, m.EventID, m.To.size());
  return {};
}

std::optional<std::pair<resendCredentials, std::string>> loadResendCredentials() {
  std::string key = trimSpace(envOr("ZANU_RESEND_API_KEY", ""));
  if (!key.empty())
    return std::pair{resendCredentials{key, trimSpace(envOr("ZANU_RESEND_FROM", "")),
                                       trimSpace(envOr("ZANU_RESEND_REPLY_TO", ""))},
                     std::string("env")};
  std::string dir = dbDirOfHome();
  if (dir.empty()) return std::nullopt;
  std::string path = pathJoin({dir, "email.json"});
  auto text = readFile(path);  // own-place: the server's state (mail settings and outbox, 0700)
  if (!text) return std::nullopt;
  auto j = parseJSON(*text);
  if (!j || !j->is_object()) {
    logf("[audit] parse {} failed: {}", path, j ? "not a JSON object" : "invalid JSON");
    return std::nullopt;
  }
  resendCredentials c{getString(*j, "api_key"), getString(*j, "from_address"), getString(*j, "reply_to")};
  if (isBlank(c.api_key)) return std::nullopt;
  return std::pair{c, std::string("file")};
}

std::string resolveEmailFrom(const Policy* p, const resendCredentials* c) {
  if (p) {
    std::string f = trimSpace(p->incident_response.email_from);
    if (!f.empty()) return f;
  }
  if (c) return trimSpace(c->from_address);
  return "";
}

// ---- Gmail ----

std::optional<gmailCredentials> loadGmailFromDB(const std::string& dir) {
  // own-place: the server's state (mail settings and outbox, 0700)
  auto text = readFile(pathJoin({dir, "google.json"}));
  if (!text) return std::nullopt;
  auto g = parseJSON(*text);
  if (!g || !g->is_object() || isBlank(getString(*g, "refresh_token"))) return std::nullopt;
  gmailCredentials c;
  c.ClientID = trimSpace(getString(*g, "client_id"));
  // own-place: the server's state (mail settings and outbox, 0700)
  if (auto ctext = readFile(pathJoin({dir, "google_oauth_client.json"}))) {
    auto cj = parseJSON(*ctext);
    if (cj && cj->is_object()) {
      const Json* o = getMember(*cj, "web");
      if (!o || !o->is_object()) o = getMember(*cj, "installed");
      if (o && !o->is_object()) o = nullptr;
      const Json& src = o ? *o : *cj;
      if (c.ClientID.empty()) c.ClientID = trimSpace(getString(src, "client_id"));
      c.ClientSecret = trimSpace(getString(src, "client_secret"));
    }
  }
  if (auto v = trimSpace(envOr("ZANU_GOOGLE_OAUTH_CLIENT_ID", "")); !v.empty()) c.ClientID = v;
  if (auto v = trimSpace(envOr("ZANU_GOOGLE_OAUTH_CLIENT_SECRET", "")); !v.empty()) c.ClientSecret = v;
  if (c.ClientID.empty() || c.ClientSecret.empty()) return std::nullopt;
  c.RefreshToken = trimSpace(getString(*g, "refresh_token"));
  c.From = trimSpace(getString(*g, "authorized_email"));
  return c;
}

std::optional<gmailCredentials> loadGmailCredentials() {
  std::string dir = dbDirOfHome();
  if (dir.empty()) return std::nullopt;
  return loadGmailFromDB(dir);
}

Result<std::string> gmailHTTPClient::accessToken() {
  std::lock_guard lock(mu_);
  if (!token_.empty() && nowTime() < tokenExp_ - std::chrono::seconds(30)) return token_;
  HttpClientRequest req;
  req.method = "POST";
  req.url = outsideAddress(OutsideAddress::GoogleOAuthToken);
  req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  req.body = "client_id=" + queryEscape(creds_.ClientID) + "&client_secret=" + queryEscape(creds_.ClientSecret) +
             "&refresh_token=" + queryEscape(creds_.RefreshToken) + "&grant_type=refresh_token";
  req.timeout = std::chrono::seconds(15);
  req.causeOnlyErrors = true;
  auto resp = httpDo(req);
  if (!resp) return fail("oauth refresh: " + resp.error().message);
  if (resp->status != 200)
    return fail("oauth refresh http " + std::to_string(resp->status) + ": " + cutBody(resp->body, 200));
  auto j = parseJSON(resp->body);
  if (!j || !j->is_object()) return fail("oauth parse: invalid JSON");
  std::string tok = getString(*j, "access_token");
  if (tok.empty()) return fail("oauth: empty access_token");
  token_ = tok;
  tokenExp_ = nowTime() + std::chrono::seconds(getInt(*j, "expires_in"));
  return token_;
}

Result<std::string> gmailHTTPClient::senderAddress() {
  {
    std::lock_guard lock(mu_);
    if (!fromEmail_.empty()) return fromEmail_;
  }
  auto tok = accessToken();
  if (!tok) return tok;
  HttpClientRequest req;
  req.url = outsideAddress(OutsideAddress::GmailAPI) + "/gmail/v1/users/me/profile";
  req.headers.set("Authorization", "Bearer " + *tok);
  req.timeout = std::chrono::seconds(15);
  req.causeOnlyErrors = true;
  auto resp = httpDo(req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200)
    return fail("gmail profile http " + std::to_string(resp->status) + ": " + cutBody(resp->body, 200));
  auto j = parseJSON(resp->body);
  if (!j || !j->is_object()) return fail("gmail profile: invalid JSON");
  std::string addr = getString(*j, "emailAddress");
  if (addr.empty()) return fail("gmail profile: empty emailAddress");
  std::lock_guard lock(mu_);
  fromEmail_ = addr;
  return addr;
}

Result<std::string> gmailHTTPClient::sendRaw(const std::string& encoded) {
  auto tok = accessToken();
  if (!tok) return tok;
  HttpClientRequest req;
  req.method = "POST";
  req.url = outsideAddress(OutsideAddress::GmailAPI) + "/gmail/v1/users/me/messages/send";
  req.headers.set("Authorization", "Bearer " + *tok);
  req.headers.set("Content-Type", "application/json");
  req.body = toJSON(Json{{"raw", encoded}});
  req.timeout = std::chrono::seconds(15);
  req.causeOnlyErrors = true;
  auto resp = httpDo(req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200)
    return fail("gmail send http " + std::to_string(resp->status) + ": " + cutBody(resp->body, 300));
  auto j = parseJSON(resp->body);
  return j && j->is_object() ? getString(*j, "id") : std::string();
}

Status GmailMailer::Send(const EmailMessage& m) {
  if (m.To.empty()) return fail("gmail: empty recipient list");
  auto from = api_->senderAddress();
  if (!from) return fail("gmail: resolve sender: " + from.error().message);
  std::string raw = base64Encode(buildRFC822(*from, m.To, m.Subject, m.Body, m.EventID, m.AgentID, m.Severity));
  for (char& c : raw) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  auto id = api_->sendRaw(raw);
  if (!id) return std::unexpected(id.error());
  logf("[audit] gmail message_id={} event={} recipients={}", *id, m.EventID, m.To.size());
  return {};
}

// ---- SMTP ----

std::optional<smtpCredentials> loadSmtpFromDB(const std::string& dir) {
  auto text = readFile(pathJoin({dir, "smtp.json"}));  // own-place: the server's state (mail settings and outbox, 0700)
  if (!text) return std::nullopt;
  auto j = parseJSON(*text);
  if (!j || !j->is_object()) return std::nullopt;
  const Json* port = getMember(*j, "port");
  if (port && !port->is_null() && !port->is_number_integer() && !port->is_number_unsigned()) return std::nullopt;
  smtpCredentials c;
  c.host = trimSpace(getString(*j, "host"));
  c.port = getInt(*j, "port");
  c.username = trimSpace(getString(*j, "username"));
  c.password = getString(*j, "password");
  c.from = trimSpace(getString(*j, "from"));
  c.tls = getString(*j, "tls");
  if (c.host.empty() || c.port == 0 || (c.from.empty() && c.username.empty())) return std::nullopt;
  return c;
}

std::optional<smtpCredentials> loadSmtpCredentials() {
  std::string dir = dbDirOfHome();
  if (dir.empty()) return std::nullopt;
  return loadSmtpFromDB(dir);
}

std::shared_ptr<SmtpMailer> NewSmtpMailer(const smtpCredentials& c) {
  smtpDialer d;
  d.host = c.host;
  d.port = c.port;
  d.username = c.username;
  d.password = c.password;
  d.tls = c.tls;
  std::string from = trimSpace(c.from);
  if (from.empty()) from = trimSpace(c.username);
  return std::make_shared<SmtpMailer>(std::move(d), from);
}

std::string smtpDialer::mode() const {
  std::string m = toLowerASCII(trimSpace(tls));
  if (!m.empty()) return m;
  return port == 465 ? "implicit" : "starttls";
}

std::string smtpDialer::address() const {
  std::string p = std::to_string(port);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + p;
  return host + ":" + p;
}

Status SmtpMailer::Send(const EmailMessage& m) {
  if (from_.empty()) return fail("smtp: From required (set from/username in db/smtp.json)");
  if (m.To.empty()) return fail("smtp: empty recipient list");
  std::string msg = buildRFC822(from_, m.To, m.Subject, m.Body, m.EventID, m.AgentID, m.Severity);
  if (auto st = dialer_.send(from_, m.To, msg); !st) return st;
  logf("[audit] smtp sent event={} recipients={}", m.EventID, m.To.size());
  return {};
}

// ---- choice ----

MailerChoice chooseMailer(const Policy* p, bool atInit) {
  MailerChoice out;
  auto resend = loadResendCredentials();
  std::string from = resend ? resolveEmailFrom(p, &resend->first) : "";
  if (resend && !from.empty()) {
    out.mailer = std::make_shared<ResendMailer>(newResendClient(resend->first.api_key), from,
                                                resend->first.reply_to, resend->second);
    out.kind = "resend";
    out.reloadLine = "[audit] mailer -> ResendMailer from=" + from + " src=" + resend->second;
    return out;
  }
  if (auto g = loadGmailCredentials()) {
    out.mailer = std::make_shared<GmailMailer>(std::make_shared<gmailHTTPClient>(*g));
    out.kind = "gmail";
    out.reloadLine = "[audit] mailer -> GmailMailer (oauth, db/google.json)";
    return out;
  }
  if (auto s = loadSmtpCredentials()) {
    out.mailer = NewSmtpMailer(*s);
    out.kind = "smtp";
    out.reloadLine = "[audit] mailer -> SmtpMailer (" + s->host + ", db/smtp.json)";
    return out;
  }
  if (atInit && resend)
    logf("[audit] resend credentials present but no From address (set policy.incident_response.email_from or "
         "ZANU_RESEND_FROM) \u2014 using FileMailer");
  return out;
}

}  // namespace zanu::audit
