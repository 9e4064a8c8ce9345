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

void printOut(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void printErr(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

std::string padRight(const std::string& s, size_t n) {
  size_t width = codePointCount(s);
  return width >= n ? s : s + std::string(n - width, ' ');
}

}  // namespace zanu::skillcmd
