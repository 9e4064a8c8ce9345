#pragma once
// The skill market's view: the catalogues of all registry sources (cached per language for five
// minutes), the skills the user wrote by hand, private skills, and each entry's install state.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"
#include "net/http.h"

namespace zanu::skillcmd {

struct MarketSkill {
  std::string name, title, description, version, category, icon;
  std::vector<std::string> tags;
  std::string config_file, source, registry_source;
  bool installed = false, config_present = false;
  std::string installed_version;
  bool has_update = false;
};
Json marketSkillToJSON(const MarketSkill& s);

// The market's home expansion: "~" alone, "~/rest", and any other "~x" joined whole to the home
// folder; everything else unchanged.
std::string marketExpandHome(const std::string& path);
std::string preferredLang(const Request& r);
std::string marketRegistryURL();
std::string userSkillsRoot();
std::pair<std::string, std::string> parseSkillFrontmatter(const std::string& path);
std::string titleizeSkillName(const std::string& name);
std::vector<MarketSkill> scanUserSkills(const std::set<std::string>& registryNames);

struct MarketCatalog {
  std::vector<MarketSkill> skills;
  // Each failing source's reason, one a line; empty when every source answered.
  std::string registryError;
  bool answered = false;  // at least one source answered
};
MarketCatalog fetchRegistrySkills(const std::string& lang);
MarketCatalog mergedMarketCatalog(const std::string& lang);
std::optional<MarketSkill> findMarketSkill(const std::string& name, const std::string& lang);
std::optional<MarketSkill> privateMarketSkill(const std::string& name);
void computeMarketStatus(MarketSkill& s);
bool versionLess(const std::string& a, const std::string& b);
std::set<std::string> uninstalledSkillsSet();
void invalidateMarketCache();
// How many languages the catalogue cache holds at most: a request names its language freely,
// and each would otherwise keep a whole catalogue.
inline constexpr size_t kMaxCachedLanguages = 8;
struct MarketCacheSize {
  size_t languages = 0, entries = 0, fetchSlots = 0;
};
MarketCacheSize marketCacheSize();
// Tests put another clock here (nullptr restores the real one).
void setMarketClock(std::function<TimePoint()> clock);

}  // namespace zanu::skillcmd
