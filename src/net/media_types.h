#pragma once
// Media types by file extension: the system table (/etc/mime.types), then a built-in table
// for what a Debian install may lack.
#include <string>
#include <string_view>

namespace zanu {

// The type of an extension (".png" or "png", any case); "" when unknown. Text types carry
// "; charset=utf-8".
std::string mediaTypeByExtension(std::string_view ext);
// The extension of a file name (from its last "." after its last "/" or "\"), with the dot;
// "" when there is none.
std::string fileExtension(std::string_view name);
// mediaTypeByExtension of the name's extension.
std::string mediaTypeByName(std::string_view name);

}  // namespace zanu
