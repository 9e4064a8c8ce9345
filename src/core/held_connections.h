#pragma once
// The gate of connections that stay open for events or a long wait: streams, sockets, routes
// that wait for an answer. Each such request holds a handler thread and descriptors for as
// long as it lasts, so they draw from one pool of places: a ceiling for all of them, a share
// per token that no token but the master's can pass, and a reserve under the ceiling that the
// master token alone reaches. Short requests never draw from it, so descriptors and handler
// threads stay for them whatever one token holds open.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>
#include "net/http.h"

namespace zanu {

struct HeldConnectionLimits {
  size_t ceiling = 1024;       // places for every token together
  size_t perToken = 256;       // the most one token other than the master's holds
  size_t masterReserve = 256;  // places under the ceiling no other token reaches
};

// The limits for a server that keeps at most maxConnections connections: each held request
// may cost a few descriptors (a Redis or pty beside the client's socket) and a few threads.
HeldConnectionLimits heldConnectionLimitsFor(size_t maxConnections);
void setHeldConnectionLimits(const HeldConnectionLimits& limits);
HeldConnectionLimits heldConnectionLimits();
// Places taken now (tests, health).
size_t heldConnectionsOpen();

// A place in the pool; given back when the last copy goes.
using HeldPlace = std::shared_ptr<void>;

enum class HeldRefusal { None, TokenShare, Full };
// Takes a place for the holder of token (the master's, another valid token, or none: all
// requests without a valid token share one holder). Null with the reason when refused.
HeldPlace takeHeldPlace(const std::string& token, HeldRefusal* why = nullptr);

// Takes a place for the request, kept in it until the request ends; when refused, writes the
// refusal (429 past the token's share, 503 when the pool is full; the connection closes after
// it) and returns false.
bool holdConnection(ResponseWriter& w, Request& r, const std::string& token);

// How a route holding its connection names its token to the gate.
enum class HeldTokenFrom {
  Request,  // the bearer header, else the query "token" (the token check's own)
  Query,    // only the query "token"
  Handler,  // the handler asks the gate itself once it knows the token (a console takes it
            // from a cookie), and only for a socket
};
struct HeldRoute {
  std::string pattern;
  HeldTokenFrom from;
  bool socketsOnly = false;  // only its WebSocket upgrades hold the connection
};
// Every route whose requests hold their connection open.
const std::vector<HeldRoute>& heldConnectionRoutes();
// The entry of a bound pattern, null when its requests end with their reply.
const HeldRoute* heldConnectionRoute(const std::string& pattern);
// A socket that names its token only once open (a terminal's first message) moves the place it
// took without one to that token; false, keeping nothing, when the token's share or the pool
// refuses it.
bool moveHeldPlace(Request& r, const std::string& token);
// Whether the gate applies to this request of the route.
bool heldRequest(const HeldRoute& route, const Request& r);
// The token a route of this kind names to the gate.
std::string heldConnectionToken(HeldTokenFrom from, const Request& r);

}  // namespace zanu
