#pragma once
// Favourites (bookmarked paths kept in the workspace's ".zanu/favorites.json") and send-path
// (a file path, with its range and selection, pushed to the agent's browser pages).
#include "base/json.h"
#include "net/http.h"
#include "workspace/fs_paths.h"

namespace zanu {

// {"items": [...]} of the workspace; a damaged file reads as empty.
FsResult<Json> loadFavorites(const std::string& workspace);
FsResult<void> saveFavorites(const std::string& workspace, const Json& shape);

void handleFsFavoritesList(ResponseWriter& w, Request& r);
void handleFsFavoritesAdd(ResponseWriter& w, Request& r);
void handleFsFavoritesRemove(ResponseWriter& w, Request& r);
// Sends a file path to one page client, which needs this route's rights to receive it.
inline const std::string kFsSendPathRoute = "/api/fs/send-path";
void handleFsSendPath(ResponseWriter& w, Request& r);

}  // namespace zanu
