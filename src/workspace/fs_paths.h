#pragma once
// Where the files API may work: an agent's workspace, its roots, the confinement of request
// paths (links included), the paths never written, and the one table of error codes.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>
#include "base/fd.h"
#include "base/json.h"
#include "net/http.h"

namespace zanu {

// A files-API failure: a code of the table, or (code empty) a file-system errno.
struct FsError {
  std::string code;
  int err = 0;
};
template <typename T>
using FsResult = std::expected<T, FsError>;
inline std::unexpected<FsError> fsFail(std::string code) { return std::unexpected(FsError{std::move(code), 0}); }
inline std::unexpected<FsError> fsSysFail(int err) { return std::unexpected(FsError{"", err}); }

int fsHTTPCode(const FsError& e);
// The "detail" text: the code, or not_found / permission_denied / internal_error.
std::string fsDetail(const FsError& e);
void fsErr(ResponseWriter& w, const FsError& e);

// The variable's positive base-10 value, else def.
int64_t envInt64(std::string_view name, int64_t def);
inline int64_t fsListMaxEntries() { return envInt64("ZANU_FS_LIST_MAX_ENTRIES", 5000); }
inline int64_t fsReadMaxBytes() { return envInt64("ZANU_FS_READ_MAX_BYTES", 5242880); }
inline int64_t fsWriteMaxBytes() { return envInt64("ZANU_FS_WRITE_MAX_BYTES", 5242880); }

std::string normalizeAgentID(std::string_view id);
FsResult<std::string> agentWorkspace(std::string_view agentID);

struct FsRootInfo {
  std::string id, label, path;
};
Json fsRootJSON(const FsRootInfo& r);
FsResult<std::vector<FsRootInfo>> fsRoots(std::string_view agentID);

// Whether p lies outside base (both cleaned and absolute; an empty base holds nothing).
bool fsOutside(std::string_view base, std::string_view p);
FsResult<std::string> resolveSafePath(const std::string& root, std::string_view requested);
FsResult<std::string> resolveSafeLeaf(const std::string& root, std::string_view requested);
bool isProtectedWritePath(const std::string& root, const std::string& path);
std::string workspaceRel(const std::string& base, const std::string& path);
std::string fsTempSuffix();

// What the caller's token reaches (core/pane_reach): a token held to one pane gets that
// pane's workspace only, and no path outside it. Every route below asks through these.
// The roots of the request's "agent_id" the caller may work in.
FsResult<std::vector<FsRootInfo>> fsCallerRoots(const Request& r);
// The workspace of the request's "agent_id".
FsResult<std::string> fsWorkspace(const Request& r);
// resolveSafePath in root, held to where the caller reaches.
FsResult<std::string> fsResolveFor(const Request& r, const std::string& root, std::string_view requested);
// The root folder the request names ("root", default the workspace) for its "agent_id".
FsResult<std::string> fsRootBase(const Request& r);
struct FsResolved {
  std::string path;  // absolute, resolved
  std::string root;  // the folder it was resolved in
};
FsResult<FsResolved> fsResolveRoot(const Request& r, std::string_view requested);
// Always the agent's workspace (search, content search, diff).
FsResult<FsResolved> fsResolve(const Request& r, std::string_view requested);

// Secrets on disk (core/secret_paths: the state folder's tokens, keys, sign-in state and
// audit data, ~/.ssh): a path equal to or below one.
bool isCredentialPath(const std::string& absPath);
// Whether a secret lies strictly below folder (renaming or deleting it takes them along).
bool holdsCredentialPath(const std::string& folder);
// abs with the links of its longest existing beginning resolved.
std::string resolveExisting(const std::string& abs);
// Where an open descriptor's file stands now (its links resolved); "" when unknown.
std::string fdRealPath(int fd);

// The permission text of a mode ("-rw-r--r--", "drwxr-xr-x").
std::string fsModeText(unsigned mode);

// File calls confined to the allowed folder holding an absolute path checked above (the root
// when it is inside it, else the home folder): a folder swapped for a link after the check
// makes them fail instead of leading outside.
FsResult<UniqueFd> fsOpen(const std::string& root, const std::string& abs, int flags, mode_t mode = 0);
struct FsParent {
  UniqueFd dir;
  std::string leaf;
};
// The folder holding abs, opened (its missing folders created, mode 0755, when asked).
FsResult<FsParent> fsOpenParent(const std::string& root, const std::string& abs, bool createMissing);

// Opens rel below dirfd following no link at any step: each element is opened on its own and
// a link anywhere fails with ELOOP. With createDirs the missing folders on the way (and
// a last one opened with O_DIRECTORY) are made, mode 0755. Errors are errno values.
std::expected<UniqueFd, int> openNoLinks(int dirfd, std::string_view rel, int flags, mode_t mode = 0,
                                         bool createDirs = false);

}  // namespace zanu
