#include "skills/cmd_words.h"

#include <algorithm>
#include <cstdio>

#include "base/strings.h"

namespace zanu::skillcmd {

Words positional(const std::vector<std::string>& args) {
  Words w;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) == 0) {
      w.flags.push_back(a);
      bool takesValue = a == "--query" || a == "--category" || a == "--agent" || a == "--version";
      if (takesValue && i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) w.flags.push_back(args[++i]);
      continue;
    }
    w.positional.push_back(a);
  }
  return w;
}

std::string flagValue(const std::vector<std::string>& args, const std::string& flag) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag) {
      if (i + 1 < args.size()) return args[i + 1];
      continue;
    }
    if (args[i].rfind(flag + "=", 0) == 0) return args[i].substr(flag.size() + 1);
  }
  return "";
}

bool hasWord(const std::vector<std::string>& args, const std::string& word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

bool jsonMode(const std::vector<std::string>& args) { return hasWord(args, "--json"); }

void emitJSON(Json doc) {
  doc["ok"] = true;
  Json sorted = Json::object();
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) sorted[k] = doc[k];
  printOut(toJSONIndent(sorted, true));
}

namespace {

void appendHexByte(std::string& out, unsigned char b) {
  static const char* digits = "0123456789abcdef";
  out += "\\x";
  out += digits[b >> 4];
  out += digits[b & 15];
}

std::string visible(std::string_view s, bool keepLayout) {
  std::string out;
  out.reserve(s.size());
  for (auto r : runesOf(s)) {
    if (!r.valid) {
      for (char b : r.bytes) appendHexByte(out, static_cast<unsigned char>(b));
      continue;
    }
    const char32_t c = r.rune;
    if (keepLayout && (c == U'\n' || c == U'\t')) {
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      appendHexByte(out, static_cast<unsigned char>(c));
    } else if (c >= 0x80 && c <= 0x9f) {
      for (char b : r.bytes) appendHexByte(out, static_cast<unsigned char>(b));
    } else {
      out += r.bytes;
    }
  }
  return out;
}

}  // namespace

std::string visibleText(std::string_view s) { return visible(s, false); }

void printOut(std::string_view s) {
  const std::string v = visible(s, true);
  std::fwrite(v.data(), 1, v.size(), stdout);
}
void printErr(std::string_view s) {
  const std::string v = visible(s, true);
  std::fwrite(v.data(), 1, v.size(), stderr);
}

std::string padRight(const std::string& s, size_t n) {
  size_t width = codePointCount(s);
  return width >= n ? s : s + std::string(n - width, ' ');
}

}  // namespace zanu::skillcmd
