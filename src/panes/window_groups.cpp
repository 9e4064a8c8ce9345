#include "panes/window_groups.h"

#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "core/bind_route.h"
#include "core/db.h"
#include "core/sql_json.h"
#include "net/frame.h"
#include "net/http.h"

namespace zanu {

namespace {

constexpr std::string_view kGroupsPrefix = "/api/groups/";
constexpr std::string_view kTerminalWindow = "agent_termd";

// The stored "YYYY-MM-DD HH:MM:SS" as "YYYY-MM-DDTHH:MM:SS"; left out when NULL.
void putTime(Json& out, const char* key, const SqlRow& row, size_t i) {
  if (row.isNull(i)) return;
  std::string t = row.text(i);
  if (t.size() > 10 && t[10] == ' ') t[10] = 'T';
  out[key] = t;
}

double realOf(const SqlRow& row, size_t i) {
  const SqlValue& v = row.values.at(i);
  if (const double* d = std::get_if<double>(&v)) return *d;
  if (const int64_t* n = std::get_if<int64_t>(&v)) return static_cast<double>(*n);
  return 0;
}

std::string stringOrEmpty(const Json& body, std::string_view key) {
  return getString(body, key);
}

std::string_view withoutPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view withoutSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

Json windowReply(std::string_view id, std::string_view key, std::string_view value) {
  return Json{{"success", true}, {"group_id", std::string(id)}, {key, std::string(value)}};
}

void listGroups(ResponseWriter& w, DB& d) {
  auto groups = d.query(
      "SELECT id, name, description, created_at, updated_at FROM agent_groups ORDER BY id");
  if (!groups) return httpErr(w, 500, groups.error().message);
  Json out = Json::array();
  for (const SqlRow& g : *groups) {
    Json paneIDs = Json::array();
    if (auto wins = d.query("SELECT win_id FROM group_windows WHERE group_id=?", {g.integer(0)})) {
      for (const SqlRow& row : *wins) paneIDs.push_back(row.text(0));
    }
    Json item = Json::object();
    item["id"] = g.integer(0);
    item["name"] = g.text(1);
    item["description"] = g.text(2);
    putTime(item, "created_at", g, 3);
    putTime(item, "updated_at", g, 4);
    const size_t count = paneIDs.size();
    item["pane_ids"] = std::move(paneIDs);
    item["pane_count"] = count;
    out.push_back(std::move(item));
  }
  J(w, Json{{"groups", std::move(out)}});
}

void createGroup(ResponseWriter& w, Request& r, DB& d) {
  Json body = parseJSONObject(r.body);
  // An empty name is a name; a body without one (or not an object) is a mistaken call.
  if (const Json* n = getMember(body, "name"); !n || !n->is_string()) return httpErr(w, 400, "name required");
  std::string name = stringOrEmpty(body, "name");
  std::string description = stringOrEmpty(body, "description");
  auto row = d.queryRow("INSERT INTO agent_groups (name, description) VALUES (?,?) RETURNING id",
                        {name, description});
  if (!row) return httpErr(w, 500, row.error().message);
  int64_t id = *row ? (*row)->integer(0) : 0;
  J(w, Json{{"id", id},
            {"name", name},
            {"description", description},
            {"pane_ids", Json::array()},
            {"pane_count", 0}});
}

void readGroup(ResponseWriter& w, DB& d, const std::string& id) {
  auto group = d.queryRow(
      "SELECT name, description, created_at, updated_at FROM agent_groups WHERE id=?", {id});
  if (!group || !*group) return httpErr(w, 404, "Group not found");
  const SqlRow& g = **group;

  Json windows = Json::array();
  Json panes = Json::array();
  auto rows = d.query(
      "SELECT id, win_id, win_type, ref_id, pos_x, pos_y, width, height, z_index "
      "FROM group_windows WHERE group_id=? ORDER BY z_index",
      {id});
  if (rows) {
    for (const SqlRow& row : *rows) {
      Json win = Json::object();
      win["id"] = row.integer(0);
      win["win_id"] = row.text(1);
      win["win_type"] = row.text(2);
      win["ref_id"] = row.text(3);
      win["pos_x"] = realOf(row, 4);
      win["pos_y"] = realOf(row, 5);
      win["width"] = realOf(row, 6);
      win["height"] = realOf(row, 7);
      win["z_index"] = row.integer(8);
      if (row.text(2) == kTerminalWindow) {
        panes.push_back(Json{{"id", win["id"]},
                             {"pane_id", win["win_id"]},
                             {"pos_x", win["pos_x"]},
                             {"pos_y", win["pos_y"]},
                             {"width", win["width"]},
                             {"height", win["height"]},
                             {"z_index", win["z_index"]}});
      }
      windows.push_back(std::move(win));
    }
  }

  Json out = Json::object();
  out["id"] = id;
  out["name"] = g.text(0);
  out["description"] = g.text(1);
  putTime(out, "created_at", g, 2);
  putTime(out, "updated_at", g, 3);
  out["windows"] = std::move(windows);
  out["panes"] = std::move(panes);
  out["apps"] = Json::array();
  J(w, out);
}

void updateGroup(ResponseWriter& w, Request& r, DB& d, const std::string& id) {
  Json body = parseJSONObject(r.body);
  std::vector<std::string> sets;
  std::vector<SqlValue> params;
  for (const char* key : {"name", "description"}) {
    const Json* v = getMember(body, key);
    if (v == nullptr || !v->is_string()) continue;
    sets.push_back(std::string(key) + "=?");
    params.push_back(v->get<std::string>());
  }
  if (sets.empty()) return httpErr(w, 400, "No fields to update");
  params.push_back(id);
  (void)d.run("UPDATE agent_groups SET " + joinStrings(sets, ", ") + " WHERE id=?", params);
  J(w, Json{{"success", true}, {"group_id", id}, {"updated", body}});
}

void deleteGroup(ResponseWriter& w, DB& d, const std::string& id) {
  auto removed = d.run("DELETE FROM agent_groups WHERE id=?", {id});
  if (!removed) return httpErr(w, 500, removed.error().message);
  if (*removed == 0) return httpErr(w, 404, "Group not found");
  J(w, Json{{"success", true}, {"group_id", id}});
}

// A window already in the group keeps its row; a group that does not exist gets none.
void addWindow(DB& d, std::string_view id, const std::string& winID, std::string winType,
               std::string refID) {
  if (winType.empty()) winType = kTerminalWindow;
  if (refID.empty()) refID = winID;
  (void)d.run(InsertIgnore("group_windows", {"group_id", "win_id", "win_type", "ref_id"}),
              {std::string(id), winID, winType, refID});
}

void moveWindow(DB& d, Request& r, std::string_view id, const std::string& winID) {
  Json body = parseJSONObject(r.body);
  std::vector<std::string> sets;
  std::vector<SqlValue> params;
  for (const char* key : {"pos_x", "pos_y", "width", "height", "z_index"}) {
    const Json* v = getMember(body, key);
    if (v == nullptr) continue;
    sets.push_back(std::string(key) + "=?");
    params.push_back(sqlValueOfJson(*v));
  }
  if (sets.empty()) return;
  params.push_back(std::string(id));
  params.push_back(winID);
  (void)d.run("UPDATE group_windows SET " + joinStrings(sets, ", ") +
                  " WHERE group_id=? AND win_id=?",
              params);
}

void removeWindow(DB& d, std::string_view id, const std::string& winID) {
  (void)d.run("DELETE FROM group_windows WHERE group_id=? AND win_id=?",
              {std::string(id), winID});
}

}  // namespace

void handleGroups(ResponseWriter& w, Request& r) {
  DB* d = db();
  if (d == nullptr) return httpErr(w, 500, "database not open");
  if (r.method == "GET") return listGroups(w, *d);
  if (r.method == "POST") return createGroup(w, r, *d);
}

void handleGroupByID(ResponseWriter& w, Request& r) {
  std::string_view rest = withoutPrefix(r.path, kGroupsPrefix);
  size_t slash = rest.find('/');
  const std::string id(rest.substr(0, slash));
  if (slash != std::string_view::npos) {
    std::string_view remainder = rest.substr(slash + 1);
    if (remainder.starts_with("windows")) {
      return handleGroupWindows(w, r, id, remainder.substr(7));
    }
    if (remainder.starts_with("panes/")) {
      return handleGroupPanesCompat(w, r, id, remainder.substr(6));
    }
    if (remainder == "layout") return handleGroupBatchLayout(w, r, id);
    return httpErr(w, 404, "not found");
  }

  DB* d = db();
  if (d == nullptr) return httpErr(w, 500, "database not open");
  if (r.method == "GET") return readGroup(w, *d, id);
  if (r.method == "PATCH") return updateGroup(w, r, *d, id);
  if (r.method == "DELETE") return deleteGroup(w, *d, id);
}

void handleGroupWindows(ResponseWriter& w, Request& r, std::string_view id,
                        std::string_view rest) {
  DB* d = db();
  if (d == nullptr) return httpErr(w, 500, "database not open");
  if (r.method == "POST") {
    Json body = parseJSONObject(r.body);
    std::string winID = stringOrEmpty(body, "win_id");
    addWindow(*d, id, winID, stringOrEmpty(body, "win_type"), stringOrEmpty(body, "ref_id"));
    return J(w, windowReply(id, "win_id", winID));
  }
  if (r.method == "PATCH") {
    std::string winID(withoutSuffix(withoutPrefix(rest, "/"), "/layout"));
    moveWindow(*d, r, id, winID);
    return J(w, windowReply(id, "win_id", winID));
  }
  if (r.method == "DELETE") {
    std::string winID(withoutPrefix(rest, "/"));
    removeWindow(*d, id, winID);
    return J(w, windowReply(id, "win_id", winID));
  }
}

void handleGroupPanesCompat(ResponseWriter& w, Request& r, std::string_view id,
                            std::string_view rest) {
  DB* d = db();
  if (d == nullptr) return httpErr(w, 500, "database not open");
  const std::string pane(withoutSuffix(rest, "/layout"));
  if (r.method == "POST") {
    addWindow(*d, id, pane, std::string(kTerminalWindow), pane);
  } else if (r.method == "PATCH") {
    moveWindow(*d, r, id, pane);
  } else if (r.method == "DELETE") {
    removeWindow(*d, id, pane);
  } else {
    return;
  }
  J(w, windowReply(id, "pane_id", pane));
}

void handleGroupBatchLayout(ResponseWriter& w, Request& r, std::string_view id) {
  DB* d = db();
  if (d == nullptr) return httpErr(w, 500, "database not open");
  Json body = parseJSONObject(r.body);
  const Json* panes = getMember(body, "panes");
  size_t count = 0;
  if (panes && panes->is_array()) {
    for (const Json& entry : *panes) {
      ++count;
      const Json& e = entry.is_object() ? entry : Json::object();
      (void)d->run(
          "UPDATE group_windows SET pos_x=?, pos_y=?, width=?, height=?, z_index=? "
          "WHERE group_id=? AND win_id=?",
          {getDouble(e, "pos_x"), getDouble(e, "pos_y"), getDouble(e, "width"),
           getDouble(e, "height"), getInt(e, "z_index"), std::string(id),
           getString(e, "win_id")});
    }
  }
  J(w, Json{{"success", true}, {"group_id", std::string(id)}, {"updated", count}});
}

void registerGroupRoutes(Router& router) {
  using RC = RouteClass;
  bindRoute(router, "/api/groups", RC::WA, handleGroups);
  bindRoute(router, "/api/groups/", RC::WA, handleGroupByID);
}

}  // namespace zanu
