#pragma once
// The word handling of the skill commands: positional words and flags, JSON mode, output.
#include <string>
#include <vector>

#include "base/json.h"

namespace zanu::skillcmd {

struct Words {
  std::vector<std::string> positional, flags;
};
// "--query", "--category", "--agent" and "--version" take the next word as their value when it
// does not itself begin with "--"; every other word not beginning with "--" is positional.
Words positional(const std::vector<std::string>& args);
// The word after the first word equal to flag, else the rest of the first "flag=..." word.
std::string flagValue(const std::vector<std::string>& args, const std::string& flag);
bool hasWord(const std::vector<std::string>& args, const std::string& word);
bool jsonMode(const std::vector<std::string>& args);
// One two-space indented document, outer keys in alphabetical order, "ok": true, newline.
void emitJSON(Json doc);
// Text for a terminal: every control character (C0, DEL, C1; escape sequences, carriage
// returns and line feeds among them) and every invalid UTF-8 byte is written visibly as "\xNN",
// so what a registry or a file sends can neither move the cursor, rewrite a line, reach the
// clipboard nor add a row. Fields of a line go through this whole.
std::string visibleText(std::string_view s);
// The command's output: lines made visible (visibleText on everything but the line feeds and
// tabs of the layout).
void printOut(std::string_view s);
void printErr(std::string_view s);
// printf-style "%-Ns": pads on the right, never cuts.
std::string padRight(const std::string& s, size_t n);

}  // namespace zanu::skillcmd
