#include "net/wire.h"

#include <ctime>

#include "base/strings.h"

namespace zanu {

std::string httpDate(TimePoint t) { return formatHTTPDate(t); }

bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFoldASCII(s.substr(0, prefix.size()), prefix);
}

std::optional<int64_t> parseHTTPDate(std::string_view text) {
  std::string s(text);
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), layout, &tm);
    if (end && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

std::string sniffContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  size_t i = 0;
  while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' ||
                             data[i] == '\r' || data[i] == '\f')) {
    i++;
  }
  std::string_view rest = data.substr(i);
  static const char* htmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME",
                                   "<H1", "<DIV", "<FONT", "<TABLE", "<A", "<STYLE",
                                   "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (const char* tag : htmlTags) {
    std::string_view t(tag);
    if (hasPrefixFold(rest, t) && rest.size() > t.size() &&
        (rest[t.size()] == ' ' || rest[t.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (rest.starts_with("<?xml")) return "text/xml; charset=utf-8";
  struct Magic { std::string_view prefix; const char* type; };
  static const Magic magics[] = {
      {"%PDF-", "application/pdf"},
      {std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {std::string_view("\x1f\x8b\x08", 3), "application/x-gzip"},
      {std::string_view("PK\x03\x04", 4), "application/zip"},
      {std::string_view("\0asm", 4), "application/wasm"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
  };
  for (const auto& m : magics) {
    if (data.starts_with(m.prefix)) return m.type;
  }
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == ';' ||
        c == '<' || c == '>' || c == '@' || c == '[' || c == ']' || c == '\\' || c == '"' ||
        c == '/' || c == '?' || c == '=' || c == '{' || c == '}') {
      return false;
    }
  }
  return true;
}

std::string cleanHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return trimChars(out, " \t");
}

bool parseTarget(const std::string& method, std::string target, Request& r) {
  if (method == "CONNECT" && !target.starts_with("/")) {
    r.host = target;  // authority form: the tunnel's destination
    return true;
  }
  for (std::string_view scheme : {"http://", "https://"}) {
    if (hasPrefixFold(target, scheme)) {
      std::string rest = target.substr(scheme.size());
      size_t end = rest.find_first_of("/?");
      r.host = rest.substr(0, end);
      target = end == std::string::npos ? "/" : rest.substr(end);
      if (target.starts_with("?")) target = "/" + target;
      break;
    }
  }
  auto q = target.find('?');
  r.rawPath = target.substr(0, q);
  r.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  auto decoded = pathUnescape(r.rawPath);
  if (!decoded) return false;
  r.path = std::move(*decoded);
  return true;
}

}  // namespace zanu
