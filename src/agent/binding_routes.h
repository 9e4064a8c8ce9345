#pragma once
// The routes of agent bindings: list, bind, unbind, greeting, reorder.
#include "net/http.h"

namespace zanu {

void handleAgentsByPane(ResponseWriter& w, Request& r);
void handleAgentBind(ResponseWriter& w, Request& r);
void handleAgentUnbind(ResponseWriter& w, Request& r);
void handleAgentGreeting(ResponseWriter& w, Request& r);
void handleAgentReorder(ResponseWriter& w, Request& r);

}  // namespace zanu
