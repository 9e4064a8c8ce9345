#pragma once
// The skill market's routes: the list, one skill's detail and actions, and the registry sources.
#include "net/http.h"

namespace zanu::skillcmd {

void handleSkillMarketList(ResponseWriter& w, Request& r);
void handleSkillMarketAction(ResponseWriter& w, Request& r);
void handleSkillRegistries(ResponseWriter& w, Request& r);

}  // namespace zanu::skillcmd
