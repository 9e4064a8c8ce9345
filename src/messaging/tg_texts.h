#pragma once
// The texts the Telegram bot shows on its own, in Chinese, Japanese, French and English.
#include <string>
#include <string_view>
#include <vector>

namespace zanu {

// "zh-CN", "ja", "fr" or "en" for a sender's language code.
std::string tgLang(std::string_view code);
// The key's text in the code's language (English when missing there); an unknown key is
// returned as it is.
std::string tgT(std::string_view code, std::string_view key);
size_t tgTextCount();
// The format with its "%s" and "%v" places filled in order.
std::string tgFill(std::string_view format, const std::vector<std::string>& values);

}  // namespace zanu
