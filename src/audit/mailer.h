#pragma once
// Mailers of incident mail. The file mailer writes ".eml" files that nobody receives; it is the
// one in use until a deliverable mailer is configured.
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace zanu::audit {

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

// "file" at start; "resend", "gmail" or "smtp" once such a mailer is installed.
std::string activeMailerKind();
void setActiveMailerKind(std::string kind);

}  // namespace zanu::audit
