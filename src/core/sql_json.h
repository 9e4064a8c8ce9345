#pragma once
// Decoded JSON values bound as statement parameters, for routes that store a body's values
// as they came.
#include "base/json.h"
#include "core/db.h"

namespace zanu {

// null as NULL, booleans as 1/0, integers and floating numbers as they are, strings as text;
// an object or array as its compact JSON text.
SqlValue sqlValueOfJson(const Json& v);

}  // namespace zanu
