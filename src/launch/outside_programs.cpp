#include "launch/outside_programs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/guarded.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/foreign_files.h"
#include "core/container_runtime.h"
#include "core/state_paths.h"
#include "launch/agent_tools.h"
#include "skills/skill_installer.h"
#include "skills/skill_links.h"
#include "mitm/mihomo_endpoints.h"

namespace zanu {
namespace {

Guarded<MihomoStartWaits> gWaits;

MihomoStartWaits waits() { return gWaits.get(); }

bool hasExecBit(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Go's %v of a list of texts: "[a b]".
std::string listText(const std::vector<std::string>& items) { return "[" + joinStrings(items, " ") + "]"; }

std::string runError(const ProcessResult& r) {
  if (!r.error.empty()) return r.error;
  return "exit status " + std::to_string(r.exitCode);
}

// Output straight to the server's console.
ProcessOptions consoleOutput() {
  ProcessOptions o;
  o.stdoutFd = 1;
  o.stderrFd = 2;
  return o;
}

}  // namespace

void setMihomoStartWaits(MihomoStartWaits w) { gWaits.set(w); }

const std::vector<std::string>& preinstalledSkillNames() {
  static const std::vector<std::string> names = {
      "zanu-mihomo", "varnel",      "quillet",    "zanu-browser", "zanu-search", "zanu-docx",
      "zanu-xlsx",   "zanu-pptx",   "zanu-pdf",   "zanu-image",   "zanu-notify", "zanu-git",
  };
  return names;
}

bool mihomoBinaryResolvable(const std::string& home, const std::string& directBinary) {
  std::string versions = pathJoin({home, "zanu-ai", "runtime", "versions.json"});
  if (auto text = readFile(versions)) {  // own-place: the server's runtime folder in its state
    if (auto v = parseJSON(*text); v && v->is_object()) {
      const Json* m = getMember(*v, "mihomo");
      std::string current = m && m->is_object() ? getString(*m, "current") : "";
      if (!current.empty() &&
          hasExecBit(pathJoin({home, "zanu-ai", "runtime", "mihomo", current, "mihomo.exe"})))
        return true;
    }
  }
  if (hasExecBit(directBinary)) return true;
  return !lookPath("mihomo").empty();
}

void ensureMihomoBinaryInstalled(int logFd, const std::string& logPath) {
  std::string home = homeDir();
  if (home.empty()) return;
  std::string direct = pathJoin({home, ".local", "bin", "mihomo.exe"});
  if (mihomoBinaryResolvable(home, direct)) return;
  std::string wrapper = pathJoin({home, ".local", "bin", "zanu-mihomo"});
  if (!fileExists(wrapper)) return;
  logf("[startup] running zanu-mihomo install (npm)");
  writeAll(logFd, "[" + formatRFC3339(nowTime(), true) + "] running zanu-mihomo install (npm)\n");
  ProcessOptions o;
  o.stdoutFd = logFd;
  o.stderrFd = logFd;
  auto r = runProcess(mihomoWrapperCmd(wrapper, {"install"}), o);
  if (!r.ok()) logf("[startup] zanu-mihomo install failed: {} (log: {})", runError(r), logPath);
  // No direct download on this platform: whatever the wrapper left is what there is.
}

void startZanuMihomoIfNeeded() {
  std::string home = homeDir();
  if (home.empty()) return;
  std::string wrapper = pathJoin({home, ".local", "bin", "zanu-mihomo"});
  if (!fileExists(wrapper)) {
    logf("[startup] zanu-mihomo wrapper missing \u2014 installing skill synchronously");
    if (auto r = skillcmd::InstallShippedSkill("zanu-mihomo"); !r) {
      logf("[startup] zanu-mihomo install failed: {} \u2014 proxy-using workers may fail. Install with: "
           "zanu-code skill install zanu-mihomo",
           r.error().message);
      return;
    }
    skillcmd::EnsureBinSymlinks();
    if (!fileExists(wrapper)) {
      logf("[startup] zanu-mihomo wrapper still missing after install \u2014 skipping mihomo start");
      return;
    }
  }

  std::string logsDir = pathJoin({home, "logs"});
  std::string logPath = pathJoin({logsDir, "zanu-skills-install.log"});
  // "~/logs" is writable by others: the log is opened below the home folder without following
  // a link, a regular file of one name only.
  auto opened = openForeignAppend({home, "logs/zanu-skills-install.log"});
  if (!opened) {
    logf("[startup] failed to open mihomo install log: {}", opened.error().message);
    return;
  }
  UniqueFd logFd = std::move(*opened);

  ensureMihomoBinaryInstalled(logFd.get(), logPath);

  const MihomoStartWaits w = waits();
  if (mihomoControllerAlive(w.running)) return;

  if (!fileExists(pathJoin({home, "zanu-ai", "db", "mihomo.yaml"}))) {
    auto r = runProcess(mihomoWrapperCmd(wrapper, {"gen-config"}), consoleOutput());
    if (!r.ok()) {
      logf("[startup] zanu-mihomo gen-config failed: {}", runError(r));
      return;
    }
  }

  const std::string pidFile = pathJoin({home, ".local", "state", "zanu-skills", "mihomo", "pid"});
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ::unlink(pidFile.c_str());
    runProcess(mihomoWrapperCmd(wrapper, {"start"}), consoleOutput());  // its status says nothing
    if (mihomoControllerAlive(w.afterStart)) {
      logf("[startup] zanu-mihomo started for proxy-using workers");
      return;
    }
    logf("[startup] zanu-mihomo not up after start attempt {}/3; retrying", attempt);
  }
  logf("[startup] zanu-mihomo failed to come up after 3 attempts (proxy-using workers may not connect)");
}

void ensureFfmpegAsync() {
  extendPATH();
  if (!lookPath("ffmpeg").empty() || isContainerRuntime()) return;
  logf("[startup] static ffmpeg install failed ({}), falling back to system package manager...",
       "static-ffmpeg install not supported on linux host");
  logf("[startup] installing ffmpeg in background...");
  auto r = runProcess({"sh", "-c", sudoPrefix() + "apt-get install -y ffmpeg"}, consoleOutput());
  if (!r.ok()) {
    logf("[startup] ffmpeg install failed (voice features degraded): {}", runError(r));
    return;
  }
  logf("[startup] ffmpeg installed");
}

void ensurePreinstalledSkills() {
  auto installed = skillcmd::loadInstalled();
  if (!installed) {
    logf("[startup] failed to read installed skills: {}", installed.error().message);
    return;
  }
  for (const std::string& name : preinstalledSkillNames()) {
    bool have = false;
    for (const auto& s : installed->skills) have = have || s.name == name;
    if (have) continue;
    logf("[startup] pre-installing skill: {}", name);
    // From the registry the system ships with only: a source added later that offers the same
    // name must not put its package (and its commands) in place without anyone asking.
    if (auto r = skillcmd::InstallShippedSkill(name); !r) {
      logf("[startup] skill {} install failed: {}", name, r.error().message);
    } else {
      logf("[startup] skill {} installed", name);
    }
  }
  auto links = skillcmd::EnsureBinSymlinks();
  if (!links.done.empty()) logf("[startup] repaired skill symlinks in ~/.local/bin: {}", listText(links.done));
  for (const auto& e : links.errors) logf("[startup] skill symlink repair: {}", e);
  auto surfaced = skillcmd::EnsureAgentSurfacing();
  if (!surfaced.done.empty()) logf("[startup] surfaced skills to agents: {}", listText(surfaced.done));
  for (const auto& e : surfaced.errors) logf("[startup] skill surfacing: {}", e);
}

}  // namespace zanu
