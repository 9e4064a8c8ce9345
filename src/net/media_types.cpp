#include "net/media_types.h"

#include <map>
#include <mutex>
#include <sstream>

#include "base/files.h"
#include "base/strings.h"

namespace zanu {

namespace {

// What the system table may lack, and the types browsers expect for the web's own files.
const std::map<std::string, std::string, std::less<>>& builtinMediaTypes() {
  static const std::map<std::string, std::string, std::less<>> t = {
      {".aac", "audio/aac"},          {".avif", "image/avif"},        {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".flac", "audio/flac"},        {".gif", "image/gif"},          {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},       {".jpeg", "image/jpeg"},        {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},  {".m4a", "audio/mp4"},          {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mkv", "video/x-matroska"},   {".mov", "video/quicktime"},    {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},          {".oga", "audio/ogg"},          {".ogg", "audio/ogg"},
      {".ogv", "video/ogg"},          {".opus", "audio/opus"},        {".pdf", "application/pdf"},
      {".png", "image/png"},          {".svg", "image/svg+xml"},      {".tar", "application/x-tar"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},  {".wav", "audio/wav"},          {".webm", "video/webm"},
      {".webp", "image/webp"},        {".woff", "font/woff"},         {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  return t;
}

std::string withCharset(std::string type) {
  if (type.starts_with("text/") && type.find("charset") == std::string::npos) type += "; charset=utf-8";
  return type;
}

// The system table, read once: "type ext ext ..." lines, "#" comments.
const std::map<std::string, std::string, std::less<>>& systemMediaTypes() {
  static const std::map<std::string, std::string, std::less<>> t = [] {
    std::map<std::string, std::string, std::less<>> out;
    auto text = readFile("/etc/mime.types");  // own-place: a system file owned by root
    if (!text) return out;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::istringstream fields(line);
      std::string type, ext;
      if (!(fields >> type)) continue;
      while (fields >> ext) out.emplace("." + toLowerASCII(ext), withCharset(type));
    }
    return out;
  }();
  return t;
}

}  // namespace

std::string fileExtension(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(last.substr(dot));
}

std::string mediaTypeByExtension(std::string_view ext) {
  if (ext.empty()) return "";
  std::string key = toLowerASCII(ext);
  if (key.front() != '.') key.insert(key.begin(), '.');
  const auto& sys = systemMediaTypes();
  if (auto it = sys.find(key); it != sys.end()) return it->second;
  const auto& builtin = builtinMediaTypes();
  if (auto it = builtin.find(key); it != builtin.end()) return it->second;
  return "";
}

std::string mediaTypeByName(std::string_view name) { return mediaTypeByExtension(fileExtension(name)); }

}  // namespace zanu
