#pragma once
// The shared workspace: plain-file records (work items, handoffs, artifacts) that a
// workstation's agents keep in common, their routes, and the mirroring of runtime tasks.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "net/http.h"

namespace zanu {

inline constexpr std::string_view kSharedWorkspaceID = "workspace-zanu-virtual-employees";

std::string sharedWorkspaceDir();
// An identifier names a file inside its collection: no separators, not "." or "..".
bool validSharedID(std::string_view id);

Result<std::vector<Json>> readJSONDir(const std::string& dir);
Result<std::vector<Json>> readMarkdownDir(const std::string& dir);
// Two-space JSON with sorted keys and no trailing newline, replaced whole; a target that is a
// symbolic link is refused.
Status writeSharedJSON(const std::string& rel, const Json& value);
Status writeSharedMarkdown(const std::string& rel, std::string_view text);

Json mergeSharedWorkItem(const Json& record);
Json mergeSharedHandoff(const Json& record);
Json mergeSharedArtifact(const Json& record);

void handleSharedWorkspace(ResponseWriter& w, Request& r);
void handleSharedWorkItems(ResponseWriter& w, Request& r);
void handleSharedHandoffs(ResponseWriter& w, Request& r);
void handleSharedArtifacts(ResponseWriter& w, Request& r);

// Mirroring of runtime tasks (queue row maps) and their artifacts.
Status syncSharedWorkItem(const Json& task);
Status syncSharedHandoff(const Json& task);
Status syncSharedArtifact(const Json& artifact);
std::string buildArtifactMarkdown(const Json& artifact);

}  // namespace zanu
