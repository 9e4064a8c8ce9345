#pragma once
// Google sign-in for skills: the web flow (with PKCE) and the device flow, the grant file
// "db/google.json", status and disconnect.
#include <functional>
#include <string>

#include "base/timeutil.h"
#include "net/http.h"

namespace zanu::skillcmd {

void handleGoogleSkillConfig(ResponseWriter& w, Request& r);
void handleGoogleSkillCallback(ResponseWriter& w, Request& r);
std::string googleConfigPath();
std::string googleOAuthClientFilePath();
// Tests put another clock here (nullptr restores the real one).
void setGoogleClock(std::function<TimePoint()> clock);

}  // namespace zanu::skillcmd
