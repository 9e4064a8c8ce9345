#pragma once
// The browser's settings object, file-exists and the translation routes.
#include <string>
#include "base/error.h"
#include "net/http.h"

namespace zanu {

class Router;

// "public_url" of global.json, trimmed; "" when absent or not a string.
std::string configuredPublicURL();

void handleSettings(ResponseWriter& w, Request& r);
void handleFileExists(ResponseWriter& w, Request& r);
void handleTranslateText(ResponseWriter& w, Request& r);
void handleCorrectEnglish(ResponseWriter& w, Request& r);

// Into concise Simplified Chinese through the configured OpenAI-style provider, cached.
Result<std::string> translateTextViaProvider(const std::string& text, const std::string& target);
std::string translateCachePath(const std::string& text, const std::string& target);

void registerSettingsRoutes(Router& router);

}  // namespace zanu
