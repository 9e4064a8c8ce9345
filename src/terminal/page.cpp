#include "terminal/page.h"

#include <atomic>

#include <ctime>
#include <map>
#include <mutex>
#include <fmt/format.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/outside_addresses.h"
#include "base/strings.h"
#include "core/state_paths.h"
#include "net/serve_file.h"
#include "net/wire.h"
#include "terminal/assets.h"

namespace zanu {

namespace {
std::atomic<bool> g_terminalCDNMode{false};
}  // namespace

bool terminalCDNMode() { return g_terminalCDNMode.load(); }
void setTerminalCDNMode(bool on) { g_terminalCDNMode.store(on); }
namespace {

// The template: literal text with "{{title}}", "{{static_prefix}}", "{{asset_v}}" and
// "{{sri <path below static>}}" (the integrity attributes of a remote file, else nothing).
struct Segment {
  enum Kind { Literal, Title, StaticPrefix, AssetVersion, Integrity } kind;
  std::string text;  // literal text, or the path for Integrity
};

std::optional<std::vector<Segment>> parseTemplate(std::string_view t) {
  std::vector<Segment> out;
  size_t pos = 0;
  while (pos < t.size()) {
    size_t open = t.find("{{", pos);
    if (open == std::string_view::npos) {
      out.push_back({Segment::Literal, std::string(t.substr(pos))});
      break;
    }
    if (open > pos) out.push_back({Segment::Literal, std::string(t.substr(pos, open - pos))});
    size_t close = t.find("}}", open);
    if (close == std::string_view::npos) return std::nullopt;
    std::string action = trimSpace(t.substr(open + 2, close - open - 2));
    if (action == "title") out.push_back({Segment::Title, ""});
    else if (action == "static_prefix") out.push_back({Segment::StaticPrefix, ""});
    else if (action == "asset_v") out.push_back({Segment::AssetVersion, ""});
    else if (action.starts_with("sri ")) out.push_back({Segment::Integrity, trimSpace(action.substr(4))});
    else return std::nullopt;
    pos = close + 2;
  }
  return out;
}

struct IndexState {
  std::vector<Segment> segments;
  std::string assetVersion;
  std::string error;  // set when the template is missing or does not parse: the page answers 500
};

// Once per process. A broken template fails the page request, never the process.
const IndexState& indexState() {
  static const IndexState state = [] {
    IndexState s;
    s.assetVersion = "dev";
    auto text = Asset("static/index.html");
    if (!text) {
      s.error = "index not found";
      logf("[termd] {}", s.error);
      return s;
    }
    auto parsed = parseTemplate(*text);
    if (!parsed) {
      s.error = "index template parse failed";
      logf("[termd] {}", s.error);
      return s;
    }
    s.segments = std::move(*parsed);
    if (auto script = Asset("static/js/gotty-bundle.js")) s.assetVersion = sha256Hex(*script).substr(0, 12);
    return s;
  }();
  return state;
}

std::string integrityOf(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::string> cache;
  std::lock_guard lock(mu);
  if (auto it = cache.find(path); it != cache.end()) return it->second;
  std::string v;
  if (auto bytes = Asset("static/" + path)) v = "sha384-" + base64Encode(sha384(*bytes));
  cache[path] = v;
  return v;
}

// Text and attribute values alike: the five HTML specials and NUL.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

std::string contentTypeFor(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".css", "text/css; charset=utf-8"},   {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".png", "image/png"},
      {".json", "application/json"},          {".svg", "image/svg+xml"},
  };
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    if (auto it = kTypes.find(toLowerASCII(name.substr(dot))); it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

void notFound(ResponseWriter& w) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  w.write("404 page not found\n");
}

void serveFile(ResponseWriter& w, Request& r, const std::string& name, const std::string& data) {
  // The embedded files are as old as the process.
  w.header().set("Content-Type", contentTypeFor(name));
  serveBytes(w, r, name, unixSeconds(statePaths().processStartTime), data);
}

void serveDir(ResponseWriter& w, Request& r, const std::string& name, const std::vector<std::string>& children) {
  if (!r.path.ends_with("/")) {
    // Relative, so it stays below whatever prefix the page is served under.
    w.header().set("Location", pathBase(r.path) + "/");
    w.writeHeader(301);
    return;
  }
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& c : children) {
    std::string shown = AssetDir(name + "/" + c) ? c + "/" : c;
    body += "<a href=\"" + htmlEscape(pathEscape(shown)) + "\">" + htmlEscape(shown) + "</a>\n";
  }
  body += "</pre>\n";
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Last-Modified", httpDate(statePaths().processStartTime));
  w.writeHeader(200);
  if (r.method != "HEAD") w.write(body);
}

}  // namespace

std::string termdStaticPrefix(bool cdn) {
  if (!cdn) return ".";
  std::string base = outsideAddress(OutsideAddress::TermdCDN);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base.empty() ? "." : base;
}

std::string termdAssetVersion() { return indexState().assetVersion; }

Result<std::string> renderIndex(const std::string& title, bool cdn) {
  const IndexState& s = indexState();
  if (!s.error.empty()) return fail(s.error);
  std::string prefix = termdStaticPrefix(cdn);
  bool remote = prefix != ".";
  std::string out;
  for (const auto& seg : s.segments) {
    switch (seg.kind) {
      case Segment::Literal: out += seg.text; break;
      case Segment::Title: out += htmlEscape(title); break;
      case Segment::StaticPrefix: out += htmlEscape(prefix); break;
      case Segment::AssetVersion: out += htmlEscape(s.assetVersion); break;
      case Segment::Integrity: {
        if (!remote) break;
        std::string digest = integrityOf(seg.text);
        if (digest.empty()) return fail(fmt::format("no embedded copy of {} for its integrity digest", seg.text));
        out += " integrity=\"" + htmlEscape(digest) + "\" crossorigin=\"anonymous\"";
        break;
      }
    }
  }
  return out;
}

Status WriteIndex(ResponseWriter& w, const std::string& title) {
  auto page = renderIndex(title, terminalCDNMode());
  if (!page) return std::unexpected(page.error());
  w.header().set("Cache-Control", "no-cache");
  w.write(*page);
  return {};
}

Handler StaticHandler() {
  static const Handler handler = [](ResponseWriter& w, Request& r) {
    std::string cleaned = pathClean("/" + r.path);
    std::string name = cleaned == "/" ? "static" : "static" + cleaned;
    if (auto data = Asset(name)) return serveFile(w, r, name, *data);
    if (auto children = AssetDir(name)) return serveDir(w, r, name, *children);
    notFound(w);
  };
  return handler;
}

}  // namespace zanu
