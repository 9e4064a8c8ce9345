#pragma once
// Mailers of incident mail: the file mailer (".eml" files nobody receives, the default), the
// Resend service, the Gmail sending interface over the stored Google grant, and SMTP. The
// credential loaders and the choice between them live here too.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"

namespace zanu::audit {

struct Policy;

struct EmailMessage {
  std::vector<std::string> To;
  std::string Subject, Body, EventID, AgentID, Severity;
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  virtual Status Send(const EmailMessage& m) = 0;
  virtual std::string Name() const = 0;    // "FileMailer"
  virtual std::string Detail() const = 0;  // for the start-up line
};

class FileMailer : public Mailer {
 public:
  explicit FileMailer(std::string outputDir) : OutputDir(std::move(outputDir)) {}
  Status Send(const EmailMessage& m) override;
  std::string Name() const override { return "FileMailer"; }
  std::string Detail() const override { return OutputDir; }
  std::string OutputDir;
};

std::string renderEMLFile(const std::vector<std::string>& to, const std::string& subject, const std::string& body,
                          const std::string& eventID, const std::string& agentID, const std::string& severity);
std::string buildRFC822(const std::string& from, const std::vector<std::string>& to, const std::string& subject,
                        const std::string& body, const std::string& eventID, const std::string& agentID,
                        const std::string& severity);
// RFC 2047 Q encoding (charset utf-8) when the text holds a byte outside printable ASCII;
// unchanged otherwise.
std::string encodeSubject(const std::string& subject);
// A header value without CR, LF or other control bytes.
std::string headerSafe(const std::string& v);

// "file" at start; "resend", "gmail" or "smtp" once such a mailer is installed.
std::string activeMailerKind();
void setActiveMailerKind(std::string kind);

// ---- Resend ----
struct resendCredentials {
  std::string api_key, from_address, reply_to;
};
struct resendRequest {
  std::string from;
  std::vector<std::string> to;
  std::string subject, text, reply_to;
  std::vector<std::pair<std::string, std::string>> headers;
};
// The message id the service returned (may be empty).
using resendSender = std::function<Result<std::string>(const resendRequest&)>;
// The service's e-mail operation over HTTP with the API key.
resendSender newResendClient(const std::string& apiKey);

class ResendMailer : public Mailer {
 public:
  ResendMailer(resendSender sender, std::string from, std::string replyTo, std::string source = "")
      : sender_(std::move(sender)), from_(std::move(from)), replyTo_(std::move(replyTo)), source_(std::move(source)) {}
  Status Send(const EmailMessage& m) override;
  std::string Name() const override { return "ResendMailer"; }
  std::string Detail() const override { return "from=" + from_ + " src=" + source_; }

 private:
  resendSender sender_;
  std::string from_, replyTo_, source_;
};

// (credentials, "env" or "file"), or none.
std::optional<std::pair<resendCredentials, std::string>> loadResendCredentials();
std::string resolveEmailFrom(const Policy* p, const resendCredentials* c);

// ---- Gmail ----
struct gmailCredentials {
  std::string ClientID, ClientSecret, RefreshToken, From;
};
std::optional<gmailCredentials> loadGmailCredentials();
std::optional<gmailCredentials> loadGmailFromDB(const std::string& dir);

class gmailAPI {
 public:
  virtual ~gmailAPI() = default;
  virtual Result<std::string> sendRaw(const std::string& encoded) = 0;
  virtual Result<std::string> senderAddress() = 0;
};

class gmailHTTPClient : public gmailAPI {
 public:
  explicit gmailHTTPClient(gmailCredentials c) : creds_(std::move(c)), fromEmail_(creds_.From) {}
  Result<std::string> sendRaw(const std::string& encoded) override;
  Result<std::string> senderAddress() override;
  Result<std::string> accessToken();

 private:
  gmailCredentials creds_;
  std::mutex mu_;
  std::string token_;
  TimePoint tokenExp_{};
  std::string fromEmail_;
};

class GmailMailer : public Mailer {
 public:
  explicit GmailMailer(std::shared_ptr<gmailAPI> api) : api_(std::move(api)) {}
  Status Send(const EmailMessage& m) override;
  std::string Name() const override { return "GmailMailer"; }
  std::string Detail() const override { return "oauth (db/google.json)"; }

 private:
  std::shared_ptr<gmailAPI> api_;
};

// ---- SMTP ----
struct smtpCredentials {
  std::string host;
  int64_t port = 0;
  std::string username, password, from, tls;
};
std::optional<smtpCredentials> loadSmtpCredentials();
std::optional<smtpCredentials> loadSmtpFromDB(const std::string& dir);

struct smtpDialer {
  std::string host;
  int64_t port = 0;
  std::string username, password, tls;
  // A silent server must not hold an owner notice: bounded connect, each reply and the whole
  // exchange.
  std::chrono::seconds connectTimeout{10}, replyTimeout{30}, totalTimeout{120};
  std::string caFile;  // extra trust for the server's certificate (tests)
  // "implicit", "starttls" or another word (sent as it is).
  std::string mode() const;
  std::string address() const;
  Status send(const std::string& from, const std::vector<std::string>& to, const std::string& message) const;
};

class SmtpMailer : public Mailer {
 public:
  SmtpMailer(smtpDialer d, std::string from) : dialer_(std::move(d)), from_(std::move(from)) {}
  Status Send(const EmailMessage& m) override;
  std::string Name() const override { return "SmtpMailer"; }
  std::string Detail() const override { return "smtp " + dialer_.host + " (db/smtp.json)"; }
  const smtpDialer& dialer() const { return dialer_; }

 private:
  smtpDialer dialer_;
  std::string from_;
};
std::shared_ptr<SmtpMailer> NewSmtpMailer(const smtpCredentials& c);

// ---- choice ----
struct MailerChoice {
  std::shared_ptr<Mailer> mailer;  // null: keep the one in use
  std::string kind;
  std::string reloadLine;          // "[audit] mailer -> ..." for a reload
};
// The first of Resend (with a From address), Gmail and SMTP whose credentials load.
MailerChoice chooseMailer(const Policy* p, bool atInit);

}  // namespace zanu::audit
