#include "panes/pane_status.h"

#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <re2/re2.h>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "base/timeutil.h"
#include "core/foreign_files.h"
#include "core/redis.h"
#include "core/state_paths.h"
#include "core/pane_ids.h"
#include "net/frame.h"
#include "platform/tmux.h"
#include "core/pane_targets.h"

namespace zanu {

namespace {

constexpr size_t kPipeTailBytes = 32768;
constexpr auto kHealthInterval = std::chrono::seconds(30);
constexpr auto kHealthFirstDelay = std::chrono::seconds(2);

struct HookRegistry {
  std::shared_mutex mu;
  std::vector<HookFunc> hooks;
};
HookRegistry& hookRegistry() {
  static HookRegistry r;
  return r;
}

// Filled only by the watcher.
struct WatchedPanes {
  std::mutex mu;
  std::map<std::string, PaneSettings> panes;
};
WatchedPanes& watchedPanes() {
  static WatchedPanes w;
  return w;
}

using Patterns = std::vector<std::unique_ptr<RE2>>;

Patterns compileAll(std::initializer_list<const char*> patterns) {
  Patterns v;
  for (const char* p : patterns) v.push_back(std::make_unique<RE2>(p));
  return v;
}

struct StatusPatterns {
  RE2 ansi{R"(\x1B(?:[@-Z\\-_]|\[[0-?]*[ -/]*[@-~]))"};
  RE2 control{R"([\x00-\x08\x0B-\x0C\x0E-\x1F\x{7F}-\x{9F}])"};
  RE2 spinner{"[⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏]"};
  RE2 prompt{R"(\d+%?\s*!?>\s)"};
  RE2 kiroContext{R"((\d+)%?\s*!?>\s*$)"};
  RE2 credits{R"(Credits:\s*([\d.]+))"};
  RE2 elapsed{R"(Time:\s*(\d+)s)"};
  RE2 codexLeft{R"((\d+)%\s+left)"};
  Patterns kiroMarks = compileAll({"I will run the following command", "Purpose:",
                                   R"(\(using tool:)", "Looking up symbols", "Found.*symbols",
                                   "Completed in.*s"});
  Patterns opencodeMarks = compileAll({"(?i)▣.*Build.*trinity", "(?i)Build.*Trinity.*OpenCode",
                                       "█▀▀█ █▀▀█ █▀▀█", "(?i)Ask anything"});
};

const StatusPatterns& patterns() {
  static const StatusPatterns p;
  return p;
}

bool anyMatch(const Patterns& list, std::string_view text) {
  for (const auto& p : list) {
    if (RE2::PartialMatch(text, *p)) return true;
  }
  return false;
}

// The first capture of the last match of re in text.
std::optional<std::string> lastCapture(std::string_view text, const RE2& re) {
  std::optional<std::string> found;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece group;
  while (RE2::FindAndConsume(&input, re, &group)) {
    found = std::string(group.data(), group.size());
    if (input.empty()) break;
  }
  return found;
}

std::optional<std::string> firstCapture(std::string_view text, const RE2& re) {
  std::string group;
  if (!RE2::PartialMatch(text, re, &group)) return std::nullopt;
  return group;
}

std::optional<int64_t> toInt(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return parseInt64(*s);
}

std::optional<double> toDouble(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  if (ec != std::errc() || end != s->data() + s->size()) return std::nullopt;
  return v;
}

std::string paneTarget(std::string_view pane) {
  std::string p(pane);
  return p.find(':') != std::string::npos ? p : p + ":main.0";
}

std::string paneSession(std::string_view pane) {
  return std::string(pane.substr(0, pane.find(':')));
}

std::string captureScreen(const std::string& target) {
  auto out = tmuxOnPane("capture-pane", target, {"-p"});
  return out ? *out : std::string();
}

struct ScreenLines {
  std::vector<std::string> lines;  // not blank, untrimmed, in order
  std::string lastFour, lastTwo;
};

ScreenLines screenLines(std::string_view text) {
  ScreenLines s;
  for (auto& line : splitString(text, "\n")) {
    if (!isBlank(line)) s.lines.push_back(std::move(line));
  }
  auto tail = [&](size_t n, std::string_view sep) {
    size_t from = s.lines.size() > n ? s.lines.size() - n : 0;
    std::vector<std::string> part(s.lines.begin() + static_cast<std::ptrdiff_t>(from), s.lines.end());
    return joinStrings(part, sep);
  };
  s.lastFour = tail(4, "\n");
  s.lastTwo = tail(2, " ");
  return s;
}

std::string trimRightSpaces(std::string_view s) {
  size_t end = s.size();
  while (end > 0 && s[end - 1] == ' ') --end;
  return std::string(s.substr(0, end));
}

void putOpt(Json& j, const char* key, const auto& v) {
  if (v) {
    j[key] = *v;
  } else {
    j[key] = nullptr;
  }
}

template <typename T>
std::optional<T> readOpt(const Json& j, const char* key) {
  const Json* m = getMember(j, key);
  if (m == nullptr || m->is_null()) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    if (m->is_string()) return m->get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (m->is_boolean()) return m->get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (m->is_number()) return m->get<double>();
  } else {
    if (m->is_number_integer()) return m->get<int64_t>();
  }
  return std::nullopt;
}

}  // namespace

Json paneStToJSON(const paneSt& s) {
  Json j = Json::object();
  j["pane_id"] = s.PaneID;
  j["active"] = s.Active;
  putOpt(j, "agent_type", s.AgentType);
  putOpt(j, "status", s.Status);
  putOpt(j, "isThinking", s.IsThink);
  putOpt(j, "isWaitingAuth", s.IsWait);
  putOpt(j, "isCompacting", s.IsCompact);
  putOpt(j, "isWaitStartup", s.IsWaitSt);
  putOpt(j, "isIdle", s.IsIdle);
  putOpt(j, "contextUsage", s.CtxUsage);
  putOpt(j, "credits", s.Credits);
  putOpt(j, "elapsedTime", s.Elapsed);
  putOpt(j, "raw", s.Raw);
  putOpt(j, "currentTask", s.CurTask);
  putOpt(j, "guess", s.Guess);
  if (s.LogEx) j["log_exists"] = *s.LogEx;
  putOpt(j, "lastUpdateAt", s.LastUpd);
  j["checkTime"] = s.CheckT;
  putOpt(j, "timeAgo", s.TimeAgo);
  putOpt(j, "title", s.Title);
  if (s.Role) j["role"] = *s.Role;
  if (s.DefModel) j["default_model"] = *s.DefModel;
  if (s.TrustLvl) j["trust_level"] = *s.TrustLvl;
  return j;
}

paneSt paneStFromJSON(const Json& j) {
  paneSt s;
  if (!j.is_object()) return s;
  s.PaneID = getString(j, "pane_id");
  s.Active = getBool(j, "active");
  s.AgentType = readOpt<std::string>(j, "agent_type");
  s.Status = readOpt<std::string>(j, "status");
  s.IsThink = readOpt<bool>(j, "isThinking");
  s.IsWait = readOpt<bool>(j, "isWaitingAuth");
  s.IsCompact = readOpt<bool>(j, "isCompacting");
  s.IsWaitSt = readOpt<bool>(j, "isWaitStartup");
  s.IsIdle = readOpt<bool>(j, "isIdle");
  s.CtxUsage = readOpt<int64_t>(j, "contextUsage");
  s.Credits = readOpt<double>(j, "credits");
  s.Elapsed = readOpt<int64_t>(j, "elapsedTime");
  s.Raw = readOpt<std::string>(j, "raw");
  s.CurTask = readOpt<std::string>(j, "currentTask");
  s.Guess = readOpt<std::string>(j, "guess");
  s.LogEx = readOpt<bool>(j, "log_exists");
  s.LastUpd = readOpt<int64_t>(j, "lastUpdateAt");
  s.CheckT = getInt(j, "checkTime");
  s.TimeAgo = readOpt<int64_t>(j, "timeAgo");
  s.Title = readOpt<std::string>(j, "title");
  s.Role = readOpt<std::string>(j, "role");
  s.DefModel = readOpt<std::string>(j, "default_model");
  s.TrustLvl = readOpt<std::string>(j, "trust_level");
  return s;
}

bool sessExists(std::string_view /*pane*/, std::string_view session) {
  auto out = runTmux({"list-sessions", "-F", "#{session_name}"});
  if (!out) return false;
  for (const auto& name : splitString(*out, "\n")) {
    if (name == session) return true;
  }
  return false;
}

namespace {

std::string pipeLogName(std::string_view pane) {
  std::string name = paneTarget(pane);
  for (char& c : name) {
    if (c == ':' || c == '.') c = '_';
  }
  return "pipe-" + name + ".log";
}

// The log below the state folder: the pane's output lands in it, so it is opened as any file
// whose content others steer: no link on the way, no waiting, a regular file only.
std::optional<ForeignPath> pipeLogPlace(std::string_view pane) {
  return foreignPathUnder(statePaths().stateRoot, pathJoin({statePaths().pipeLogDir, pipeLogName(pane)}));
}

}  // namespace

std::string pipeLogPath(std::string_view pane) { return pathJoin({statePaths().pipeLogDir, pipeLogName(pane)}); }

std::string readPipeLog(std::string_view pane) {
  auto place = pipeLogPlace(pane);
  if (!place) return "";
  auto file = openForeignFile(*place);
  if (!file) return "";
  const int fd = file->fd.get();
  std::string data;
  if (file->st.st_size > static_cast<off_t>(kPipeTailBytes)) {
    ::lseek(fd, file->st.st_size - static_cast<off_t>(kPipeTailBytes), SEEK_SET);
  }
  char buf[8192];
  while (data.size() < kPipeTailBytes) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kPipeTailBytes - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }

  RE2::GlobalReplace(&data, patterns().ansi, "");
  data = replaceAll(data, "\r\n", "\n");
  std::vector<std::string> kept;
  for (const auto& line : splitString(data, "\n")) {
    auto segments = splitString(line, "\r");
    std::string pick = segments.back();
    for (const auto& seg : segments) {
      if (containsStr(seg, "% >") || containsStr(seg, "% λ")) {
        pick = seg;
        break;
      }
    }
    kept.push_back(std::move(pick));
  }
  std::string out = joinStrings(kept, "\n");
  RE2::GlobalReplace(&out, patterns().control, "");
  return out;
}

std::optional<int64_t> pipeMtime(std::string_view pane) {
  auto place = pipeLogPlace(pane);
  if (!place) return std::nullopt;
  auto st = statForeign(*place);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return static_cast<int64_t>(st->st_mtim.tv_sec);
}

std::string guessAgent(std::string_view text, const std::vector<std::string>& lines) {
  std::string_view tail = text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  if (anyMatch(patterns().kiroMarks, tail)) return "kiro-cli";
  if (anyMatch(patterns().opencodeMarks, tail)) return "opencode";
  if (!lines.empty()) {
    std::string last = trimRightSpaces(lines.back());
    if (last.ends_with('$') || last.ends_with('#')) return "shell";
  }
  return "unknown";
}

paneSt parsePane(std::string_view shortID, std::string_view agent, std::string_view lastFour,
                 std::string_view lastTwo, const std::vector<std::string>& lines) {
  paneSt s;
  s.PaneID = std::string(shortID);
  if (agent == "codex") {
    std::string full = joinStrings(lines, "\n");
    std::string lower = toLowerASCII(full);
    std::string lowerTwo = toLowerASCII(lastTwo);
    bool working = containsStr(lower, "working") || containsStr(lower, "interrupt");
    bool thinking = working || containsStr(lower, "background terminals running") ||
                    containsStr(lower, "messages to be submitted after next tool call");
    bool waiting = containsStr(lower, "do you trust the contents of this directory?") ||
                   containsStr(lower, "press enter to continue");
    bool idle = containsStr(full, "› ") &&
                (containsStr(lower, "% left") || containsStr(lowerTwo, "% left")) && !thinking;
    s.Status = waiting ? "wait_auth" : thinking ? "working" : idle ? "idle" : "";
    s.IsThink = thinking;
    s.IsWait = waiting;
    s.IsCompact = false;
    s.IsIdle = idle;
    s.Raw = full;
    if (auto left = toInt(lastCapture(full, patterns().codexLeft))) {
      s.CtxUsage = std::clamp<int64_t>(100 - *left, 0, 100);
    }
    return s;
  }

  bool waiting = containsStr(lastTwo, "Allow this action") || containsStr(lastTwo, "[y/n/t]");
  bool compacting = containsStr(lastTwo, "Creating summary") || containsStr(lastTwo, "/compact");
  bool spinner = RE2::PartialMatch(lastTwo, patterns().spinner);
  bool prompt = false;
  if (!lines.empty()) {
    const std::string& lastLine = lines.back();
    std::string last = trimRightSpaces(lastLine);
    prompt = last.ends_with('>') || last.ends_with('$') ||
             RE2::PartialMatch(lastLine, patterns().prompt) || containsStr(lastLine, "% >");
  }
  if (waiting) {
    s.Status = "wait_auth";
  } else if (compacting) {
    s.Status = "compacting";
  } else if (spinner) {
    s.Status = prompt ? "idle" : "thinking";
  } else if (prompt) {
    s.Status = "idle";
  } else if (agent == "kiro-cli") {
    s.Status = "thinking";
  } else {
    s.Status = "";
  }
  s.IsThink = spinner || compacting;
  s.IsWait = waiting;
  s.IsCompact = compacting;
  s.IsIdle = prompt;
  s.Raw = std::string(lastFour);
  if (agent == "kiro-cli" || agent.empty()) {
    s.CtxUsage = toInt(lastCapture(lastFour, patterns().kiroContext));
    s.Credits = toDouble(firstCapture(lastTwo, patterns().credits));
    s.Elapsed = toInt(firstCapture(lastTwo, patterns().elapsed));
  }
  return s;
}

paneSt checkPane(std::string_view pane, const PaneSettings& settings) {
  std::string shortID = shortPaneID(pane);
  int64_t now = unixSeconds(nowTime());
  std::string session = paneSession(pane);

  paneSt s;
  s.PaneID = shortID;
  s.CheckT = now;
  if (!sessExists(pane, session)) return s;

  std::string target = paneTarget(pane);
  std::string text = readPipeLog(pane);
  int64_t lastUpdate = now;
  if (!text.empty()) {
    lastUpdate = pipeMtime(pane).value_or(now);
  } else {
    text = captureScreen(target);
  }
  if (text.empty()) {
    s.LogEx = false;
    s.LastUpd = lastUpdate;
    return s;
  }

  ScreenLines screen = screenLines(text);
  auto setting = [&](std::string_view key) -> std::optional<std::string> {
    auto it = settings.find(key);
    if (it == settings.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  std::string guess = guessAgent(text, screen.lines);
  std::string agent = guess;
  if (guess == "unknown") {
    if (auto t = setting("agent_type")) agent = *t;
  }
  if (agent == "codex") {
    std::string again = captureScreen(target);
    if (!again.empty()) {
      screen = screenLines(again);
      lastUpdate = now;
    }
  }

  s = parsePane(shortID, agent, screen.lastFour, screen.lastTwo, screen.lines);
  s.Active = true;
  s.LogEx = true;
  s.Guess = guess;
  s.LastUpd = lastUpdate;
  s.CheckT = now;
  s.TimeAgo = now - lastUpdate;
  s.AgentType = setting("agent_type");
  s.Title = setting("title");
  s.Role = setting("role");
  s.DefModel = setting("default_model");
  s.TrustLvl = setting("trust_level");
  return s;
}

void RegisterHook(HookFunc hook) {
  auto& r = hookRegistry();
  std::unique_lock lock(r.mu);
  r.hooks.push_back(std::move(hook));
}

void triggerHooks(const std::string& paneID, const paneSt& oldSt, const paneSt& newSt) {
  std::vector<HookFunc> hooks;
  {
    auto& r = hookRegistry();
    std::shared_lock lock(r.mu);
    hooks = r.hooks;
  }
  for (auto& hook : hooks) {
    spawnTask("status-hook", [hook = std::move(hook), paneID, oldSt, newSt] {
      try {
        hook(paneID, oldSt, newSt);
      } catch (const std::exception& e) {
        logf("[hook] panic: {}", e.what());
      } catch (...) {
        logf("[hook] panic: unknown fault");
      }
    });
  }
}

void diffStatus(const std::string& paneID, std::string_view oldJSON, std::string_view newJSON) {
  auto decode = [](std::string_view text) {
    auto j = parseJSON(text);
    return j ? paneStFromJSON(*j) : paneSt{};
  };
  paneSt oldSt = decode(oldJSON);
  paneSt newSt = decode(newJSON);
  if (!newSt.Status) return;
  if (!oldSt.Status || *oldSt.Status != *newSt.Status) triggerHooks(paneID, oldSt, newSt);
}

void startWatcher() {
  (void)redisDo({"DEL", "pane_status_map"});
  logf("[watcher] disabled");
}

size_t healthCheck() {
  std::map<std::string, PaneSettings> panes;
  {
    auto& w = watchedPanes();
    std::lock_guard lock(w.mu);
    panes = w.panes;
  }
  // Only the watcher fills the list, and it is switched off.
  return panes.size();
}

void startTmuxHealth() {
  logf("[tmux-health] started | interval={}", formatDuration(kHealthInterval));
  std::this_thread::sleep_for(kHealthFirstDelay);
  for (;;) {
    healthCheck();
    std::this_thread::sleep_for(kHealthInterval);
  }
}

}  // namespace zanu
