#pragma once
// The frame around every request: global CORS, gzip, per-route wrappers, reply helpers.
#include <string>
#include <vector>
#include "base/json.h"
#include "net/http.h"

namespace zanu {

// The origin rule: the server's own origins on its port, the public URL from global.json
// ("public_url") and any "allowed_origins" listed there.
void setServerPortForOrigins(const std::string& port);
bool isAllowedOrigin(const std::string& origin);
// How the frame reads global.json (set by the config module at start-up; none in unit tests).
using GlobalConfigReader = std::function<Json()>;
void setOriginConfigReader(GlobalConfigReader reader);

Handler globalCORS(Handler next);
Handler withGzip(Handler next);
Handler corsM(Handler next);
Handler w(Handler next);
Handler apiOnlyUnsupportedM(Handler next);

bool isAPIOnlyRuntime();
void httpNotSupportedInAPIOnlyRuntime(ResponseWriter& w);
bool gzipCompressibleType(std::string_view contentType);

// JSON reply (status 200 unless one was written) and the {"detail": message} error.
void J(ResponseWriter& w, const Json& v);
void httpErr(ResponseWriter& w, int status, std::string_view message);
// Plain text reply with a status.
void writeText(ResponseWriter& w, int status, std::string_view text);

std::string getToken(const Request& r);

}  // namespace zanu
