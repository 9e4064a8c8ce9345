#include "workspace/fs_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "net/frame.h"
#include "core/request_file.h"
#include "core/secret_paths.h"
#include "core/tokens.h"
#include "workspace/fs_paths.h"
#include "workspace/git_blob.h"

namespace zanu {

namespace {

// Whether the file a search matched in is a secret by what only the reader's open shows: another
// name of a secret (its inode) or a private key (its first bytes). Asked once per path.
bool secretWhenOpened(const std::string& abs, std::map<std::string, bool>& answers) {
  auto [it, fresh] = answers.try_emplace(abs, false);
  if (!fresh) return it->second;
  FileReadRules rules;
  rules.followLinks = false;
  auto f = openRequestFile(abs, rules);
  it->second = !f && f.error().kind == FileRefusal::Kind::Secret;
  return it->second;
}

using SteadyClock = std::chrono::steady_clock;

std::mutex g_budgetsMu;
FsSearchBudgets g_budgets;

FsSearchBudgets budgets() {
  std::lock_guard lock(g_budgetsMu);
  return g_budgets;
}
constexpr size_t kGrepLineMax = 1u << 20;

int64_t elapsedMs(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

int64_t limitParam(const Request& r, int64_t max, int64_t def) {
  auto v = parseInt64(r.query("limit"));
  if (!v || *v < 1 || *v > max) return def;
  return *v;
}

// A search child does little work per call: a thread per core only slows its start.
constexpr const char* kSearchThreads = "2";

struct ChildRun {
  bool ok = false;        // exited with status 0
  bool cut = false;       // stopped by its budget
  bool stopped = false;   // stopped by the caller or because the client went away
  std::string out;        // stdout, when no sink took it
};

// When a child's budget ends: `budget` after its start, or, with startRoom set, `budget` after
// its first output and `startRoom` after its start while it has written nothing.
struct ChildBudget {
  std::chrono::milliseconds budget{0};
  std::chrono::milliseconds startRoom{0};
};

// Runs argv in its own process group with stdout read as it comes; the group is killed when the
// budget ends, when sink returns false, and when the client has gone.
ChildRun runBoundChild(const std::vector<std::string>& argv, ChildBudget limit, ResponseWriter& w,
                       const std::function<bool(std::string_view)>& sink = {}) {
  ChildRun run;
  std::atomic<bool> stop{false};
  auto take = [&](std::string_view bytes) {
    if (stop || bytes.empty()) return;
    if (sink) {
      if (!sink(bytes)) stop = true;
    } else {
      run.out.append(bytes);
    }
  };
  ProcessOptions opts;
  const bool fromFirstOutput = limit.startRoom.count() > 0;
  const auto started = SteadyClock::now();
  std::optional<SteadyClock::time_point> firstOutput;
  bool budgetEnded = false;
  opts.onOutput = [&](int stream, std::string_view bytes) {
    if (stream != 1) return;
    if (!firstOutput) firstOutput = SteadyClock::now();
    take(bytes);
  };
  if (fromFirstOutput) {
    // The whole run can take no longer than both allowances together.
    opts.timeout = limit.startRoom + limit.budget + std::chrono::milliseconds(1);
    opts.cancelled = [&] {
      if (stop.load() || w.clientGone()) return true;
      auto now = SteadyClock::now();
      budgetEnded = firstOutput ? now >= *firstOutput + limit.budget : now >= started + limit.startRoom;
      return budgetEnded;
    };
  } else {
    opts.timeout = limit.budget;
    opts.cancelled = [&] { return stop.load() || w.clientGone(); };
  }
  ProcessResult res = runProcess(argv, opts);
  // What the child wrote before a time-out killed it is read afterwards, into res.out.
  take(res.out);
  run.cut = res.timedOut || budgetEnded;
  run.stopped = res.error == "cancelled" && !budgetEnded;
  run.ok = res.ok();
  return run;
}

// Lines of a cut child's output: a last line without its line feed was cut too and is dropped.
std::vector<std::string> wholeLines(std::string out, bool cut) {
  if (cut) {
    size_t nl = out.rfind('\n');
    out.erase(nl == std::string::npos ? 0 : nl + 1);
  }
  return splitLines(out);
}

std::string relToWorkspace(const std::string& ws, const std::string& p) {
  std::string abs = pathIsAbs(p) ? pathClean(p) : pathJoin({ws, p});
  return workspaceRel(ws, abs);
}

bool skipRel(const std::string& rel) { return rel.empty() || rel == ".." || rel.starts_with("../"); }

}  // namespace

void setFsSearchBudgetsForTesting(const FsSearchBudgets& b) {
  std::lock_guard lock(g_budgetsMu);
  g_budgets = b;
}

std::string escapeFindGlob(std::string_view q) {
  std::string out;
  for (char c : q) {
    if (c == '[') out += "[[]";
    else if (c == '*') out += "[*]";
    else if (c == '?') out += "[?]";
    else out += c;
  }
  return out;
}

std::vector<std::string> splitLines(std::string_view out) {
  std::vector<std::string> lines;
  while (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  if (out.empty()) return lines;
  for (const std::string& l : splitString(out, "\n")) {
    if (!isBlank(l)) lines.push_back(l);
  }
  return lines;
}

std::vector<FsSearchMatch> scoreAndSort(const std::vector<std::string>& lines, std::string_view query,
                                        const std::string& workspace) {
  std::vector<FsSearchMatch> out;
  std::string q = toLowerASCII(query);
  for (const auto& line : lines) {
    std::string rel = relToWorkspace(workspace, line);
    if (skipRel(rel)) continue;
    std::string p = toLowerASCII(rel);
    std::string b = pathBase(p);
    double score = 0;
    if (auto i = b.find(q); i != std::string::npos) {
      score = 1.0 - static_cast<double>(i) / static_cast<double>(b.size() + 1) - static_cast<double>(b.size()) / 4096.0;
    } else if (auto j = p.find(q); j != std::string::npos) {
      score = 0.4 - static_cast<double>(j) / static_cast<double>(p.size() + 1) - static_cast<double>(p.size()) / 4096.0;
    }
    out.push_back({rel, score});
  }
  std::stable_sort(out.begin(), out.end(), [](const FsSearchMatch& a, const FsSearchMatch& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.path < b.path;
  });
  return out;
}

void handleFsSearch(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return httpErr(w, 405, "method_not_allowed");
  std::string q = trimSpace(r.query("q"));
  if (q.empty()) return J(w, Json{{"matches", Json::array()}, {"elapsed_ms", 0}, {"backend", "noop"}});
  int64_t limit = limitParam(r, 500, 100);
  auto res = fsResolve(r, r.query("dir"));
  if (!res) return fsErr(w, res.error());
  std::optional<SecretPaths> secrets;
  if (!callerHasFullAccess(r)) {
    secrets = SecretPaths::current();
    if (secrets->covers(res->path)) return httpErr(w, 403, "permission_denied");
  }
  auto start = SteadyClock::now();
  std::string most = std::to_string(limit * 4);
  std::vector<std::string> argv;
  std::string backend = "fd";
  std::string fd = lookPath("fd");
  if (fd.empty()) fd = lookPath("fdfind");
  if (!fd.empty()) {
    argv = {fd, "--type", "f", "--hidden", "--no-ignore-vcs", "--exclude", ".git", "--exclude", "node_modules",
            "--max-results", most, "--threads", kSearchThreads, "--", q, res->path};
  } else {
    backend = "find";
    argv = {"find", res->path, "-type", "f", "-not", "-path", "*/.git/*", "-not", "-path", "*/node_modules/*",
            "-iname", "*" + escapeFindGlob(q) + "*"};
  }
  const FsSearchBudgets b = budgets();
  ChildRun run = runBoundChild(argv, {b.search, b.searchStart}, w);
  // A search cut by its budget answers what it found so far, marked truncated.
  std::vector<std::string> lines;
  if (run.ok || run.cut) lines = wholeLines(std::move(run.out), run.cut);
  if (lines.size() > static_cast<size_t>(limit * 4)) lines.resize(static_cast<size_t>(limit * 4));
  if (secrets) {
    std::erase_if(lines, [&](const std::string& l) { return secrets->covers(pathIsAbs(l) ? l : pathJoin({res->path, l})); });
  }
  auto matches = scoreAndSort(lines, q, res->root);
  bool truncated = matches.size() > static_cast<size_t>(limit) || run.cut;
  if (matches.size() > static_cast<size_t>(limit)) matches.resize(static_cast<size_t>(limit));
  Json list = Json::array();
  for (const auto& m : matches) list.push_back(Json{{"path", m.path}, {"score", m.score}});
  Json out{{"matches", list}, {"elapsed_ms", elapsedMs(start)}, {"backend", backend}};
  if (truncated) out["truncated"] = true;
  J(w, out);
}

void handleFsGrep(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return httpErr(w, 405, "method_not_allowed");
  std::string rg = lookPath("rg");
  if (rg.empty()) return httpErr(w, 503, "ripgrep_not_installed");
  std::string q = trimSpace(r.query("q"));
  if (q.empty()) return J(w, Json{{"matches", Json::array()}, {"elapsed_ms", 0}});
  int64_t limit = limitParam(r, 1000, 200);
  bool caseSensitive = r.query("case") == "1", regex = r.query("regex") == "1";
  auto res = fsResolve(r, r.query("dir"));
  if (!res) return fsErr(w, res.error());
  std::optional<SecretPaths> secrets;
  if (!callerHasFullAccess(r)) {
    secrets = SecretPaths::current();
    if (secrets->covers(res->path)) return httpErr(w, 403, "permission_denied");
  }
  std::map<std::string, bool> openAnswers;  // path -> a secret by its inode or its content
  // --no-config: what ripgrep does is this argument list, whatever RIPGREP_CONFIG_PATH names
  // (a preprocessor there would run on every searched file).
  std::vector<std::string> argv = {rg, "--no-config", "--json", "--max-count", "10", "--no-messages", "--glob", "!.git",
                                   "--glob", "!node_modules", "--threads", kSearchThreads};
  if (!caseSensitive) argv.push_back("--ignore-case");
  if (!regex) argv.push_back("--fixed-strings");
  argv.insert(argv.end(), {"--", q, res->path});
  auto start = SteadyClock::now();
  Json matches = Json::array();
  bool limited = false;
  std::string pending;
  auto takeLine = [&](std::string_view line) {
    auto ev = parseJSON(line);
    if (!ev || !ev->is_object() || getString(*ev, "type") != "match") return;
    const Json& d = (*ev)["data"];
    if (!d.is_object()) return;
    std::string path = d.contains("path") && d["path"].is_object() ? getString(d["path"], "text") : "";
    const std::string abs = pathIsAbs(path) ? path : pathJoin({res->path, path});
    if (secrets && (secrets->covers(abs) || secretWhenOpened(abs, openAnswers))) return;
    std::string rel = relToWorkspace(res->root, path);
    if (skipRel(rel)) return;
    int64_t col = 0;
    if (d.contains("submatches") && d["submatches"].is_array() && !d["submatches"].empty() &&
        d["submatches"][0].is_object()) {
      col = getInt(d["submatches"][0], "start") + 1;
    }
    std::string text = d.contains("lines") && d["lines"].is_object() ? getString(d["lines"], "text") : "";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.size() > 400) text = text.substr(0, 400) + "\u2026";
    matches.push_back(Json{{"path", rel}, {"line", getInt(d, "line_number")}, {"col", col}, {"text", text}});
  };
  ChildRun run = runBoundChild(argv, {budgets().grep}, w, [&](std::string_view bytes) {
    pending.append(bytes);
    size_t from = 0;
    for (;;) {
      size_t nl = pending.find('\n', from);
      if (nl == std::string::npos) break;
      takeLine(std::string_view(pending).substr(from, nl - from));
      from = nl + 1;
      if (matches.size() >= static_cast<size_t>(limit)) {
        limited = true;
        return false;
      }
    }
    pending.erase(0, from);
    return pending.size() <= kGrepLineMax;  // a longer line ends the reading
  });
  Json out{{"matches", matches}, {"elapsed_ms", elapsedMs(start)}};
  // A search cut by its deadline is not whole either.
  if (limited || run.cut) out["truncated"] = true;
  J(w, out);
}

void handleFsDiff(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return httpErr(w, 405, "method_not_allowed");
  std::string base = r.query("base");
  if (base.empty()) base = "head";
  auto res = fsResolve(r, r.query("path"));
  if (!res) return fsErr(w, res.error());
  std::string rel = workspaceRel(res->root, res->path);
  if (rel.starts_with("../") || rel == "..") return httpErr(w, 403, "path_outside_workspace");
  if (base != "head" && base != "index" && base != "mtime") return httpErr(w, 400, "unknown_base");
  if (!callerHasFullAccess(r) && isCredentialPath(res->path)) return httpErr(w, 403, "permission_denied");
  auto readCurrent = [&]() -> std::string {
    auto fd = fsOpen(res->root, res->path, O_RDONLY | O_NONBLOCK);
    if (!fd) return "";
    FileReadRules rules;
    rules.askSecrets = !callerHasFullAccess(r);
    rules.maxBytes = static_cast<uint64_t>(fsReadMaxBytes());
    if (!checkRequestFile(fd->get(), res->path, rules)) return "";
    auto data = readOpenedFile(fd->get(), rules.maxBytes);
    return data ? std::move(*data) : std::string();
  };
  if (base == "mtime") return J(w, Json{{"a", readCurrent()}, {"b", ""}, {"mode", base}});
  // Read from the repository's files, never by running git there: the repository is the
  // agent's, and its configuration could make git run any program.
  GitBlobLimits limits;
  limits.maxBlob = static_cast<uint64_t>(fsReadMaxBytes());
  limits.deadline = SteadyClock::now() + budgets().diff;
  limits.gone = [&w] { return w.clientGone(); };
  auto committed = readGitBlob(res->root, rel, base == "head" ? GitBase::Head : GitBase::Index, limits);
  J(w, Json{{"a", committed.value_or("")}, {"b", readCurrent()}, {"mode", base}});
}

}  // namespace zanu
