#pragma once
// The built-in agent's progress events: JSON objects {"type": ...} handed to a sink. The chat
// route's sink writes them as a server-sent event stream; every other caller discards them.
#include <functional>

#include "base/json.h"

namespace zanu {

using ZanuEmit = std::function<void(const Json& event)>;

inline void zanuEmit(const ZanuEmit& emit, const Json& event) {
  if (emit) emit(event);
}

}  // namespace zanu
