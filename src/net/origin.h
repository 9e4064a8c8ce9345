#pragma once
// The origin of an address, as the origin rule of the CORS layers reads the public URL.
#include <string>
#include <string_view>

namespace zanu {

// "scheme://host[:port]" of a URL, lower-cased, the default port left out (as browsers write
// an Origin); "" when the text is no absolute http(s) URL with a host.
std::string originOf(std::string_view url);

}  // namespace zanu
