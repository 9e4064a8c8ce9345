#pragma once
// The client side of skill registries: the stored sources ("registries.json"), the sources in
// force, the Registry handle with its queries, the catalogue merged over all sources, the
// source that serves a skill and the folder a source's skills are installed into.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"
#include "skills/registry_store.h"
#include "skills/skill_state.h"

namespace zanu::skillcmd {

struct RegistrySource {
  std::string name, url, token;
};
struct SourceInfo {
  std::string Name, URL, Token;
};

struct SkillSummary {
  std::string name, version, title, description, category;
  std::vector<std::string> tags;
  std::string author, license;
  std::vector<std::string> compatible_agents;
  int64_t size = 0;
  std::string published_at;
};
Json skillSummaryToJSON(const SkillSummary& s);

struct SkillListResp {
  std::vector<SkillSummary> skills;
  int64_t total = 0, limit = 0, offset = 0;
};
struct SkillDetail {
  Manifest manifest;
  SkillDocs files;
};
Json skillDetailToJSON(const SkillDetail& d);

struct ResolvedSkill {
  SkillSummary Summary;
  std::string Source;
};

std::string defaultRegistryURL();
std::string registriesJSONPath();
Result<std::vector<RegistrySource>> loadSources();
Status saveSources(const std::vector<RegistrySource>& list);
std::vector<RegistrySource> effectiveSources();
std::vector<SourceInfo> ClientSources();
// Whether an entry of the same name was replaced.
Result<bool> AddSource(const std::string& name, const std::string& url, const std::string& token);
struct AddedSource {
  bool replaced = false;
  std::string name, url;  // as stored
};
Result<AddedSource> addSource(const std::string& name, const std::string& url, const std::string& token);
Result<bool> RemoveSource(const std::string& key);
struct URLParts {
  std::string scheme, host, path, rawQuery, fragment;  // host keeps its port
};
std::optional<URLParts> splitURL(const std::string& url);
// Most a registry's reply may hold: a list page or a version's manifest and documents.
constexpr size_t kMaxRegistryReply = 16u << 20;
// httpDo whose body is read up to cap bytes; a longer body stops the transfer and fails,
// with *tooLarge set.
Result<HttpClientResponse> httpDoCapped(HttpClientRequest req, size_t cap, bool* tooLarge = nullptr);
// The cause of an HTTP client failure without the client's own "GET <url>: " prefix.
std::string httpFailureCause(const std::string& message);
std::string hostLabel(const std::string& url);
bool isLocalhostURL(const std::string& url);

class Registry {
 public:
  std::string Name, BaseURL, Token;
  Status fetchJSON(const std::string& path, const std::vector<std::pair<std::string, std::string>>& params,
                   Json* data) const;
  Result<SkillListResp> ListSkills(const std::string& q, const std::string& category, const std::string& agent,
                                   int64_t limit, int64_t offset) const;
  Result<SkillDetail> GetDetail(const std::string& name) const;
  Result<SkillDetail> GetVersion(const std::string& name, const std::string& version) const;
};
std::vector<Registry> clientRegistries();
Result<std::vector<ResolvedSkill>> mergedCatalog(const std::string& q, const std::string& category,
                                                 const std::string& agent);
std::pair<std::string, std::string> splitSourceSkill(const std::string& ref);
std::pair<std::string, std::string> parseNameVersion(const std::string& s);
Result<Registry> registryForSkill(const std::string& name, const std::string& source);
std::string installParentDir(const Registry* r);
// The registry the system ships with: the operator's override (ZANU_SKILLS_REGISTRY) when set,
// else the built-in default; never a source stored in registries.json.
Registry shippedRegistry();
// The source in force that an installed skill came from (kept with its record; for an older
// record, the source whose install folder holds it). An error when it is no longer in force.
Result<Registry> registryOfInstalled(const InstalledSkill& s);

// The registry source commands of "skill registry".
Status cmdRegistryAdd(const std::vector<std::string>& args);
Status cmdRegistryRemove(const std::vector<std::string>& args);
Status cmdRegistrySources(const std::vector<std::string>& args);

}  // namespace zanu::skillcmd
