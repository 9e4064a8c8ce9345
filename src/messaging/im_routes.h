#pragma once
// The browser's management of messaging accounts: "/api/im/".
#include <string>

#include "base/json.h"
#include "messaging/im.h"
#include "net/http.h"

namespace zanu {

void handleIMRoute(ResponseWriter& w, Request& r);
Json imAccountToMap(const imAccount& acc);
Json imPlatformInfo();
bool wechatHasUnconnectedAccount();

}  // namespace zanu
