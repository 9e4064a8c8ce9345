#include "net/router.h"

#include <algorithm>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"

namespace zanu {

namespace {

// Whether a path is already in its canonical form: rooted, no empty, "." or ".." segment
// (a trailing slash aside). Most requests are; they skip the cleaning.
bool alreadyClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  size_t start = 1;
  while (start < p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

// The canonical form of a request path: "." and ".." resolved, doubled slashes folded,
// a trailing slash kept.
std::string cleanRequestPath(const std::string& p) {
  if (alreadyClean(p)) return p;
  if (p.empty()) return "/";
  std::string withRoot = p.front() == '/' ? p : "/" + p;
  std::string np = pathClean(withRoot);
  if (withRoot.back() == '/' && np != "/") np += "/";
  return np;
}

// The path escaped for a Location header: each segment escaped, slashes kept.
std::string escapePath(const std::string& path) {
  std::vector<std::string> parts = splitString(path, "/");
  for (auto& part : parts) part = pathEscape(part);
  return joinStrings(parts, "/");
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void redirect(ResponseWriter& w, const Request& r, const std::string& path) {
  std::string location = escapePath(path);
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  w.header().set("Location", location);
  bool get = r.method == "GET";
  if (get || r.method == "HEAD") w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(301);
  if (get) w.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

void notFound(ResponseWriter& w) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  w.write("404 page not found\n");
}

}  // namespace

Status Router::handle(const std::string& pattern, Handler h, Handler guard) {
  if (pattern.empty() || pattern.front() != '/') {
    return fail(fmt::format("http: invalid pattern {}", quoteQ(pattern)));
  }
  if (!h) return fail("http: nil handler for " + pattern);
  if (routes_.contains(pattern)) return fail("http: multiple registrations for " + pattern);
  auto it = routes_.emplace(pattern, Route{std::move(h), std::move(guard), 0}).first;
  if (pattern.back() == '/') {
    subtrees_.emplace_back(&it->first, &it->second);
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const auto& a, const auto& b) { return a.first->size() > b.first->size(); });
  }
  return {};
}

void Router::mustHandle(const std::string& pattern, Handler h, Handler guard) {
  if (auto st = handle(pattern, std::move(h), std::move(guard)); !st) {
    fatalf("[router] {}", st.error().message);
  }
}

void Router::setBodyLimit(const std::string& pattern, size_t bytes) {
  if (auto it = routes_.find(pattern); it != routes_.end()) it->second.maxBodyBytes = bytes;
}

void Router::setStreamedBody(const std::string& pattern, size_t bytes) {
  if (auto it = routes_.find(pattern); it != routes_.end()) {
    it->second.maxBodyBytes = bytes;
    it->second.streamBody = true;
  }
}

void Router::setBodyLimit(const std::string& pattern, std::function<size_t(const Request&)> limit,
                          bool toHandler) {
  if (auto it = routes_.find(pattern); it != routes_.end()) {
    it->second.bodyLimit = std::move(limit);
    it->second.oversizeToHandler = toHandler;
  }
}

void Router::setBodyRefusalDetail(const std::string& pattern, std::string detail) {
  if (auto it = routes_.find(pattern); it != routes_.end()) it->second.bodyRefusalDetail = std::move(detail);
}

const Router::Route* Router::lookup(const std::string& cleanPath, const std::string** pattern) const {
  if (auto it = routes_.find(cleanPath); it != routes_.end()) {
    if (pattern) *pattern = &it->first;
    return &it->second;
  }
  // Longest subtree pattern that holds the path; "/" holds everything.
  for (const auto& [p, route] : subtrees_) {
    if (cleanPath.starts_with(*p)) {
      if (pattern) *pattern = p;
      return route;
    }
  }
  return nullptr;
}

bool Router::uncleanedFor(const std::string& path, const Route* route, const std::string* pattern) {
  return !path.empty() && path.front() == '/' && route && route->uncleaned && path.starts_with(*pattern);
}

std::string Router::match(const std::string& path) const {
  const std::string* pattern = nullptr;
  return lookup(cleanRequestPath(path), &pattern) ? *pattern : std::string();
}

void Router::serve(ResponseWriter& w, Request& r) const {
  const std::string p = cleanRequestPath(r.path);
  const std::string* pattern = nullptr;
  const Route* route = lookup(p, &pattern);
  if (r.method == "CONNECT") {
    // No cleaning for CONNECT: its target is an authority, not a path.
    if (!r.path.empty() && r.path.back() != '/' && !routes_.contains(r.path) &&
        routes_.contains(r.path + "/")) {
      return redirect(w, r, r.path + "/");
    }
  } else if (r.path == "*") {
    w.header().set("Connection", "close");
    w.writeHeader(400);
    return;
  } else if (!uncleanedFor(r.path, route, pattern)) {
    if (p.back() != '/' && !routes_.contains(p) && routes_.contains(p + "/")) {
      return redirect(w, r, p + "/");
    }
    if (p != r.path) return redirect(w, r, p);
  }
  if (r.method == "CONNECT" && r.path.empty()) return notFound(w);
  if (!route) return notFound(w);
  route->handler(w, r);
}

void Router::guard(ResponseWriter& w, Request& r) const {
  // Requests that serve answers without a route (redirects, "*", CONNECT) have no guard.
  if (r.method == "CONNECT" || r.path == "*") return;
  const std::string p = cleanRequestPath(r.path);
  const std::string* pattern = nullptr;
  const Route* found = lookup(p, &pattern);
  if (!uncleanedFor(r.path, found, pattern)) {
    if (p != r.path) return;
    if (p.back() != '/' && !routes_.contains(p) && routes_.contains(p + "/")) return;
  }
  if (!found) return;
  const Route& route = *found;
  if (route.maxBodyBytes > 0) r.maxBodyBytes = route.maxBodyBytes;
  if (route.bodyLimit) r.maxBodyBytes = std::max<size_t>(1, route.bodyLimit(r));
  r.oversizeToHandler = route.oversizeToHandler;
  r.streamBody = route.streamBody;
  r.bodyRefusalDetail = route.bodyRefusalDetail;
  if (route.guard) route.guard(w, r);
}

void Router::serveUncleaned(const std::string& pattern) {
  auto it = routes_.find(pattern);
  if (it != routes_.end() && !pattern.empty() && pattern.back() == '/') it->second.uncleaned = true;
}

Handler Router::asHandler() const {
  return [this](ResponseWriter& w, Request& r) { serve(w, r); };
}

Handler Router::guardHandler() const {
  return [this](ResponseWriter& w, Request& r) { guard(w, r); };
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const auto& [pattern, h] : routes_) out.push_back(pattern);
  return out;
}

}  // namespace zanu
