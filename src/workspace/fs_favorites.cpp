#include "workspace/fs_favorites.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <map>
#include <mutex>

#include "base/files.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/foreign_files.h"
#include "hub/chat_hub.h"
#include "net/frame.h"

namespace zanu {

namespace {

// One lock per workspace, held from the read to the rename.
std::mutex& favoritesLock(const std::string& workspace) {
  static std::mutex mapMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(mapMu);
  auto& m = locks[workspace];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}


// The most a favourites file may hold: a list of paths, never megabytes.
constexpr uint64_t kFavoritesMaxBytes = 1 << 20;

// A file of the workspace (rel below it), reached with no link followed at any step (a planted
// ".zanu" link leads nowhere), a regular file only, within the bound.
std::expected<std::string, FileRefusal> readWhole(const std::string& ws, const std::string& rel) {
  return readForeignFile({ws, rel}, kFavoritesMaxBytes);
}

bool isLinkRefusal(const FileRefusal& r) { return r.err == ELOOP || r.err == EXDEV; }

// The items of a file's text; nothing when it does not parse as the file's shape.
std::optional<Json> parseFavorites(const std::string& text) {
  auto v = parseJSON(text);
  if (!v || !v->is_object()) return std::nullopt;
  Json items = Json::array();
  if (v->contains("items") && !(*v)["items"].is_null()) {
    if (!(*v)["items"].is_array()) return std::nullopt;
    for (const auto& it : (*v)["items"]) {
      if (!it.is_object()) return std::nullopt;
      items.push_back(Json{{"path", getString(it, "path")}, {"name", getString(it, "name")}, {"added", getInt(it, "added")}});
    }
  }
  return Json{{"items", items}};
}

struct LoadedFavorites {
  Json shape;
  bool damaged = false;  // the new file exists but did not parse
};

FsResult<LoadedFavorites> loadFavoritesLocked(const std::string& ws) {
  auto text = readWhole(ws, ".zanu/favorites.json");
  if (!text && isLinkRefusal(text.error())) return fsFail("path_symlink_escape");
  if (!text && text.error().kind == FileRefusal::Kind::TooLarge) return fsFail("file_too_large");
  if (!text && text.error().kind != FileRefusal::Kind::Missing) {
    return fsSysFail(text.error().kind == FileRefusal::Kind::NotRegular ? EINVAL : (text.error().err ? text.error().err : EIO));
  }
  if (!text) {
    auto legacy = readWhole(ws, ".zanu-favorites.json");
    if (!legacy) return LoadedFavorites{Json{{"items", Json::array()}}, false};
    return LoadedFavorites{parseFavorites(*legacy).value_or(Json{{"items", Json::array()}}), false};
  }
  auto parsed = parseFavorites(*text);
  if (!parsed) return LoadedFavorites{Json{{"items", Json::array()}}, true};
  return LoadedFavorites{*parsed, false};
}

FsResult<void> saveFavoritesLocked(const std::string& ws, const Json& shape, bool keepDamaged) {
  // ".zanu" made and opened below the workspace with no link followed.
  auto dir = openForeignDir({ws, ".zanu"}, true);
  if (!dir) return dir.error() == ELOOP || dir.error() == EXDEV ? fsFail("path_symlink_escape") : fsSysFail(EACCES);
  const ForeignPath target{ws, ".zanu/favorites.json"};
  // A file that did not parse is kept aside rather than silently lost.
  if (keepDamaged) (void)renameForeign(target, "favorites.json.bak");
  if (auto st = writeForeignFile(target, toJSONIndent(shape, false)); !st) return fsSysFail(EIO);
  (void)removeForeign({ws, ".zanu-favorites.json"});
  return {};
}

bool fieldsAreText(const Json& body, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (body.contains(k) && !body[k].is_null() && !body[k].is_string()) return false;
  }
  return true;
}

std::optional<Json> decodeObject(const Request& r) {
  auto v = parseJSON(r.body);
  if (!v) return std::nullopt;
  if (v->is_null()) return Json::object();
  if (!v->is_object()) return std::nullopt;
  return v;
}

}  // namespace

FsResult<Json> loadFavorites(const std::string& workspace) {
  std::lock_guard lock(favoritesLock(workspace));
  auto l = loadFavoritesLocked(workspace);
  if (!l) return std::unexpected(l.error());
  return l->shape;
}

FsResult<void> saveFavorites(const std::string& workspace, const Json& shape) {
  std::lock_guard lock(favoritesLock(workspace));
  return saveFavoritesLocked(workspace, shape, false);
}

void handleFsFavoritesList(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return httpErr(w, 405, "method_not_allowed");
  auto ws = fsWorkspace(r);
  if (!ws) return fsErr(w, ws.error());
  auto list = loadFavorites(*ws);
  if (!list) return fsErr(w, list.error());
  J(w, *list);
}

void handleFsFavoritesAdd(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return httpErr(w, 405, "method_not_allowed");
  auto body = decodeObject(r);
  if (!body || !fieldsAreText(*body, {"path", "name"})) return httpErr(w, 400, "invalid_body");
  auto ws = fsWorkspace(r);
  if (!ws) return fsErr(w, ws.error());
  auto abs = fsResolveFor(r, *ws, getString(*body, "path"));
  if (!abs) return fsErr(w, abs.error());
  std::string rel = workspaceRel(*ws, *abs);
  if (rel.empty()) return httpErr(w, 400, "cannot_favorite_root");
  std::lock_guard lock(favoritesLock(*ws));
  auto loaded = loadFavoritesLocked(*ws);
  if (!loaded) return fsErr(w, loaded.error());
  Json& items = loaded->shape["items"];
  for (const auto& it : items) {
    if (getString(it, "path") == rel) {
      return J(w, Json{{"success", true}, {"duplicate", true}, {"favorites", loaded->shape}});
    }
  }
  std::string name = trimSpace(getString(*body, "name"));
  if (name.empty()) name = pathBase(rel);
  items.push_back(Json{{"path", rel}, {"name", name}, {"added", unixSeconds(nowTime())}});
  if (auto st = saveFavoritesLocked(*ws, loaded->shape, loaded->damaged); !st) return fsErr(w, st.error());
  J(w, Json{{"success", true}, {"favorites", loaded->shape}});
}

void handleFsFavoritesRemove(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return httpErr(w, 405, "method_not_allowed");
  auto body = decodeObject(r);
  if (!body || !fieldsAreText(*body, {"path", "name"})) return httpErr(w, 400, "invalid_body");
  auto ws = fsWorkspace(r);
  if (!ws) return fsErr(w, ws.error());
  std::string path = trimSpace(getString(*body, "path"));
  std::lock_guard lock(favoritesLock(*ws));
  auto loaded = loadFavoritesLocked(*ws);
  if (!loaded) return fsErr(w, loaded.error());
  Json kept = Json::array();
  for (const auto& it : loaded->shape["items"]) {
    if (getString(it, "path") != path) kept.push_back(it);
  }
  loaded->shape["items"] = kept;
  if (auto st = saveFavoritesLocked(*ws, loaded->shape, loaded->damaged); !st) return fsErr(w, st.error());
  J(w, Json{{"success", true}, {"favorites", loaded->shape}});
}

void handleFsSendPath(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return httpErr(w, 405, "method_not_allowed");
  auto body = decodeObject(r);
  if (!body || !fieldsAreText(*body, {"path", "file_name", "page_client_id", "selection_text"})) {
    return httpErr(w, 400, "invalid_body");
  }
  Json range = nullptr;
  if (body->contains("range") && !(*body)["range"].is_null()) {
    range = (*body)["range"];
    if (!range.is_object()) return httpErr(w, 400, "invalid_body");
    for (const char* k : {"startLine", "startCharacter", "endLine", "endCharacter"}) {
      if (range.contains(k) && !range[k].is_null() && !range[k].is_number_integer()) return httpErr(w, 400, "invalid_body");
    }
  }
  std::string path = getString(*body, "path");
  if (trimSpace(path).empty()) return httpErr(w, 400, "missing_path");
  auto ws = fsWorkspace(r);
  if (!ws) return fsErr(w, ws.error());
  if (pathIsAbs(path)) {
    std::string rel = workspaceRel(*ws, path);
    if (rel.empty() || rel.starts_with("..")) return httpErr(w, 403, "path_outside_workspace");
    path = rel;
  }
  auto abs = fsResolveFor(r, *ws, path);
  if (!abs) return fsErr(w, abs.error());
  std::string text = *abs;
  if (range.is_object()) {
    int64_t sl = getInt(range, "startLine"), sc = getInt(range, "startCharacter");
    int64_t el = getInt(range, "endLine"), ec = getInt(range, "endCharacter");
    if (sl > 0 && sc > 0 && el > 0 && ec > 0) text = fmt::format("{}:{}:{}-{}:{}", text, sl, sc, el, ec);
  }
  std::string pageClient = trimSpace(getString(*body, "page_client_id"));
  Json data{{"path", text},
            {"fileName", trimSpace(getString(*body, "file_name"))},
            {"selectionText", getString(*body, "selection_text")},
            {"range", range},
            {"page_client_id", pageClient}};
  if (pageClient.empty()) {
    theChatHub().broadcast(normalizeChatAgentValue(r.query("agent_id")), "code.send_path", data);
  } else if (!theChatHub().sendToClient(pageClient, "code.send_path", data, kFsSendPathRoute)) {
    return httpErr(w, 404, "page_client_not_connected");
  }
  J(w, Json{{"success", true}, {"path", text}});
}

}  // namespace zanu
