#pragma once
// The one way a credential is shown: "" stays "", up to eight characters become "****", longer
// values "****" and their last four characters.
#include <string>
#include <string_view>

namespace zanu {

std::string maskCredential(std::string_view value);

}  // namespace zanu
