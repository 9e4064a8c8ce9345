#include "workspace/pane_assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/pane_ids.h"
#include "core/pane_reach.h"
#include "core/pane_row.h"
#include "core/permissions.h"
#include "core/request_file.h"
#include "core/state_paths.h"
#include "core/tokens.h"
#include "net/frame.h"
#include "net/media_types.h"
#include "net/multipart.h"
#include "net/serve_file.h"
#include "net/wire.h"
#include "platform/confined_fs.h"
#include "workspace/fs_paths.h"
#include "workspace/fs_routes.h"

namespace zanu {

namespace {

constexpr int64_t kAssetURLLifetime = 7 * 24 * 3600;

bool assetNameChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

void plainNotFound(ResponseWriter& w) { writeText(w, 404, "404 page not found\n"); }

// The key of the asset capabilities: 32 random bytes kept 0600 in the state "db" folder.
std::string assetURLKey() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::string path = pathJoin({statePaths().stateDBDir, "asset-url.key"});
  // own-place: the state database folder, the server's alone (0700)
  if (auto k = readFile(path); k && k->size() == 64) return *k;
  (void)mkdirAll(statePaths().stateDBDir, 0700);  // own-place: the state database folder, the server's alone (0700)
  std::string key = randomHex(32);
  // own-place: the state database folder, the server's alone (0700)
  if (writeFileDirect(path, key, 0600, true)) return key;
  // Another process wrote it first: use that one.
  // own-place: the state database folder, the server's alone (0700)
  if (auto k = readFile(path); k && k->size() == 64) return *k;
  return key;
}

std::string formatDispositionName(std::string_view name) {
  bool token = !name.empty();
  bool ascii = true;
  for (unsigned char c : name) {
    if (c >= 0x80 || c < 0x20 || c == 0x7f) ascii = false;
    if (!(assetNameChar(c) || c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || c == '\'' ||
          c == '*' || c == '+' || c == '^' || c == '`' || c == '|' || c == '~')) {
      token = false;
    }
  }
  if (token) return "filename=" + std::string(name);
  if (!ascii) return "filename*=utf-8''" + pathEscape(name);
  std::string out = "filename=\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

uint32_t be16(const unsigned char* p) { return (uint32_t(p[0]) << 8) | p[1]; }
uint32_t be32(const unsigned char* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

std::optional<ImageSize> jpegSize(int fd) {
  off_t off = 2;
  unsigned char seg[9];
  for (int guard = 0; guard < 4096; guard++) {
    if (::pread(fd, seg, 4, off) != 4) return std::nullopt;
    if (seg[0] != 0xFF) return std::nullopt;
    unsigned char marker = seg[1];
    if (marker == 0xFF) {
      off += 1;
      continue;
    }
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      off += 2;
      continue;
    }
    uint32_t len = be16(seg + 2);
    if (len < 2) return std::nullopt;
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (::pread(fd, seg, 9, off) != 9) return std::nullopt;
      return ImageSize{be16(seg + 7), be16(seg + 5)};
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
    off += 2 + static_cast<off_t>(len);
  }
  return std::nullopt;
}

}  // namespace

std::string sanitizeAssetFileName(std::string_view raw) {
  std::string name = trimSpace(replaceAll(raw, "\\", "/"));
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == "/") return "file";
  std::string out;
  bool inRun = false;
  for (const auto& r : runesOf(name)) {
    if (r.bytes.size() == 1 && assetNameChar(static_cast<unsigned char>(r.bytes[0]))) {
      out += r.bytes[0];
      inRun = false;
    } else if (!inRun) {
      out += '_';
      inRun = true;
    }
  }
  out = trimChars(out, "._-");
  return out.empty() ? "file" : out;
}

std::string detectAssetContentType(std::string_view declared, std::string_view fileName, std::string_view head) {
  std::string t = trimSpace(declared);
  if (auto semi = t.find(';'); semi != std::string::npos) t = trimSpace(t.substr(0, semi));
  if (t.empty() || t == "application/octet-stream") {
    if (std::string byExt = trimSpace(mediaTypeByName(fileName)); !byExt.empty()) t = byExt;
  }
  if ((t.empty() || t == "application/octet-stream") && !head.empty()) t = sniffContentType(head.substr(0, 512));
  return t.empty() ? "application/octet-stream" : t;
}

std::string randomAssetID(int bytes) {
  if (bytes < 1) bytes = 8;
  std::string b = randomBytes(static_cast<size_t>(bytes));
  if (b.size() == static_cast<size_t>(bytes)) return hexEncode(b);
  return std::to_string(unixNanos(nowTime()));
}

std::optional<std::string> resolveAssetDiskPath(const std::string& assetsDir, std::string_view relRaw) {
  std::string rel = trimSpace(relRaw);
  if (rel.empty() || rel.find('\\') != std::string::npos || rel.find('\0') != std::string::npos) return std::nullopt;
  std::string cleaned = pathClean("/" + rel).substr(1);
  if (cleaned != rel || cleaned.empty() || cleaned == ".") return std::nullopt;
  std::string base = pathClean(assetsDir);
  std::string full = pathJoin({base, rel});
  if (full != base && !full.starts_with(base + "/")) return std::nullopt;
  return full;
}

std::string assetDownloadName(std::string_view path) {
  std::string last(pathBase(path));
  if (auto sep = last.find("__"); sep != std::string::npos) {
    std::string second = last.substr(sep + 2);
    if (!isBlank(second)) return second;
  }
  return last;
}

std::optional<ImageSize> imageDimensionsFromFile(const std::string& path) {
  // Through the request-file reader: a regular file only, no link followed, never waiting.
  FileReadRules rules;
  rules.followLinks = false;
  rules.askSecrets = false;
  auto f = openRequestFile(path, rules);
  if (!f) return std::nullopt;
  return imageDimensionsFromFd(f->fd.get());
}

std::optional<ImageSize> imageDimensionsFromFd(int fd) {
  unsigned char h[26] = {};
  ssize_t n = ::pread(fd, h, sizeof h, 0);
  if (n < 0) return std::nullopt;
  std::optional<ImageSize> size;
  if (n >= 24 && std::string_view(reinterpret_cast<char*>(h), 8) == std::string_view("\x89PNG\r\n\x1a\n", 8) &&
      std::string_view(reinterpret_cast<char*>(h) + 12, 4) == "IHDR") {
    size = ImageSize{be32(h + 16), be32(h + 20)};
  } else if (n >= 10 && (std::string_view(reinterpret_cast<char*>(h), 6) == "GIF87a" ||
                         std::string_view(reinterpret_cast<char*>(h), 6) == "GIF89a")) {
    size = ImageSize{h[6] | (h[7] << 8), h[8] | (h[9] << 8)};
  } else if (n >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) {
    size = jpegSize(fd);
  }
  if (!size || size->width <= 0 || size->height <= 0) return std::nullopt;
  return size;
}

std::string decorateImageAssetFileName(const std::string& name, int64_t size, const std::string& path) {
  return decorateImageAssetFileName(name, size, imageDimensionsFromFile(path));
}

std::string decorateImageAssetFileName(const std::string& name, int64_t size, std::optional<ImageSize> dim) {
  if (!dim) return name;
  std::string ext = fileExtension(name);
  std::string stem = name.substr(0, name.size() - ext.size());
  if (stem.empty()) stem = "image";
  return fmt::format("{}_{}_{}_{}{}", stem, dim->width, dim->height, size, ext);
}

std::string assetCapabilityQuery(std::string_view pane, std::string_view rel, int64_t expiresAt) {
  std::string msg = fmt::format("{}\n{}\n{}", shortPaneID(normPaneID(pane)), rel, expiresAt);
  return "token=" + hexEncode(hmacSHA256(assetURLKey(), msg)) + "&exp=" + std::to_string(expiresAt);
}

bool assetCapabilityValid(std::string_view pane, std::string_view rel, std::string_view token, std::string_view exp) {
  auto e = parseInt64(exp);
  if (!e || *e < unixSeconds(nowTime()) || token.size() != 64) return false;
  std::string msg = fmt::format("{}\n{}\n{}", shortPaneID(normPaneID(pane)), rel, *e);
  return constantTimeEqual(hexEncode(hmacSHA256(assetURLKey(), msg)), token);
}

std::string buildAssetFileURL(std::string_view pane, std::string_view rel) {
  std::string short_ = shortPaneID(normPaneID(pane));
  std::string url = "/assets/files/" + pathEscape(short_);
  std::vector<std::string> segs;
  for (const std::string& e : splitString(rel, "/")) {
    std::string t = trimSpace(e);
    if (!t.empty()) segs.push_back(t);
  }
  for (const auto& s : segs) url += "/" + pathEscape(s);
  return url + "?" + assetCapabilityQuery(short_, joinStrings(segs, "/"), unixSeconds(nowTime()) + kAssetURLLifetime);
}

Handler assetAccess(Handler next) {
  return [next = std::move(next), need = routePermission("/assets/files/")](ResponseWriter& w, Request& r) {
    std::string rest = r.path.substr(std::min(r.path.size(), std::string_view("/assets/files/").size()));
    auto slash = rest.find('/');
    if (r.method == "GET" && slash != std::string::npos && !r.query("exp").empty() &&
        assetCapabilityValid(rest.substr(0, slash), rest.substr(slash + 1), r.query("token"), r.query("exp"))) {
      return next(w, r);
    }
    int refused = checkTokenAccess(r, requestToken(r), need);
    if (refused == 401) return httpErr(w, 401, "Not authenticated");
    if (refused == 403) return httpErr(w, 403, "permission denied");
    next(w, r);
  };
}

namespace {

// The workspace folder itself (the stored value, never resolved further).
UniqueFd openWorkspaceDir(const std::string& ws) {
  // own-place: link-free: relative to a folder opened below the workspace with O_NOFOLLOW at every step
  int fd = ::open(ws.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? UniqueFd() : UniqueFd(fd);
}

// The asset folders below the workspace, newest layout first; each is walked without links.
constexpr std::string_view kAssetDirs[] = {"assets", ".zanu/assets/files"};

// Copies the rest of the upload's part into fd after head; the bytes written, or which side
// failed.
struct CopyResult {
  int64_t written = 0;
  bool readFailed = false, writeFailed = false;
};
CopyResult copyPart(MultipartStream& form, int fd, std::string_view head) {
  CopyResult c;
  if (!head.empty()) {
    if (!writeAll(fd, head)) {
      c.writeFailed = true;
      return c;
    }
    c.written += static_cast<int64_t>(head.size());
  }
  std::string buf(256 * 1024, '\0');
  for (;;) {
    auto got = form.read(buf.data(), buf.size());
    if (!got) {
      c.readFailed = true;
      return c;
    }
    if (*got == 0) return c;
    if (!writeAll(fd, std::string_view(buf.data(), *got))) {
      c.writeFailed = true;
      return c;
    }
    c.written += static_cast<int64_t>(*got);
  }
}

}  // namespace

void handleAssetFileUpload(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return httpErr(w, 405, "method not allowed");
  std::string pane = normPaneID(r.query("pane"));
  if (trimSpace(r.query("pane")).empty()) return httpErr(w, 400, "pane required");
  if (refusePaneReach(w, r, pane)) return;
  std::string ws = paneWorkspace(pane);
  if (ws.empty()) return httpErr(w, 404, "pane not found");
  // The body streams from here: only part headers and a small window are ever held.
  auto bodyError = [&]() {
    if (r.bodyTooLarge) return httpErr(w, 413, "request body too large");
    httpErr(w, 400, "invalid multipart form");
  };
  auto form = MultipartStream::open(r.header.get("Content-Type"), requestBodySource(r));
  if (!form) return httpErr(w, 400, "invalid multipart form");
  MultipartPart part;
  for (;;) {
    auto more = form->next(part);
    if (!more) return bodyError();
    if (!*more) return httpErr(w, 400, "file required");
    if (part.isFile() && part.name == "file") break;
  }
  std::string name = sanitizeAssetFileName(part.fileName);
  // The first bytes, for the type: up to 512 of them.
  std::string head(512, '\0');
  size_t headLen = 0;
  while (headLen < head.size()) {
    auto got = form->read(head.data() + headLen, head.size() - headLen);
    if (!got) return bodyError();
    if (*got == 0) break;
    headLen += *got;
  }
  head.resize(headLen);
  std::string ctype = detectAssetContentType(part.contentType, name, head);

  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string day = fmt::format("{:04}/{:02}/{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::string id = randomAssetID(8);
  std::string assetsDir = workspaceAssetsFilesDir(ws);
  std::string rel = day + "/" + id + "__" + name;
  auto stored = resolveAssetDiskPath(assetsDir, rel);
  if (!stored) return httpErr(w, 400, "bad asset path");
  // The day folder below the workspace, made and opened with no link followed on the way: a
  // planted "assets" link cannot send the upload elsewhere.
  UniqueFd wsDir = openWorkspaceDir(ws);
  if (!wsDir) return httpErr(w, 500, "failed to create asset directory");
  auto dayDir = openNoLinks(wsDir.get(), std::string(kAssetDirs[0]) + "/" + day, O_PATH | O_DIRECTORY, 0, true);
  if (!dayDir) return httpErr(w, 500, "failed to create asset directory");
  std::string leaf = id + "__" + name;
  // own-place: link-free: relative to a folder opened below the workspace with O_NOFOLLOW at every step
  int out = ::openat(dayDir->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) return httpErr(w, 500, "failed to create asset file");
  UniqueFd dst(out);
  auto removeStored = [&] { ::unlinkat(dayDir->get(), leaf.c_str(), 0); };
  CopyResult copied = copyPart(*form, dst.get(), head);
  if (copied.writeFailed) {
    dst.reset();
    removeStored();
    return httpErr(w, 500, "failed to save asset file");
  }
  if (copied.readFailed) {
    dst.reset();
    removeStored();
    return bodyError();
  }
  if (dst.reset() != 0) {
    removeStored();
    return httpErr(w, 500, "failed to finalize asset file");
  }
  // The rest of the form must be whole too, as if it had been read before the file was made.
  for (;;) {
    MultipartPart rest;
    auto more = form->next(rest);
    if (!more) {
      removeStored();
      return bodyError();
    }
    if (!*more) break;
  }
  const int64_t written = copied.written;
  if (ctype.starts_with("image/")) {
    std::optional<ImageSize> dim;
    // own-place: link-free: relative to a folder opened below the workspace with O_NOFOLLOW at every step
    if (int fd = ::openat(dayDir->get(), leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
      UniqueFd f(fd);
      dim = imageDimensionsFromFd(f.get());
    }
    std::string renamed = sanitizeAssetFileName(decorateImageAssetFileName(name, written, dim));
    if (!renamed.empty() && renamed != name) {
      std::string rel2 = day + "/" + id + "__" + renamed;
      std::string leaf2 = id + "__" + renamed;
      if (auto stored2 = resolveAssetDiskPath(assetsDir, rel2);
          stored2 && ::renameat2(dayDir->get(), leaf.c_str(), dayDir->get(), leaf2.c_str(), RENAME_NOREPLACE) == 0) {
        name = renamed;
        rel = rel2;
        stored = stored2;
      }
    }
  }
  J(w, Json{{"ok", true},
            {"file",
             {{"name", name},
              {"size", written},
              {"content_type", ctype},
              {"is_image", ctype.starts_with("image/")},
              {"url", buildAssetFileURL(pane, rel)},
              {"path", rel},
              {"file_ref", hostPathToFileRef(*stored)}}}});
}

void handleAssetFile(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return httpErr(w, 405, "method not allowed");
  std::string rest = r.path.substr(std::min(r.path.size(), std::string_view("/assets/files/").size()));
  auto slash = rest.find('/');
  if (slash == std::string::npos) return plainNotFound(w);
  std::string pane = rest.substr(0, slash), rel = rest.substr(slash + 1);
  if (refusePaneReach(w, r, pane)) return;
  std::string ws = paneWorkspace(normPaneID(pane));
  if (ws.empty()) return httpErr(w, 404, "pane not found");
  if (!resolveAssetDiskPath(workspaceAssetsFilesDir(ws), rel)) return httpErr(w, 400, "bad asset path");
  // Opened from the workspace down with no link followed at any step (the asset folder
  // included), the new layout first, then the legacy one.
  UniqueFd wsDir = openWorkspaceDir(ws);
  UniqueFd file;
  std::string storedName;
  for (std::string_view dir : kAssetDirs) {
    if (!wsDir) break;
    auto f = openNoLinks(wsDir.get(), std::string(dir) + "/" + rel, O_RDONLY | O_NONBLOCK);
    if (!f) continue;
    const std::string path = pathJoin({ws, dir, rel});
    FileReadRules rules;
    rules.askSecrets = !callerHasFullAccess(r);
    // Only a regular file is served (a pipe is passed over, never waited on), and no secret to
    // a lesser token, a hard link to one included.
    auto st = checkRequestFile(f->get(), path, rules);
    if (!st && st.error().kind == FileRefusal::Kind::Secret) return httpErr(w, 403, "permission denied");
    if (!st) continue;
    file = std::move(*f);
    storedName = path;
    break;
  }
  if (!file) return plainNotFound(w);
  std::string ctype = detectAssetContentType("", storedName, "");
  if (ctype == "application/octet-stream") {
    char head[512];
    ssize_t n = ::pread(file.get(), head, sizeof head, 0);
    ctype = detectAssetContentType("", storedName, std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
  }
  w.header().set("Content-Type", ctype);
  bool image = ctype.starts_with("image/");
  w.header().set("Content-Disposition",
                 std::string(image ? "inline" : "attachment") + "; " + formatDispositionName(assetDownloadName(storedName)));
  if (image) setInlineSafetyHeaders(w);
  serveFile(w, r, file.get(), storedName);
}

}  // namespace zanu
