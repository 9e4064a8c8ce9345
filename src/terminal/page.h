#pragma once
// The terminal page built from its template, and the handler of the page's other files.
#include <string>
#include "base/error.h"
#include "net/http.h"

namespace zanu {

// The page server's content-delivery switch: false until start-up sets it from "--cdn",
// read-only afterwards.
bool terminalCDNMode();
void setTerminalCDNMode(bool on);

// "." (files from this server) unless the server runs with --cdn: then the remote base of
// the terminal files without its trailing "/" ("." when nothing remains).
std::string termdStaticPrefix(bool cdn);
// The first 12 lower-case hex digits of the SHA-256 of the client script ("dev" when it
// cannot be read); computed once per process.
std::string termdAssetVersion();
// The page for title; with cdn the remote style sheets and script carry the integrity
// digests of the embedded copies.
Result<std::string> renderIndex(const std::string& title, bool cdn);

// Writes the page (no-cache, content type left to detection).
Status WriteIndex(ResponseWriter& w, const std::string& title);

// Serves the embedded tree below "static": the request path is joined under it. Conditional
// and single-range requests work; every file's time is the server's start time.
Handler StaticHandler();

}  // namespace zanu
