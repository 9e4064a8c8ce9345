#pragma once
// The file-manager routes of the workspace files API ("/api/fs/...") and the runtime flags.
#include <string>
#include <string_view>
#include "net/http.h"
#include "net/router.h"

namespace zanu {

void handleFsRoots(ResponseWriter& w, Request& r);
void handleFsList(ResponseWriter& w, Request& r);
void handleFsRead(ResponseWriter& w, Request& r);
void handleFsWrite(ResponseWriter& w, Request& r);
void handleFsStat(ResponseWriter& w, Request& r);
void handleFsDownload(ResponseWriter& w, Request& r);
void handleFsUpload(ResponseWriter& w, Request& r);
void handleFsRename(ResponseWriter& w, Request& r);
void handleFsDelete(ResponseWriter& w, Request& r);
void handleFsMkdir(ResponseWriter& w, Request& r);
void handleFsTouch(ResponseWriter& w, Request& r);
void handleRuntimeFlags(ResponseWriter& w, Request& r);

// The upload's whole-body cap: the write limit plus 1048576.
size_t fsUploadBodyLimit(const Request& r);

// Double quote, backslash, CR and LF become "_".
std::string sanitizeFilename(std::string_view name);
// The preview type of an extension for inline downloads; "" when it has none.
std::string inlinePreviewContentType(std::string_view path);
bool useNativeFiles();

// The headers that keep an inline file from running script in the server's origin.
void setInlineSafetyHeaders(ResponseWriter& w);

void registerFsRoutes(Router& router);

}  // namespace zanu
