#pragma once
// Strict reading of a JSON request body into one record, for routes whose bad bodies are
// refused with the decoder's own text.
#include <string_view>
#include "base/error.h"
#include "base/json.h"

namespace zanu {

// The body as one JSON object: "EOF" for an empty body, the parser's text for one that does
// not parse, a type error naming record for another kind of value; null reads as {}.
Result<Json> decodeRequestObject(std::string_view body, std::string_view record);

}  // namespace zanu
