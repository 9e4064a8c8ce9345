#pragma once
#include <string_view>
#include <utility>
#include <fmt/format.h>

namespace zanu {

// One line on standard error behind the "YYYY/MM/DD HH:MM:SS " prefix; a newline is added
// unless the text ends with one. Lines from different threads never interleave.
void logLine(std::string_view text);
[[noreturn]] void fatalLine(std::string_view text);

// Messages start with a bracketed tag: logf("[db] driver=sqlite dsn={}", dsn).
template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
  fatalLine(fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture log output through this hook (nullptr restores standard error). The sink gets
// each whole line as it would be written: prefix, text and the final newline.
using LogSink = void (*)(std::string_view line);
void setLogSink(LogSink sink);

}  // namespace zanu
