#pragma once
// The machine's public IPv4 address as a what-is-my-IP service sees it.
#include <chrono>
#include <functional>
#include <string>
#include "base/error.h"

namespace zanu {

// GET on the service (ZANU_PUBLIC_IP_URL) without any proxy, within `limit` (6 s at most) or
// until `cancelled` answers true; at most 256 body bytes are read. Only an IP address in text
// form counts: anything else, and every failure, is an error.
Result<std::string> fetchPublicIPv4(const std::function<bool()>& cancelled = {},
                                    std::chrono::milliseconds limit = std::chrono::seconds(6));

}  // namespace zanu
