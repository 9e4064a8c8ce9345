#pragma once
// Files attached to a pane: uploads stored below the workspace's "assets" folder, served back
// (the older ".zanu/assets/files" layout read-only), with URLs that carry a capability for
// that one asset instead of the caller's token.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "net/http.h"

namespace zanu {

std::string sanitizeAssetFileName(std::string_view name);
std::string detectAssetContentType(std::string_view declared, std::string_view fileName, std::string_view head);
std::string randomAssetID(int bytes = 8);
// The absolute path of a clean relative asset path below the folder; none when it is not clean.
std::optional<std::string> resolveAssetDiskPath(const std::string& assetsDir, std::string_view rel);
std::string assetDownloadName(std::string_view path);

struct ImageSize {
  int64_t width = 0, height = 0;
};
// The size from a PNG, JPEG or GIF header; none for anything else.
std::optional<ImageSize> imageDimensionsFromFile(const std::string& path);
std::optional<ImageSize> imageDimensionsFromFd(int fd);
std::string decorateImageAssetFileName(const std::string& name, int64_t size, const std::string& path);
std::string decorateImageAssetFileName(const std::string& name, int64_t size, std::optional<ImageSize> dim);

// The capability of one asset: "token=<hmac hex>&exp=<unix seconds>" for the short pane id and
// the relative asset path, valid until exp.
std::string assetCapabilityQuery(std::string_view pane, std::string_view rel, int64_t expiresAt);
bool assetCapabilityValid(std::string_view pane, std::string_view rel, std::string_view token, std::string_view exp);
// "/assets/files/<pane>/<path>?token=…&exp=…" with a capability valid seven days.
std::string buildAssetFileURL(std::string_view pane, std::string_view rel);

// The largest upload body: a 1 GiB file and room for the form around it.
constexpr size_t kAssetUploadBodyLimit = (size_t{1} << 30) + (size_t{1} << 20);

void handleAssetFileUpload(ResponseWriter& w, Request& r);
void handleAssetFile(ResponseWriter& w, Request& r);
// The asset route's own check: a valid capability for exactly the requested asset, else the
// server token with the route's permission.
Handler assetAccess(Handler next);

}  // namespace zanu
