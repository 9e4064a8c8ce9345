#include "base/credential_mask.h"

#include "base/strings.h"

namespace zanu {

std::string maskCredential(std::string_view value) {
  if (value.empty()) return "";
  size_t n = codePointCount(value);
  if (n <= 8) return "****";
  return "****" + substrCodePoints(value, n - 4, 4);
}

}  // namespace zanu
