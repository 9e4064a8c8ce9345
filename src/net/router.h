#pragma once
#include <map>
#include <string>
#include "base/error.h"
#include "net/http.h"

namespace zanu {

// Path router with the usual mux rules: exact patterns, subtree patterns ending in "/",
// the longest match wins, "/" catches the rest, 301 to the subtree root written without
// its "/", 301 to the cleaned path. Binding one pattern twice is an error.
class Router {
 public:
  Status handle(const std::string& pattern, Handler h);
  // Binds or aborts start-up with a fatal line (a duplicate pattern is a programming error).
  void mustHandle(const std::string& pattern, Handler h);
  void serve(ResponseWriter& w, Request& r) const;
  Handler asHandler() const;  // the router as a handler (holds a pointer to this router)
  std::vector<std::string> patterns() const;
  // The pattern that would serve path (after cleaning), "" when none.
  std::string match(const std::string& path) const;

 private:
  std::map<std::string, Handler> routes_;
};

}  // namespace zanu
