#include "agent/shared_workspace.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/foreign_dirs.h"
#include "core/foreign_files.h"
#include "core/request_file.h"
#include "core/state_paths.h"
#include "net/frame.h"

namespace zanu {

namespace {

namespace fs = std::filesystem;

std::string swNow() { return formatRFC3339(fromUnixNanos(unixSeconds(nowTime()) * 1000000000)); }

bool swNonBlank(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? getMember(obj, key) : nullptr;
  return v != nullptr && v->is_string() && !isBlank(v->get_ref<const std::string&>());
}

std::string swString(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? getMember(obj, key) : nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// The first value that is a string with non-blank text.
std::string swFirstNonBlank(std::initializer_list<std::string> values) {
  for (const auto& v : values) {
    if (!isBlank(v)) return v;
  }
  return "";
}

// The defaulting rule: a non-blank string stays, anything else takes the fallback.
void swDefault(Json& rec, const char* key, const std::string& fallback) {
  if (!swNonBlank(rec, key)) rec[key] = fallback;
}

void swArray(Json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end() || it->is_null()) rec[key] = Json::array();
}

// The shared workspace is written by agents too: a path in it is opened below the state folder
// (a link standing for the workspace or one of its folders is never followed).
ForeignPath swPlace(const std::string& path) {
  if (auto p = foreignPathUnder(statePaths().stateRoot, path)) return *p;
  return ForeignPath{pathDir(path), pathBase(path)};
}

// A record or an artifact: a regular file reached without a link, without waiting, within the
// request bound; a link, a pipe or a giant there is refused, never read through.
std::expected<std::string, FileRefusal> swRead(const std::string& path) {
  return readForeignFile(swPlace(path), kRequestFileMaxBytes);
}

std::optional<std::string> swReadText(const std::string& path) {
  auto text = swRead(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The names of a collection's plain files ending in suffix, in byte order.
Result<std::vector<std::string>> swListFiles(const std::string& dir, std::string_view suffix) {
  auto entries = listForeignDir(swPlace(dir));
  if (!entries) {
    if (entries.error() == EXDEV || entries.error() == ELOOP) return fail("read " + dir + ": a link on the path is not followed");
    return fail("read " + dir + ": " + std::error_code(entries.error(), std::generic_category()).message());
  }
  std::vector<std::string> names;
  for (const ForeignEntry& e : *entries) {
    if (e.type == ForeignEntry::Type::File && e.name.ends_with(suffix)) names.push_back(e.name);
  }
  return names;
}

void swRefusedErr(ResponseWriter& w, const std::string& path, const FileRefusal& why) {
  httpErr(w, why.refusalStatus(), "read " + path + ": " + why.refusalText());
}

Json swReadObject(const std::string& path) {
  auto text = swReadText(path);
  if (!text) return Json::object();
  auto parsed = parseJSON(*text);
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

Status swRefuseLink(const std::string& path) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    return fail("refusing to write through a symbolic link", ErrorKind::BadRequest);
  }
  return {};
}

Status swWrite(const std::string& rel, std::string_view bytes) {
  std::string path = pathJoin({sharedWorkspaceDir(), rel});
  if (auto st = swRefuseLink(path); !st) return st;
  // Agents write in the shared workspace too: its folders are made and the file written without
  // following a link anywhere below the state folder.
  return writeForeignFile(swPlace(path), bytes);
}

std::string swIDFromPath(const std::string& path, std::string_view collection) {
  std::string rest = path.size() > collection.size() ? path.substr(collection.size()) : "";
  return trimChars(rest, "/");
}

void swWriteErr(ResponseWriter& w, const Error& e) { httpErr(w, e.kind == ErrorKind::BadRequest ? 400 : 500, e.message); }

// One handler for work items and handoffs.
void swRecordRoute(ResponseWriter& w, Request& r, std::string_view base, const char* folder, const char* one,
                   const char* many, const char* notFound, bool handoff) {
  std::string id = swIDFromPath(r.path, base);
  const std::string dir = pathJoin({sharedWorkspaceDir(), folder});
  auto merge = [&](const Json& rec) { return handoff ? mergeSharedHandoff(rec) : mergeSharedWorkItem(rec); };
  if (r.method == "GET") {
    if (id.empty()) {
      auto list = readJSONDir(dir);
      if (!list) return httpErr(w, 500, list.error().message);
      return J(w, Json{{many, Json(*list)}});
    }
    if (!validSharedID(id)) return httpErr(w, 400, "invalid id");
    const std::string path = pathJoin({dir, id + ".json"});
    auto text = swRead(path);
    if (!text && text.error().kind != FileRefusal::Kind::Missing) return swRefusedErr(w, path, text.error());
    auto parsed = text ? parseJSON(*text) : std::nullopt;
    if (!parsed || !parsed->is_object()) return httpErr(w, 404, notFound);
    return J(w, Json{{one, *parsed}});
  }
  if (r.method == "POST" || r.method == "PATCH") {
    auto body = parseJSON(r.body);
    if (!body || !body->is_object()) return httpErr(w, 400, body ? "json: body is not an object" : "invalid JSON body");
    Json rec;
    std::string target;
    if (r.method == "POST") {
      if (!handoff && swString(*body, "id").empty()) return httpErr(w, 400, "id required");
      rec = merge(*body);
      target = swString(rec, "id");
      if (target.empty()) return httpErr(w, 400, "id required");
    } else {
      if (id.empty()) return httpErr(w, 400, "id required");
      if (!validSharedID(id)) return httpErr(w, 400, "invalid id");
      Json stored = swReadObject(pathJoin({dir, id + ".json"}));
      stored["id"] = id;
      for (auto it = body->begin(); it != body->end(); ++it) stored[it.key()] = it.value();
      rec = merge(stored);
      target = id;
    }
    if (!validSharedID(target)) return httpErr(w, 400, "invalid id");
    if (auto st = writeSharedJSON(std::string(folder) + "/" + target + ".json", rec); !st) return swWriteErr(w, st.error());
    return J(w, Json{{"success", true}, {one, rec}});
  }
  httpErr(w, 405, "method not allowed");
}

}  // namespace

std::string sharedWorkspaceDir() { return pathJoin({statePaths().stateRoot, "shared-workspace"}); }

bool validSharedID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<std::vector<Json>> readJSONDir(const std::string& dir) {
  auto names = swListFiles(dir, ".json");
  if (!names) return std::unexpected(names.error());
  std::vector<Json> out;
  for (const auto& n : *names) {
    auto text = swReadText(pathJoin({dir, n}));
    if (!text) continue;
    auto parsed = parseJSON(*text);
    if (!parsed || !parsed->is_object()) continue;
    (*parsed)["__file"] = n;
    out.push_back(std::move(*parsed));
  }
  return out;
}

Result<std::vector<Json>> readMarkdownDir(const std::string& dir) {
  auto names = swListFiles(dir, ".md");
  if (!names) return std::unexpected(names.error());
  std::vector<Json> out;
  for (const auto& n : *names) {
    std::string path = pathJoin({dir, n});
    auto text = swReadText(path);
    if (!text) continue;
    out.push_back(Json{{"id", n.substr(0, n.size() - 3)}, {"path", path}, {"content", *text}});
  }
  return out;
}

Status writeSharedJSON(const std::string& rel, const Json& value) {
  return swWrite(rel, toJSONIndent(sortedKeys(value), false));
}

Status writeSharedMarkdown(const std::string& rel, std::string_view text) { return swWrite(rel, text); }

Json mergeSharedWorkItem(const Json& record) {
  Json rec = record.is_object() ? record : Json::object();
  swDefault(rec, "workspaceId", std::string(kSharedWorkspaceID));
  swDefault(rec, "title", "Untitled Work Item");
  swDefault(rec, "goal", swString(rec, "title"));
  swDefault(rec, "owner", "w-10004");
  swDefault(rec, "status", "todo");
  swDefault(rec, "kind", "runtime");
  rec["updatedAt"] = swNow();
  for (const char* k : {"collaborators", "inputIds", "outputIds"}) swArray(rec, k);
  return rec;
}

Json mergeSharedHandoff(const Json& record) {
  Json rec = record.is_object() ? record : Json::object();
  swDefault(rec, "workspaceId", std::string(kSharedWorkspaceID));
  swDefault(rec, "from", "w-10004");
  swDefault(rec, "to", "w-10002");
  swDefault(rec, "summary", "Runtime handoff");
  swDefault(rec, "status", "pending");
  swArray(rec, "artifactIds");
  if (swString(rec, "createdAt").empty()) rec["createdAt"] = swNow();
  return rec;
}

Json mergeSharedArtifact(const Json& record) {
  Json rec = record.is_object() ? record : Json::object();
  swDefault(rec, "workspaceId", std::string(kSharedWorkspaceID));
  swDefault(rec, "type", "report");
  swDefault(rec, "title", swFirstNonBlank({swString(rec, "id"), "Runtime Artifact"}));
  swDefault(rec, "producer", "w-10004");
  swDefault(rec, "status", "final");
  swDefault(rec, "content", "# " + swFirstNonBlank({swString(rec, "id"), "artifact"}) + "\n");
  rec["updatedAt"] = swNow();
  return rec;
}

void handleSharedWorkspace(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return httpErr(w, 405, "method not allowed");
  std::string path = pathJoin({sharedWorkspaceDir(), "workspace.json"});
  auto text = swRead(path);
  if (!text && text.error().kind == FileRefusal::Kind::Missing) {
    return httpErr(w, 500, "open " + path + ": no such file or directory");
  }
  if (!text) return httpErr(w, 500, "read " + path + ": " + text.error().refusalText());
  auto parsed = parseJSON(*text);
  if (!parsed) return httpErr(w, 500, "invalid JSON in " + path);
  J(w, Json{{"workspace", *parsed}});
}

void handleSharedWorkItems(ResponseWriter& w, Request& r) {
  swRecordRoute(w, r, "/api/shared-workspace/work-items", "work-items", "work_item", "work_items", "work item not found", false);
}

void handleSharedHandoffs(ResponseWriter& w, Request& r) {
  swRecordRoute(w, r, "/api/shared-workspace/handoffs", "handoffs", "handoff", "handoffs", "handoff not found", true);
}

void handleSharedArtifacts(ResponseWriter& w, Request& r) {
  std::string id = swIDFromPath(r.path, "/api/shared-workspace/artifacts");
  const std::string dir = pathJoin({sharedWorkspaceDir(), "artifacts"});
  if (r.method == "GET") {
    if (id.empty()) {
      auto list = readMarkdownDir(dir);
      if (!list) return httpErr(w, 500, list.error().message);
      return J(w, Json{{"artifacts", Json(*list)}});
    }
    if (!validSharedID(id)) return httpErr(w, 400, "invalid id");
    std::string path = pathJoin({dir, id + ".md"});
    auto text = swRead(path);
    if (!text && text.error().kind == FileRefusal::Kind::Missing) return httpErr(w, 404, "artifact not found");
    // A link, a pipe or a giant is refused as such, never read through.
    if (!text) return swRefusedErr(w, path, text.error());
    return J(w, Json{{"artifact", Json{{"id", id}, {"path", path}, {"content", *text}}}});
  }
  if (r.method == "POST" || r.method == "PATCH") {
    auto body = parseJSON(r.body);
    if (!body || !body->is_object()) return httpErr(w, 400, body ? "json: body is not an object" : "invalid JSON body");
    Json rec;
    std::string target;
    if (r.method == "POST") {
      rec = mergeSharedArtifact(*body);
      target = swString(rec, "id");
      if (target.empty()) return httpErr(w, 400, "id required");
    } else {
      if (id.empty()) return httpErr(w, 400, "id required");
      if (!validSharedID(id)) return httpErr(w, 400, "invalid id");
      Json start = {{"id", id}};
      if (auto text = swReadText(pathJoin({dir, id + ".md"}))) start["content"] = *text;
      for (auto it = body->begin(); it != body->end(); ++it) start[it.key()] = it.value();
      rec = mergeSharedArtifact(start);
      target = id;
    }
    if (!validSharedID(target)) return httpErr(w, 400, "invalid id");
    if (auto st = writeSharedMarkdown("artifacts/" + target + ".md", swString(rec, "content")); !st) {
      return swWriteErr(w, st.error());
    }
    return J(w, Json{{"artifact", rec}, {"success", true}});
  }
  httpErr(w, 405, "method not allowed");
}

Status syncSharedWorkItem(const Json& task) {
  std::string id = swString(task, "work_item_id");
  if (id.empty()) return {};
  if (!validSharedID(id)) return fail("invalid work item id", ErrorKind::BadRequest);
  std::string workspace = swFirstNonBlank({swString(task, "workspace_id"), std::string(kSharedWorkspaceID)});
  Json rec = swReadObject(pathJoin({sharedWorkspaceDir(), "work-items", id + ".json"}));
  if (!rec.contains("id") || rec["id"].is_null()) rec["id"] = id;
  if (!rec.contains("workspaceId") || rec["workspaceId"].is_null()) rec["workspaceId"] = workspace;
  auto keep = [&](const char* key, const std::string& value) {
    if (swString(rec, key).empty()) rec[key] = value;
  };
  keep("title", swFirstNonBlank({swString(task, "title"), "Runtime task"}));
  keep("goal", swFirstNonBlank({swString(task, "message"), swString(task, "title"), "Runtime task sync"}));
  keep("owner", swFirstNonBlank({swString(task, "created_by"), "w-10004"}));
  keep("kind", "runtime");
  std::string status = swString(task, "status");
  rec["status"] = status == "failed" || status == "cancelled" ? "blocked" : status == "completed" ? "done" : "in_progress";
  rec["updatedAt"] = swNow();
  return writeSharedJSON("work-items/" + id + ".json", rec);
}

Status syncSharedHandoff(const Json& task) {
  std::string id = swString(task, "handoff_id");
  if (id.empty()) return {};
  if (!validSharedID(id)) return fail("invalid handoff id", ErrorKind::BadRequest);
  std::string workspace = swFirstNonBlank({swString(task, "workspace_id"), std::string(kSharedWorkspaceID)});
  Json rec = swReadObject(pathJoin({sharedWorkspaceDir(), "handoffs", id + ".json"}));
  if (!rec.contains("id") || rec["id"].is_null()) rec["id"] = id;
  if (!rec.contains("workspaceId") || rec["workspaceId"].is_null()) rec["workspaceId"] = workspace;
  auto keep = [&](const char* key, const std::string& value) {
    if (swString(rec, key).empty()) rec[key] = value;
  };
  keep("from", swFirstNonBlank({swString(task, "created_by"), "w-10004"}));
  keep("to", "w-10002");
  keep("workItemId", swString(task, "work_item_id"));
  rec["summary"] = swFirstNonBlank({swString(task, "title"), swString(task, "message"), "Runtime handoff"});
  if (std::string a = swString(task, "artifact_id"); !a.empty()) rec["artifactIds"] = Json::array({a});
  rec["status"] = "pending";
  keep("createdAt", swNow());
  return writeSharedJSON("handoffs/" + id + ".json", rec);
}

std::string buildArtifactMarkdown(const Json& artifact) {
  std::string out = "# " + swFirstNonBlank({swString(artifact, "artifact_id"), "runtime-artifact"}) + "\n\n";
  if (std::string s = swString(artifact, "summary"); !s.empty()) out += s + "\n\n";
  const Json* payload = artifact.is_object() ? getMember(artifact, "payload") : nullptr;
  if (payload != nullptr && !payload->is_null()) {
    out += "## Payload\n\n```json\n" + toJSONIndent(sortedKeys(*payload), false) + "\n```\n";
  }
  return out;
}

Status syncSharedArtifact(const Json& artifact) {
  std::string id = swString(artifact, "artifact_id");
  if (id.empty()) return {};
  if (!validSharedID(id)) return fail("invalid artifact id", ErrorKind::BadRequest);
  return writeSharedMarkdown("artifacts/" + id + ".md", buildArtifactMarkdown(artifact));
}

}  // namespace zanu
