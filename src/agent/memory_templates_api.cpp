#include "agent/memory_templates_api.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "agent/memory_templates.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/pane_ids.h"
#include "core/pane_reach.h"
#include "core/pane_row.h"
#include "net/frame.h"

namespace zanu {

namespace {

Json templateNames(const std::optional<std::vector<std::string>>& names) {
  if (!names) return Json();
  Json list = Json::array();
  for (const auto& n : *names) list.push_back(n);
  return list;
}

// Decodes {"content": ...}; a missing member writes an empty file.
bool templateContent(const Request& r, std::string& content) {
  auto parsed = parseJSON(r.body);
  if (!parsed || !parsed->is_object()) return false;
  const Json* c = getMember(*parsed, "content");
  if (c != nullptr && !c->is_null() && !c->is_string()) return false;
  content = c != nullptr && c->is_string() ? c->get<std::string>() : std::string();
  return true;
}

// Writes the file (its folder made on the way); false after answering the error.
bool writeTemplateOrAnswer(ResponseWriter& w, const ForeignPath& place, std::string_view content) {
  if (auto st = writeForeignFile(place, content); !st) {
    httpErr(w, 500, "write failed: " + st.error().message);
    return false;
  }
  return true;
}

// The template's text for a GET; nothing after answering a refused file (a secret, a pipe,
// a file past the bound) with its status.
std::optional<std::string> templateTextOrAnswer(ResponseWriter& w, const ForeignPath& place) {
  auto text = readTemplateFile(place);
  if (text) return std::move(*text);
  httpErr(w, text.error().refusalStatus(), text.error().refusalText());
  return std::nullopt;
}

void handleAgentMemoryFile(ResponseWriter& w, Request& r, std::string_view pane) {
  if (refusePaneReach(w, r, pane)) return;
  agentGuidance g = agentGuidancePath(pane);
  if (!g.found) return httpErr(w, 404, "agent guidance file not available");
  std::string name = shortPaneID(normPaneID(trimSpace(pane)));
  const ForeignPath place{g.workspace, g.filename};
  if (r.method == "GET") {
    auto content = templateTextOrAnswer(w, place);
    if (!content) return;
    return J(w, Json{{"scope", "agent"},
                     {"name", name},
                     {"filename", g.filename},
                     {"content", *content},
                     {"path", g.path},
                     {"exists", fileExistsPlain(g.path)}});
  }
  if (r.method == "PUT") {
    std::string content;
    if (!templateContent(r, content)) return httpErr(w, 400, "invalid body");
    if (!writeTemplateOrAnswer(w, place, content)) return;
    return J(w, Json{{"scope", "agent"}, {"filename", g.filename}, {"path", g.path}, {"saved", true}});
  }
  httpErr(w, 405, "method not allowed");
}

}  // namespace

bool fileExistsPlain(const std::string& path) {
  if (isBlank(path)) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

resolvedTemplate resolveTemplatePath(std::string_view name) {
  std::string n(name);
  size_t slash = n.find('/');
  std::string first = n.substr(0, slash);
  std::string rest = slash == std::string::npos ? "" : n.substr(slash + 1);
  if (first == "global") return {"global", "global", globalMemoryTemplatePath()};
  if (first == "project" || first == "role") {
    std::string slug = sanitizeTemplateSlug(rest);
    if (slug.empty()) return {};
    return {first, slug, first == "project" ? projectTemplatePath(slug) : roleTemplatePath(slug)};
  }
  return {};
}

agentGuidance agentGuidancePath(std::string_view pane) {
  std::string id = normPaneID(trimSpace(pane));
  if (id.empty()) return {};
  auto row = loadPaneRow(id);
  if (!row || !*row) return {};
  std::string filename = guidanceFilenameForAgentType((*row)->agentType);
  // The workspace as the pane itself resolves it ("~", variables, the legacy form).
  std::string ws = trimSpace(paneWorkspace(id));
  if (ws.empty() || filename.empty()) return {};
  return {pathJoin({ws, filename}), filename, true, ws};
}

void handleMemoryTemplates(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return httpErr(w, 405, "method not allowed");
  J(w, Json{{"global", Json{{"name", "global"}, {"path", globalMemoryTemplatePath()}}},
            {"projects", templateNames(listProjectTemplates())},
            {"roles", templateNames(listRoleTemplates())},
            {"dir", memoryTemplatesDir()}});
}

void handleMemoryTemplateByName(ResponseWriter& w, Request& r) {
  std::string rest = r.path;
  constexpr std::string_view prefix = "/api/memory/templates/";
  if (rest.starts_with(prefix)) rest = rest.substr(prefix.size());
  rest = trimChars(trimSpace(rest), "/");
  if (rest.starts_with("agent/")) return handleAgentMemoryFile(w, r, rest.substr(6));
  // The other templates seed every pane's guidance file.
  if (r.method != "GET" && refuseSharedReach(w, r)) return;
  resolvedTemplate t = resolveTemplatePath(rest);
  if (t.scope.empty()) return httpErr(w, 400, "invalid template name");
  if (r.method == "GET") {
    if (t.scope == "global") ensureGlobalMemoryTemplate();
    auto content = templateTextOrAnswer(w, templatePlace(t.path));
    if (!content) return;
    return J(w, Json{{"scope", t.scope},
                     {"name", t.name},
                     {"content", *content},
                     {"path", t.path},
                     {"exists", fileExistsPlain(t.path)}});
  }
  if (r.method == "PUT") {
    std::string content;
    if (!templateContent(r, content)) return httpErr(w, 400, "invalid body");
    if (!writeTemplateOrAnswer(w, templatePlace(t.path), content)) return;
    return J(w, Json{{"scope", t.scope}, {"name", t.name}, {"path", t.path}, {"saved", true}});
  }
  if (r.method == "DELETE") {
    if (t.scope == "global") return httpErr(w, 400, "cannot delete the global template");
    // Below the state folder without following a link: a link standing for the memory folder
    // (or one of its folders) is refused, and a link at the name is removed as itself.
    if (auto st = removeTemplateFile(t.path); !st) return httpErr(w, 500, "delete failed: " + st.error().message);
    return J(w, Json{{"scope", t.scope}, {"name", t.name}, {"deleted", true}});
  }
  httpErr(w, 405, "method not allowed");
}

}  // namespace zanu
