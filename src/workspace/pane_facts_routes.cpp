#include "workspace/pane_facts_routes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/pane_ids.h"
#include "core/pane_reach.h"
#include "core/pane_row.h"
#include "core/request_file.h"
#include "core/tokens.h"
#include "net/frame.h"
#include "workspace/fs_paths.h"

namespace zanu {

void handleZanuFiles(ResponseWriter& w, Request& r) {
  if (refusePaneReach(w, r, r.query("pane"))) return;
  std::string ws = paneWorkspace(normPaneID(r.query("pane")));
  Json files = Json::array();
  if (ws.empty()) return J(w, Json{{"files", files}});
  std::string dir = pathJoin({ws, ".zanu"});
  // ".zanu" itself is not followed when it is a link.
  // own-place: link-free: the workspace opened as the trusted root, then O_NOFOLLOW below it
  int wsfd = ::open(ws.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (wsfd < 0) return J(w, Json{{"files", files}});
  UniqueFd wsDir(wsfd);
  // own-place: link-free: the workspace opened as the trusted root, then O_NOFOLLOW below it
  int dfd = ::openat(wsDir.get(), ".zanu", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return J(w, Json{{"files", files}});
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return J(w, Json{{"files", files}});
  }
  const bool full = callerHasFullAccess(r);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    struct stat st{};
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (!full && isCredentialPath(pathJoin({dir, n}))) continue;
    TimePoint mod{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    files.push_back(Json{{"name", n}, {"size", static_cast<int64_t>(st.st_size)}, {"modified", formatRFC3339Nano(mod, true)}});
  }
  ::closedir(d);
  J(w, Json{{"files", files}, {"path", dir}});
}

void handleZanuFile(ResponseWriter& w, Request& r) {
  std::string name = r.query("name");
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return writeText(w, 400, "bad name\n");
  }
  if (refusePaneReach(w, r, r.query("pane"))) return;
  std::string ws = paneWorkspace(normPaneID(r.query("pane")));
  if (ws.empty()) return writeText(w, 404, "pane not found\n");
  // Opened below ".zanu" with no link followed, ".zanu" itself included.
  // own-place: link-free: the workspace opened as the trusted root, then O_NOFOLLOW below it
  int wsfd = ::open(ws.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (wsfd < 0) return writeText(w, 404, "not found\n");
  UniqueFd wsDir(wsfd);
  auto f = openNoLinks(wsDir.get(), ".zanu/" + name, O_RDONLY | O_NONBLOCK);
  if (!f) return writeText(w, 404, "not found\n");
  FileReadRules rules;
  rules.askSecrets = !callerHasFullAccess(r);
  rules.maxBytes = static_cast<uint64_t>(fsReadMaxBytes());
  auto st = checkRequestFile(f->get(), pathJoin({ws, ".zanu", name}), rules);
  if (!st && st.error().kind == FileRefusal::Kind::Secret) return writeText(w, 403, "permission denied\n");
  if (!st) return writeText(w, 404, "not found\n");
  auto data = readOpenedFile(f->get(), rules.maxBytes);
  if (!data && data.error().kind == FileRefusal::Kind::TooLarge) return writeText(w, 413, "file too large\n");
  if (!data) return writeText(w, 404, "not found\n");
  writeText(w, 200, *data);
}

void handlePair(ResponseWriter& w, Request& r) {
  std::string raw = trimSpace(r.query("pane"));
  if (raw.empty()) return httpErr(w, 400, "pane required");
  auto row = loadPaneRow(normPaneID(raw));
  if (!row) return httpErr(w, 500, row.error().message);
  if (!*row || (*row)->workspace.empty()) return httpErr(w, 404, "pane not found");
  std::string ws = (*row)->workspace;
  auto rows = listActivePaneRows();
  if (!rows) return httpErr(w, 500, rows.error().message);
  Json master = nullptr, worker = nullptr;
  for (const auto& p : *rows) {
    if (p.workspace != ws || p.role.empty()) continue;
    Json rec{{"pane_id", shortPaneID(p.paneID)}, {"title", p.title}, {"role", p.role}, {"default_model", p.defaultModel}};
    if (p.role == "master") master = rec;
    else if (p.role == "worker") worker = rec;
  }
  J(w, Json{{"master", master}, {"worker", worker}});
}

}  // namespace zanu
