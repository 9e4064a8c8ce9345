#pragma once
// File calls confined by the kernel to one folder: a path is opened relative to a descriptor
// of that folder and may not leave it, even through a link created after a check. Where the
// kernel lacks openat2, a walk that follows no link at all stands in.
#include <expected>
#include <string>
#include <string_view>
#include <sys/types.h>
#include "base/fd.h"

namespace zanu {

// Opens rel (relative, "/"-separated, no ".." element; "" or "." is the folder itself) below
// dirfd with open(2) flags and mode. Errors are errno values; a path that would leave the
// folder gives EXDEV.
std::expected<UniqueFd, int> openBeneath(int dirfd, std::string_view rel, int flags, mode_t mode = 0);

// The same where no link may stand anywhere on rel, inside the folder or not: a link as any
// element gives EXDEV (openat2 with RESOLVE_NO_SYMLINKS, or the no-link walk). For places
// others can write, where a link is never the server's own.
std::expected<UniqueFd, int> openBeneathNoLinks(int dirfd, std::string_view rel, int flags, mode_t mode = 0);

// Whether the kernel confines openBeneath (false: the no-link walk is in use).
bool kernelConfinedOpen();
// Tests: use the no-link walk even where openat2 exists.
void forceConfinedWalkForTesting(bool on);

}  // namespace zanu
