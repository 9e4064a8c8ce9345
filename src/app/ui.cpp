#include "app/ui.h"

#include "net/serve_file.h"

#include <filesystem>
#include <map>
#include <optional>

#include <sys/stat.h>

#include "app/entry.h"
#include "base/embedded.h"
#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "net/http_client.h"

#ifndef ZANU_CDN_BASE
#define ZANU_CDN_BASE ""
#endif

namespace zanu {

namespace fs = std::filesystem;

namespace {

struct UIFile {
  std::string bytes;
  std::optional<std::time_t> modified;  // seconds since the epoch
};

void notFound(ResponseWriter& w) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  w.write("404 page not found\n");
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool reservedPath(std::string_view path) {
  for (std::string_view p : {"/api/", "/termd/", "/mitm/", "/pma/", "/static/", "/v1/", "/oauth/",
                             "/stt"}) {
    if (hasPrefix(path, p)) return true;
  }
  return false;
}

// Escaped separators, dots and NULs never name a file: a raw path holding them could reach
// outside the folder once decoded.
bool suspiciousRawPath(std::string_view raw) {
  std::string lower = toLowerASCII(std::string(raw));
  if (lower.find('\\') != std::string::npos) return true;
  for (std::string_view bad : {"%2f", "%2e", "%5c", "%00"}) {
    if (lower.find(bad) != std::string::npos) return true;
  }
  return false;
}

std::string contentTypeFor(std::string_view name) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  std::string ext = toLowerASCII(fs::path(std::string(name)).extension().string());
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::optional<UIFile> lookupEmbedded(const std::string& name) {
  static const std::map<std::string, std::string_view> files = [] {
    std::map<std::string, std::string_view> m;
    for (const EmbeddedFile& f : embeddedFiles()) {
      if (hasPrefix(f.path, "ui/") && !f.gzip) m.emplace(std::string(f.path.substr(3)), f.data);
    }
    return m;
  }();
  auto it = files.find(name);
  if (it == files.end()) return std::nullopt;
  return UIFile{std::string(it->second), std::nullopt};
}

// A file of the build folder, read at each request; its resolved path (symlinks included)
// must stay inside the folder.
std::optional<UIFile> lookupDir(const std::string& dir, const std::string& name) {
  std::error_code ec;
  fs::path root = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  fs::path full = fs::canonical(root / name, ec);
  if (ec) return std::nullopt;
  auto rel = full.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  if (!fs::is_regular_file(full, ec)) return std::nullopt;
  // own-place: the page files folder the server was started with (canonical, below its root)
  auto bytes = readFile(full.string());
  if (!bytes) return std::nullopt;
  UIFile f{std::move(*bytes), std::nullopt};
  struct stat st{};
  if (::stat(full.c_str(), &st) == 0) f.modified = st.st_mtime;
  return f;
}

// Whether name is there in the folder but resolves outside it (a symlink out): refused with
// 404, never answered by the index page as a missing file would be.
bool leavesDir(const std::string& dir, const std::string& name) {
  std::error_code ec;
  fs::path root = fs::canonical(dir, ec);
  if (ec) return false;
  fs::path entry = root / name;
  if (!fs::exists(fs::symlink_status(entry, ec)) || ec) return false;
  fs::path full = fs::weakly_canonical(entry, ec);
  if (ec) return true;
  auto rel = full.lexically_relative(root);
  return rel.empty() || *rel.begin() == "..";
}

void serveFile(ResponseWriter& w, Request& r, const std::string& name, const UIFile& f) {
  w.header().set("Content-Type", contentTypeFor(name));
  serveBytes(w, r, name, f.modified ? std::optional<int64_t>(*f.modified) : std::nullopt, f.bytes);
}

void proxyTo(const std::string& base, ResponseWriter& w, Request& r) {
  HttpClientRequest req;
  req.method = r.method;
  req.url = base + r.rawPath + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  for (const auto& [k, vals] : r.header.all()) {
    if (k == "Host" || k == "Connection" || k == "Content-Length") continue;
    for (const auto& v : vals) req.headers.add(k, v);
  }
  req.body = r.body;
  auto resp = httpDo(req);
  if (!resp) {
    logf("[ui] dev server proxy error: {}", resp.error().message);
    w.writeHeader(502);
    return;
  }
  for (const auto& [k, vals] : resp->headers.all()) {
    if (k == "Content-Length" || k == "Transfer-Encoding" || k == "Connection") continue;
    for (const auto& v : vals) w.header().add(k, v);
  }
  w.writeHeader(resp->status);
  w.write(resp->body);
}

}  // namespace

std::string appDistDir() {
  std::string d = trimSpace(getEnv("ZANU_PREVIEW_DIST").value_or(""));
  return d.empty() ? "app/dist" : d;
}

std::string cdnRewriteIndex(std::string_view page, std::string_view base) {
  std::string b = trimSpace(std::string(base));
  while (!b.empty() && b.back() == '/') b.pop_back();
  std::string out(page);
  if (b.empty()) return out;
  for (std::string_view ref : {"=\"/assets/", "=\"/favicon"}) {
    std::string with = "=\"" + b + std::string(ref.substr(2));
    out = replaceAll(out, ref, with);
  }
  return out;
}

UIOptions uiOptionsFromStartup() {
  const StartupSwitches& sw = startupSwitches();
  UIOptions o;
  o.hot = sw.hotMode;
  o.preview = sw.previewMode;
  o.cdn = sw.cdnMode;
  o.cdnBase = ZANU_CDN_BASE;
  o.previewDir = appDistDir();
  return o;
}

Handler serveUI(UIOptions opts) {
  std::string base = trimSpace(opts.cdnBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const bool cdnActive = opts.cdn && !base.empty();
  auto lookup = [opts](const std::string& name) {
    return opts.preview ? lookupDir(opts.previewDir, name) : lookupEmbedded(name);
  };
  return [opts, base, cdnActive, lookup](ResponseWriter& w, Request& r) {
    const std::string& path = r.path;
    if (reservedPath(path)) return notFound(w);
    if (path == "/" || path == "/index.html" || hasSuffix(path, ".html")) {
      w.header().set("Cache-Control", "no-cache");
    } else if (hasPrefix(path, "/assets/")) {
      w.header().set("Cache-Control", "public, max-age=31536000, immutable");
    }
    if (opts.hot) return proxyTo(opts.devServer, w, r);
    if (suspiciousRawPath(r.rawPath)) return notFound(w);

    std::string name = path == "/" ? "index.html" : path.substr(1);
    if (opts.preview && leavesDir(opts.previewDir, name)) return notFound(w);
    auto file = lookup(name);
    if (file && !(cdnActive && (path == "/" || path == "/index.html"))) {
      if (hasSuffix(path, "/index.html")) {
        std::string to = path.substr(0, path.size() - std::string_view("index.html").size());
        w.header().set("Location", to);
        w.writeHeader(301);
        return;
      }
      return serveFile(w, r, name, *file);
    }
    // The single-page answer: the index page.
    auto index = lookup("index.html");
    if (!index) return notFound(w);
    if (cdnActive) {
      w.header().set("Content-Type", "text/html; charset=utf-8");
      w.writeHeader(200);
      if (r.method != "HEAD") w.write(cdnRewriteIndex(index->bytes, base));
      return;
    }
    serveFile(w, r, "index.html", *index);
  };
}

void serveUI(ResponseWriter& w, Request& r) {
  static const Handler h = serveUI(uiOptionsFromStartup());
  h(w, r);
}

}  // namespace zanu
