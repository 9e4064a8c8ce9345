#pragma once
// The skill routes of the server: the skill market, the registry sources, the local registry
// and its mount, and the Google sign-in for skills.
#include "net/router.h"

namespace zanu::skillcmd {

void registerSkillsRoutes(Router& router);

}  // namespace zanu::skillcmd
