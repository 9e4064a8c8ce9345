#include "pane_rig.h"

#include <cstdlib>
#include "base/files.h"
#include "base/strings.h"
#include "launch/first_run_answers.h"
#include "launch/launch_assets.h"
#include "platform/tmux.h"
#include "core/db.h"
#include "support/eventually.h"
#include "support/tmux_cli.h"

namespace zanu::test {

PaneRig::PaneRig() {
  home.initDatabase();
  // No network probe and no shell-wide proxy in test panes.
  ::setenv("ZANU_MIRROR_DETECTED", "1", 1);
  ::setenv("ZANU_GLOBAL_PROXY_ENABLED", "0", 1);
  ::unsetenv("PORT");
  (void)writeFileAtomic(home.home() + "/.zanu_tmux.conf", std::string(paneShellInitScript()), 0644);
  (void)writeFileAtomic(home.home() + "/.zanu_shell_init",
                        "[ -f ~/.bashrc ] && . ~/.bashrc\n. ~/.zanu_tmux.conf\n", 0644);
  (void)mkdirAll(home.home() + "/.npm-global/bin");
  setShellPromptWait(std::chrono::seconds(20));
  autoConfirmPacing pacing;
  pacing.pass = std::chrono::milliseconds(20);
  pacing.maxPasses = 50;
  setAutoConfirmPacing(pacing);
}

PaneRig::~PaneRig() { setShellPromptWait(kShellPromptWait); }

void PaneRig::fakeProgram(const std::string& name) const {
  const std::string path = home.home() + "/.npm-global/bin/" + name;
  (void)writeFileAtomic(path,
                        "#!/usr/bin/env bash\n"
                        "env > \"$HOME/fake-" + name + ".env.tmp\"\n"
                        ": > \"$HOME/fake-" + name + ".argv.tmp\"\n"
                        "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$HOME/fake-" + name + ".argv.tmp\"; done\n"
                        "mv \"$HOME/fake-" + name + ".env.tmp\" \"$HOME/fake-" + name + ".env\"\n"
                        "mv \"$HOME/fake-" + name + ".argv.tmp\" \"$HOME/fake-" + name + ".argv\"\n",
                        0755);
}

std::string PaneRig::workspace(const std::string& name) const {
  std::string ws = home.home() + "/workers/" + name;
  (void)mkdirAll(ws);
  return ws;
}

void PaneRig::startSession(const std::string& session, const std::string& ws) const {
  // A pane of this server has its row; a test that wants its own adds it first.
  (void)db()->run("INSERT OR IGNORE INTO agent_config (pane_id, termd_port) VALUES (?, 1)", {session + ":main.0"});
  (void)test::tmuxCli({"new-session", "-d", "-s", session, "-n", "main", "-x", "200", "-y", "50", "-c", ws,
                 "bash --rcfile \"$HOME/.zanu_shell_init\" -i"});
}

std::vector<std::string> PaneRig::argvOf(const std::string& name) const {
  const std::string path = home.home() + "/fake-" + name + ".argv";
  if (!eventually([&] { return fileExists(path); }, std::chrono::seconds(30))) return {};
  auto lines = splitString(readFile(path).value_or(""), "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string PaneRig::envOf(const std::string& name) const {
  const std::string path = home.home() + "/fake-" + name + ".env";
  if (!eventually([&] { return fileExists(path); }, std::chrono::seconds(30))) return {};
  return readFile(path).value_or("");
}

std::string PaneRig::screen(const std::string& target) const {
  return test::tmuxCli({"capture-pane", "-p", "-J", "-t", target}).value_or("");
}

}  // namespace zanu::test
