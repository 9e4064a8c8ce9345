#pragma once
// API requests carried over a terminal socket: a "6" frame holds one request, served
// in-process by the server's router, and the answer goes back as one "6" frame.
#include <optional>
#include <string>
#include <string_view>
#include "base/error.h"
#include "base/json.h"
#include "net/http.h"

namespace zanu {

// The socket's data-frame writer (one lock per socket, held for each whole frame).
class SocketWriter {
 public:
  virtual ~SocketWriter() = default;
  virtual Status writeText(std::string_view frame) = 0;
};

// The process router, handed over by the start-up code (this module never reaches it itself).
void setTermdAPIRouter(Handler router);

inline constexpr const char* kWSAPIPlaceholderHost = "termd-ws.local";

// Always answers through ws; only a failure to encode or write the answer is returned.
Status handleWSAPIRequest(SocketWriter& ws, const std::string& paneID, std::string_view data);

Status writeWSAPIResponse(SocketWriter& ws, const std::string& id, bool ok, int status,
                          const std::optional<Json>& body, const std::string& error);

}  // namespace zanu
