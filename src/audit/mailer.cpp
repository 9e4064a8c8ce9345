#include "audit/mailer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "audit/redact.h"
#include "base/files.h"
#include "base/guarded.h"
#include "base/strings.h"
#include "base/timeutil.h"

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
}  // namespace

std::string activeMailerKind() { return kindSlot().get(); }
void setActiveMailerKind(std::string kind) { kindSlot().set(std::move(kind)); }

std::string renderEMLFile(const std::vector<std::string>& to, const std::string& subject, const std::string& body,
                          const std::string& eventID, const std::string& agentID, const std::string& severity) {
  std::string t;
  t += "To: " + joinStrings(to, ", ") + "\r\n";
  t += "Subject: " + subject + "\r\n";
  t += "X-Zanu-Audit-Event: " + eventID + "\r\n";
  t += "X-Zanu-Audit-Agent: " + agentID + "\r\n";
  t += "X-Zanu-Audit-Severity: " + severity + "\r\n";
  t += "X-Zanu-Audit-Generated-At: " + formatRFC3339(nowTime(), true) + "\r\n";
  t += "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  t += body;
  if (body.empty() || body.back() != '\n') t += "\n";
  return t;
}

Status FileMailer::Send(const EmailMessage& m) {
  // The event id names the file: nothing else may steer where it lands.
  if (!isPlainIdentifier(m.EventID)) return fail("audit: invalid event id " + quoteQ(m.EventID), ErrorKind::BadRequest);
  if (auto st = mkdirAll(OutputDir, 0700); !st) return st;
  std::string path = pathJoin({OutputDir, m.EventID + ".eml"});
  std::string tmp = path + ".tmp";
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

}  // namespace zanu::audit
