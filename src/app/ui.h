#pragma once
// The browser application on "/": embedded files, a build folder ("--preview") or the
// development server ("--hot"), with the index page for the application's own paths.
#include <string>
#include <string_view>
#include "net/http.h"

namespace zanu {

struct UIOptions {
  bool hot = false;
  bool preview = false;
  bool cdn = false;
  std::string cdnBase;     // trimmed of blanks and trailing "/" before use
  std::string previewDir;  // the build folder in preview mode
  std::string devServer = "http://127.0.0.1:8022";
};

// The options of this process: start-up switches, the build's content-delivery base.
UIOptions uiOptionsFromStartup();
// The build folder: ZANU_PREVIEW_DIST trimmed when not empty, else "app/dist".
std::string appDistDir();
// Puts base before every `="/assets/` and `="/favicon` reference; empty base: unchanged.
std::string cdnRewriteIndex(std::string_view page, std::string_view base);

Handler serveUI(UIOptions opts);
// The handler of this process.
void serveUI(ResponseWriter& w, Request& r);

}  // namespace zanu
