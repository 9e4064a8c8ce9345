#pragma once
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include "base/error.h"
#include "net/http.h"

namespace zanu {

// Path router with the usual mux rules: exact patterns, subtree patterns ending in "/",
// the longest match wins, "/" catches the rest, 301 to the subtree root written without
// its "/", 301 to the cleaned path. Binding one pattern twice is an error.
class Router {
 public:
  // guard: the part of the route's wrappers that needs no body (the token check); it runs
  // before the body is read and either writes a refusal or nothing.
  Status handle(const std::string& pattern, Handler h, Handler guard = nullptr);
  // Binds or aborts start-up with a fatal line (a duplicate pattern is a programming error).
  void mustHandle(const std::string& pattern, Handler h, Handler guard = nullptr);
  // A route that takes bodies beyond the server's default limit.
  void setBodyLimit(const std::string& pattern, size_t bytes);
  // A limit computed per request (from settings read at that moment); with toHandler an
  // over-limit body reaches the handler as Request::bodyTooLarge instead of a plain 413.
  void setBodyLimit(const std::string& pattern, std::function<size_t(const Request&)> limit,
                    bool toHandler);
  // A route whose handler reads its body as it arrives (Request::streamBody), up to bytes.
  void setStreamedBody(const std::string& pattern, size_t bytes);
  // A route whose clients read JSON: a body that cannot be read answers 400 {"detail": detail}
  // and one over the limit 413 {"detail": ...}, instead of the server's plain-text pages.
  void setBodyRefusalDetail(const std::string& pattern, std::string detail);
  // A subtree route whose handler reads its own path grammar: requests below it are served
  // as sent, never redirected to the cleaned path (a client would resend a POST as GET).
  void serveUncleaned(const std::string& pattern);
  void serve(ResponseWriter& w, Request& r) const;
  Handler asHandler() const;  // the router as a handler (holds a pointer to this router)
  // Before the body: the guard and body limit of the route that would serve r, if any.
  void guard(ResponseWriter& w, Request& r) const;
  Handler guardHandler() const;  // holds a pointer to this router
  std::vector<std::string> patterns() const;
  // The pattern that would serve path (after cleaning), "" when none.
  std::string match(const std::string& path) const;

 private:
  struct Route {
    Handler handler;
    Handler guard;
    size_t maxBodyBytes = 0;
    std::function<size_t(const Request&)> bodyLimit;
    bool oversizeToHandler = false;
    bool streamBody = false;
    std::string bodyRefusalDetail;
    bool uncleaned = false;
  };
  // The route for an already cleaned path: its exact pattern, else the longest subtree one
  // that holds it; nullptr when none. pattern (when given) is set to the one found.
  const Route* lookup(const std::string& cleanPath, const std::string** pattern) const;
  // Whether path is served as sent, given the route (and its pattern) lookup found for it.
  static bool uncleanedFor(const std::string& path, const Route* route, const std::string* pattern);
  std::map<std::string, Route> routes_;
  // The subtree patterns ("/x/"), longest first: the first that holds a path is its route.
  std::vector<std::pair<const std::string*, const Route*>> subtrees_;
};

}  // namespace zanu
