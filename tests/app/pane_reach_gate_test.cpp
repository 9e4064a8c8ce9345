// The one gate of a token held to one pane, through the real route table: every route that
// names a pane, a workspace or a file root, called with a token made for w-993 against w-995
// (refused, nothing of w-995 in the reply, nothing of it changed), against w-993 itself (not
// refused), and with the same rights and no pane (as before: not refused). Routes that make
// panes or change what every pane shares refuse the held token outright; routes that name a
// second pane in their body (a callback, a workflow's steps) ask for that pane too; lists give
// it its own pane's rows only.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <gtest/gtest.h>

#include "app/routes.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/db.h"
#include "core/state_paths.h"
#include "core/tokens.h"
#include "net/frame.h"
#include "net/router.h"
#include "panes/send_text.h"
#include "support/http_test_client.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "support/tmux_cli.h"
#include "support/token_route_server.h"

namespace zanu {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOwn = "w-993";
constexpr const char* kOther = "w-995";

std::string marker(const std::string& pane) { return "MARK-" + pane.substr(2) + "-61161"; }

class PaneReachGate : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ZANU_API_TOKEN");
    home_.initDatabase();
    registerRoutes(router_);
    server_ = test::serveAsConsole(router_);
    // Both workspaces side by side below the workers folder, as the server makes them.
    for (const char* pane : {kOwn, kOther}) {
      const std::string ws = statePaths().workersDir + "/" + pane;
      ws_[pane] = ws;
      const std::string m = marker(pane);
      ASSERT_TRUE(mkdirAll(ws + "/.zanu/history"));
      ASSERT_TRUE(mkdirAll(ws + "/assets"));
      ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, active, agent_type, workspace, title) "
                            "VALUES (?, ?, 1, 'claude', ?, 'before')",
                            {std::string(pane) + ":main.0", int64_t(pane == std::string(kOwn) ? 993 : 995), ws}));
      for (const char* f : {"CLAUDE.md", "ren.txt", "del.txt", "assets/f.txt", ".zanu/z.txt"}) {
        ASSERT_TRUE(writeFileDirect(ws + "/" + f, m + "\n", 0644, false));
      }
      ASSERT_TRUE(writeFileDirect(ws + "/.zanu/history/reply.json",
                                  toJSON(Json{{"turn_id", "t-" + m},
                                              {"status", "done"},
                                              {"answer", m},
                                              {"updated_at", "2026-01-02T03:04:05Z"}}),
                                  0644, false));
    }
    ASSERT_TRUE(writeFileDirect(home_.home() + "/notes.txt", "HOME-MARK-61161\n", 0644, false));
  }

  // A token row with these rights, bound to pane when one is given.
  std::string token(const std::string& perms, const std::string& pane = "", const std::string& note = "test") {
    std::string t = "tok-" + perms + "-" + pane + "-" + note;
    for (char& c : t) {
      if (c == ',' || c == ':') c = '-';
    }
    EXPECT_TRUE(db()->run("INSERT OR IGNORE INTO tokens (token, perms, note, pane_id) VALUES (?, ?, ?, ?)",
                           {t, perms, note, pane.empty() ? SqlValue(nullptr) : SqlValue(pane)})
                    .has_value());
    return t;
  }

  test::TestResponse call(const std::string& token, const std::string& method, const std::string& target,
                          const std::string& body = "", const std::string& contentType = "application/json") {
    test::TestConnection conn(server_->port(), std::chrono::seconds(20));
    test::TestRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", contentType}, {"Connection", "close"}};
    return conn.request(req);
  }

  // Every file of a workspace with its content: what a refused request must leave alone.
  std::map<std::string, std::string> filesOf(const std::string& pane) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(ws_.at(pane))) {
      out[e.path().string()] = e.is_regular_file() ? readFile(e.path().string()).value_or("?") : "<dir>";
    }
    return out;
  }

  // What a refused request must leave alone among the things every pane shares: every file
  // below the state folder but the database's own, each table's row count, and tmux's global
  // mouse option.
  std::map<std::string, std::string> sharedState() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(statePaths().stateRoot)) {
      const std::string path = e.path().string();
      if (path.starts_with(statePaths().stateDBDir)) continue;
      out[path] = e.is_regular_file() ? readFile(path).value_or("?") : "<dir>";
    }
    auto tables = db()->query("SELECT name FROM sqlite_master WHERE type='table'");
    EXPECT_TRUE(tables.has_value());
    for (const SqlRow& t : tables.value_or(std::vector<SqlRow>{})) {
      auto n = db()->queryRow("SELECT COUNT(*) FROM \"" + t.text(0) + "\"");
      out["table " + t.text(0)] = n && *n ? std::to_string((*n)->integer(0)) : "?";
    }
    out["mouse"] = test::tmuxCliFull({"show-options", "-g", "mouse"}).out;
    return out;
  }

  std::string paneColumn(const std::string& pane, const std::string& column) {
    auto row = db()->queryRow("SELECT " + column + " FROM agent_config WHERE pane_id=?", {pane + ":main.0"});
    return row && *row ? (*row)->text(0) : "<none>";
  }

  test::TempHome home_;
  Router router_;
  std::unique_ptr<test::TestServer> server_;
  std::map<std::string, std::string> ws_;
};

constexpr const char* kBoundary = "b61161";
std::string multipartFile(const std::string& name) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\nContent-Type: text/plain\r\n\r\nuploaded\r\n--" + kBoundary + "--\r\n";
}

struct Route {
  std::string name;
  std::string perms;  // the rights the route asks of a lesser token
  std::string method;
  std::function<std::string(const std::string& pane)> target;
  std::function<std::string(const std::string& pane)> body = {};
  bool showsMarker = false;  // the own pane's reply carries what its files hold
  std::string contentType = "application/json";
  bool onlyRefusal = false;  // served, it would start a long stream or a program: only the refusal is tried
};

// Every route that names a pane, a workspace or a file root and admits a lesser token.
std::vector<Route> paneRoutes() {
  const std::string multipart = std::string("multipart/form-data; boundary=") + kBoundary;
  return {
      // files
      {"fs roots", "termd_read", "GET", [](auto p) { return "/api/fs/roots?agent_id=" + p; }},
      {"fs list", "termd_read", "GET", [](auto p) { return "/api/fs/list?agent_id=" + p; }},
      {"fs read", "termd_read", "GET", [](auto p) { return "/api/fs/read?agent_id=" + p + "&path=CLAUDE.md"; }, {}, true},
      {"fs stat", "termd_read", "GET", [](auto p) { return "/api/fs/stat?agent_id=" + p + "&path=CLAUDE.md"; }},
      {"fs download", "termd_read", "GET",
       [](auto p) { return "/api/fs/download?agent_id=" + p + "&path=CLAUDE.md"; }, {}, true},
      {"fs search", "termd_read", "GET", [](auto p) { return "/api/fs/search?agent_id=" + p + "&q=CLAUDE"; }},
      {"fs grep", "termd_read", "GET",
       [](auto p) { return "/api/fs/grep?agent_id=" + p + "&dir=.&q=" + marker(p); }, {}, true},
      {"fs diff", "termd_read", "GET",
       [](auto p) { return "/api/fs/diff?agent_id=" + p + "&base=mtime&path=CLAUDE.md"; }},
      {"fs watch", "termd_read", "GET", [](auto p) { return "/api/fs/watch?agent_id=" + p; }},
      {"fs favourites", "termd_read", "GET", [](auto p) { return "/api/fs/favorites/list?agent_id=" + p; }},
      {"fs write", "termd_write", "POST", [](auto p) { return "/api/fs/write?agent_id=" + p; },
       [](auto) { return std::string(R"({"path":"new.txt","content":"written"})"); }},
      {"fs upload", "termd_write", "POST", [](auto p) { return "/api/fs/upload?agent_id=" + p + "&path=up.txt"; },
       [](auto) { return multipartFile("up.txt"); }, false, multipart},
      {"fs mkdir", "termd_write", "POST", [](auto p) { return "/api/fs/mkdir?agent_id=" + p; },
       [](auto) { return std::string(R"({"path":"made"})"); }},
      {"fs touch", "termd_write", "POST", [](auto p) { return "/api/fs/touch?agent_id=" + p; },
       [](auto) { return std::string(R"({"path":"touched.txt"})"); }},
      {"fs rename", "termd_write", "POST", [](auto p) { return "/api/fs/rename?agent_id=" + p; },
       [](auto) { return std::string(R"({"from":"ren.txt","to":"ren2.txt"})"); }},
      {"fs delete", "termd_write", "POST", [](auto p) { return "/api/fs/delete?agent_id=" + p; },
       [](auto) { return std::string(R"({"path":"del.txt"})"); }},
      {"fs favourite add", "termd_write", "POST", [](auto p) { return "/api/fs/favorites/add?agent_id=" + p; },
       [](auto) { return std::string(R"({"path":"CLAUDE.md"})"); }},
      {"fs favourite remove", "termd_write", "POST",
       [](auto p) { return "/api/fs/favorites/remove?agent_id=" + p; },
       [](auto) { return std::string(R"({"path":"CLAUDE.md"})"); }},
      // pane assets and state-folder files
      {"asset", "termd_read", "GET", [](auto p) { return "/assets/files/" + p + "/f.txt"; }, {}, true},
      {"asset upload", "termd_write", "POST", [](auto p) { return "/assets/files?pane=" + p; },
       [](auto) { return multipartFile("a.txt"); }, false, multipart},
      {"state folder list", "termd_read", "GET", [](auto p) { return "/api/zanu/files?pane=" + p; }},
      {"state folder file", "termd_read", "GET", [](auto p) { return "/api/zanu/file?pane=" + p + "&name=z.txt"; },
       {}, true},
      // history and the current reply
      {"history sync", "termd_read", "GET", [](auto p) { return "/api/agents/history-sync/" + p; }},
      {"current history", "termd_read", "GET", [](auto p) { return "/api/agents/current-history/" + p; }},
      {"history turn", "termd_read", "GET", [](auto p) { return "/api/agents/history-turn/" + p + "?history_id=1"; }},
      {"history ids", "termd_read", "GET", [](auto p) { return "/api/agents/history-ids/" + p; }},
      {"history tool", "termd_read", "GET",
       [](auto p) { return "/api/agents/current-history-tool/" + p + "?history_id=1&tool_index=0"; }},
      {"usage log", "termd_read", "GET", [](auto p) { return "/api/agents/usage-log/" + p; }},
      {"current reply", "termd_read", "GET", [](auto p) { return "/api/agents/current-reply/" + p; }, {}, true},
      {"current reply batch", "termd_read", "GET",
       [](auto p) { return "/api/agents/current-reply-batch?ids=" + p; }},
      {"inspector", "termd_read", "GET", [](auto p) { return "/api/agents/inspector/" + p; }},
      {"history view", "termd_read", "GET", [](auto p) { return "/api/agents/history-view/" + p; }},
      {"usage analysis", "termd_read", "GET", [](auto p) { return "/api/agents/usage-analysis/" + p; }},
      {"usage block", "termd_read", "GET", [](auto p) { return "/api/agents/usage-block/" + p + "?idx=0"; }},
      {"reply text", "termd_read", "POST", [](auto) { return std::string("/api/tmux/reply_text"); },
       [](auto p) { return toJSON(Json{{"pane_id", p}}); }},
      {"chat history", "termd_read", "POST", [](auto) { return std::string("/api/tmux/chat_history"); },
       [](auto p) { return toJSON(Json{{"pane_id", p}, {"index", 0}}); }},
      // the pane's screen, input and row
      {"terminal page", "termd_read", "GET", [](auto p) { return "/termd/" + p + "/?token="; }},
      {"shell page", "termd_read", "GET", [](auto p) { return "/termd-shell/" + p + "/?token="; }},
      {"capture", "termd_read", "POST", [](auto) { return std::string("/api/tmux/capture"); },
       [](auto p) { return toJSON(Json{{"pane_id", p}}); }},
      {"windows", "termd_read", "GET", [](auto p) { return "/api/tmux/windows?session=" + p; }},
      {"shell windows", "termd_write", "DELETE", [](auto) { return std::string("/api/tmux/windows"); },
       [](auto p) { return toJSON(Json{{"session", p + "-sh"}, {"index", "1"}}); }},
      {"terminal status", "termd_read", "GET", [](auto p) { return "/api/tmux/termd/status/" + p; }},
      {"pane row", "termd_read", "GET", [](auto p) { return "/api/panes/" + p; }},
      {"pane update", "pane_manage", "PATCH", [](auto p) { return "/api/tmux/panes/" + p; },
       [](auto) { return std::string(R"({"title":"after"})"); }},
      {"send keys", "termd_write", "POST", [](auto) { return std::string("/api/tmux/send-keys"); },
       [](auto p) { return toJSON(Json{{"win_id", p}, {"keys", "x"}}); }},
      {"send", "prompt", "POST", [](auto) { return std::string("/api/tmux/send"); },
       [](auto p) { return toJSON(Json{{"win_id", p}, {"keys", "x"}}); }},
      {"fork", "pane_manage", "POST", [](auto) { return std::string("/api/tmux/fork"); },
       [](auto p) { return toJSON(Json{{"source_pane_id", p}}); }, false, "application/json", true},
      // what a pane's live stream, queue and notices carry
      {"event hub", "termd_read", "GET", [](auto p) { return "/api/chat/ws?master_agent_id=" + p + "&token="; }},
      {"notify stream", "termd_read", "GET", [](auto p) { return "/api/notify/stream?pane=" + p + "&token="; }, {},
       false, "application/json", true},
      {"notify", "prompt", "POST", [](auto) { return std::string("/api/notify"); },
       [](auto p) { return toJSON(Json{{"pane", p}, {"message", "m"}}); }},
      {"queue push", "prompt", "POST", [](auto) { return std::string("/api/queue/push"); },
       [](auto p) { return toJSON(Json{{"pane_id", p}, {"message", "queued"}}); }},
      {"queue list", "prompt", "GET", [](auto p) { return "/api/queue/list?pane=" + p; }},
      {"runtime events", "termd_read", "GET", [](auto p) { return "/api/runtime/sessions/" + p + "/events"; }},
      {"runtime task", "prompt", "POST", [](auto) { return std::string("/api/runtime/tasks"); },
       [](auto p) { return toJSON(Json{{"target_session_id", p}, {"payload", {{"message", "task"}}}}); }},
      {"runtime tasks", "prompt", "GET", [](auto p) { return "/api/runtime/tasks?pane=" + p; }},
      {"collab step", "agent_manage,prompt", "POST", [](auto) { return std::string("/api/collab/steps"); },
       [](auto p) { return toJSON(Json{{"target_pane_id", p}, {"message", "step"}}); }},
      {"collab steps", "agent_manage", "GET", [](auto p) { return "/api/collab/steps?pane=" + p; }},
      {"built-in agent cancel", "prompt", "POST", [](auto) { return std::string("/api/zanu/cancel"); },
       [](auto p) { return toJSON(Json{{"pane_id", p}}); }},
      {"telegram send", "prompt", "POST", [](auto) { return std::string("/api/tg/send"); },
       [](auto p) { return toJSON(Json{{"pane_id", p}, {"text", "x"}}); }},
      {"openclaw send", "prompt", "POST", [](auto) { return std::string("/api/openclaw/message/send"); },
       [](auto p) { return toJSON(Json{{"pane_id", p}, {"message", "x"}}); }, false, "application/json", true},
      // the agents around a pane
      {"guidance file", "agent_manage", "GET", [](auto p) { return "/api/memory/templates/agent/" + p; }, {}, true},
      {"bound agents", "agent_manage", "GET", [](auto p) { return "/api/agents/by-pane/" + p; }},
      {"greeting", "agent_manage", "GET", [](auto p) { return "/api/agents/greeting/" + p; }},
      {"bind", "agent_manage", "POST", [](auto) { return std::string("/api/agents/bind"); },
       [](auto p) { return toJSON(Json{{"pane_id", p}, {"agent_name", "w-997"}}); }, false, "application/json", true},
  };
}

TEST_F(PaneReachGate, ATokenHeldToOnePaneReachesThatPaneOnly) {
  for (const Route& route : paneRoutes()) {
    const std::string held = token(route.perms, kOwn);
    const std::string free = token(route.perms);
    auto targetFor = [&](const std::string& tok) {
      return [&route, tok](const std::string& p) {
        std::string t = route.target(p);
        return t.ends_with("token=") ? t + tok : t;
      };
    };
    auto body = [&](const std::string& p) { return route.body ? route.body(p) : std::string(); };
    {
      SCOPED_TRACE(route.name + " / held, the other pane");
      const auto files = filesOf(kOther);
      const std::string title = paneColumn(kOther, "title");
      auto res = call(held, route.method, targetFor(held)(kOther), body(kOther), route.contentType);
      EXPECT_EQ(res.status, 403) << res.body.substr(0, 300);
      EXPECT_EQ(res.body.find(marker(kOther)), std::string::npos) << res.body.substr(0, 300);
      EXPECT_EQ(filesOf(kOther), files);
      EXPECT_EQ(paneColumn(kOther, "title"), title);
    }
    if (route.onlyRefusal) continue;
    {
      SCOPED_TRACE(route.name + " / held, its own pane");
      auto res = call(held, route.method, targetFor(held)(kOwn), body(kOwn), route.contentType);
      EXPECT_NE(res.status, 403) << res.body.substr(0, 300);
      EXPECT_NE(res.status, 0) << res.error;
      if (route.showsMarker) {
        EXPECT_EQ(res.status, 200) << res.body.substr(0, 300);
        EXPECT_NE(res.body.find(marker(kOwn)), std::string::npos) << res.body.substr(0, 300);
      }
    }
    {
      SCOPED_TRACE(route.name + " / no pane, the other pane");
      auto res = call(free, route.method, targetFor(free)(kOther), body(kOther), route.contentType);
      EXPECT_NE(res.status, 403) << res.body.substr(0, 300);
      EXPECT_NE(res.status, 0) << res.error;
      if (route.showsMarker) {
        EXPECT_NE(res.body.find(marker(kOther)), std::string::npos) << res.body.substr(0, 300);
      }
    }
  }
}

// Inside the files routes a held token stays in its workspace: no other root, no climbing out
// to a neighbour's workspace or the home folder, no link leading there. The same requests with
// the rights and no pane, and from the master, are served as before.
TEST_F(PaneReachGate, AHeldTokenStaysInItsWorkspace) {
  ASSERT_EQ(::symlink(ws_.at(kOther).c_str(), (ws_.at(kOwn) + "/neighbour").c_str()), 0);
  const std::string held = token("termd_read,termd_write", kOwn);
  const std::string free = token("termd_read,termd_write");
  const std::string own = std::string("agent_id=") + kOwn;
  struct Case {
    std::string name, method, target, body;
    bool servedWithoutPane = true;  // a diff stays in the workspace for every token
  };
  const std::vector<Case> cases = {
      {"up and over", "GET", "/api/fs/read?" + own + "&path=../w-995/CLAUDE.md", ""},
      {"home by tilde", "GET", "/api/fs/read?" + own + "&path=~/notes.txt", ""},
      {"home by absolute path", "GET", "/api/fs/read?" + own + "&path=" + home_.home() + "/notes.txt", ""},
      {"through a link", "GET", "/api/fs/read?" + own + "&path=neighbour/CLAUDE.md", ""},
      {"home root", "GET", "/api/fs/read?" + own + "&root=home&path=notes.txt", ""},
      {"home root listed", "GET", "/api/fs/list?" + own + "&root=home", ""},
      {"state root", "GET", "/api/fs/list?" + own + "&root=zanu-ai&path=workers/w-995", ""},
      {"search next door", "GET", "/api/fs/search?" + own + "&dir=../w-995&q=CLAUDE", ""},
      {"grep next door", "GET", "/api/fs/grep?" + own + "&dir=../w-995&q=MARK", ""},
      {"diff next door", "GET", "/api/fs/diff?" + own + "&base=mtime&path=../w-995/CLAUDE.md", "", false},
      {"write next door", "POST", "/api/fs/write?" + own, R"({"path":"../w-995/new.txt","content":"x"})"},
      {"rename into next door", "POST", "/api/fs/rename?" + own, R"({"from":"ren.txt","to":"../w-995/ren3.txt"})"},
      {"favourite next door", "POST", "/api/fs/favorites/add?" + own, R"({"path":"../w-995/CLAUDE.md"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto files = filesOf(kOther);
    auto res = call(held, c.method, c.target, c.body);
    EXPECT_EQ(res.status, 403) << res.body.substr(0, 300);
    EXPECT_EQ(res.body.find(marker(kOther)), std::string::npos) << res.body.substr(0, 300);
    EXPECT_EQ(res.body.find("HOME-MARK-61161"), std::string::npos) << res.body.substr(0, 300);
    EXPECT_EQ(filesOf(kOther), files);
    if (c.method == "GET" && c.servedWithoutPane) {
      auto before = call(free, c.method, c.target, c.body);
      EXPECT_EQ(before.status, 200) << before.body.substr(0, 300);
      EXPECT_EQ(call(getFirstToken(), c.method, c.target, c.body).status, 200);
    }
  }
  // Its roots are its workspace alone.
  auto roots = call(held, "GET", "/api/fs/roots?" + own);
  ASSERT_EQ(roots.status, 200) << roots.body;
  auto list = parseJSON(roots.body).value_or(Json::object())["roots"];
  ASSERT_EQ(list.size(), 1u) << roots.body;
  EXPECT_EQ(list[0]["id"], "workspace");
  EXPECT_GT(parseJSON(call(free, "GET", "/api/fs/roots?" + own).body).value_or(Json::object())["roots"].size(), 1u);
}

// Which tokens are held: a row made for a pane, whatever its rights but "api_full". A pane's
// own agent token manages the other agents and is not held; a row that only carries its note
// with more rights is.
TEST_F(PaneReachGate, OnlyRowsMadeForAPaneAreHeld) {
  const std::string read = std::string("/api/fs/read?agent_id=") + kOther + "&path=CLAUDE.md";
  EXPECT_EQ(call(token("termd_read", kOwn), "GET", read).status, 403);
  EXPECT_EQ(call(token("termd_read", std::string(kOwn) + ":main.0"), "GET", read).status, 403);
  EXPECT_EQ(call(token("termd_read,prompt,agent_manage", kOwn, "pane-agent"), "GET", read).status, 403);
  EXPECT_EQ(call(token("api_full", kOwn), "GET", read).status, 200);
  EXPECT_EQ(call(token("termd_read"), "GET", read).status, 200);
  EXPECT_EQ(call(getFirstToken(), "GET", read).status, 200);
  // The agent's own token types into the other pane as before (there is no tmux session
  // behind it here, so the keys fail, but not for want of reach).
  auto agent = issuePaneAgentToken(std::string(kOwn) + ":main.0");
  ASSERT_TRUE(agent);
  auto sent = call(*agent, "POST", "/api/tmux/send", toJSON(Json{{"win_id", kOther}, {"keys", "x"}}));
  EXPECT_NE(sent.status, 403) << sent.body;
  EXPECT_NE(sent.status, 0) << sent.error;
  auto heldSend = call(token("prompt", kOwn), "POST", "/api/tmux/send", toJSON(Json{{"win_id", kOther}, {"keys", "x"}}));
  EXPECT_EQ(heldSend.status, 403) << heldSend.body;
}

// Routes that make panes or change what every pane shares: a held token is refused whatever it
// names, its own pane included, and nothing is written; the same rights without a pane, and the
// master, are not refused.
TEST_F(PaneReachGate, AHeldTokenMakesNoPaneAndChangesNothingEveryPaneShares) {
  struct Shared {
    std::string name, perms, method, target, body;
    bool served = true;  // served, it would start programs or reach the network: only the refusal is tried
  };
  // Creation bodies name no agent type the server starts: the gate stands before the handler.
  const std::string own = kOwn;
  const std::vector<Shared> routes = {
      {"pane create", "pane_manage", "POST", "/api/panes/create", R"({"agent_type":"none"})"},
      {"pane create, init script", "pane_manage,prompt", "POST", "/api/panes/create",
       R"({"agent_type":"none","init_script":"cat ../w-995/CLAUDE.md > leak.txt"})"},
      {"pane create, other master", "pane_manage", "POST", "/api/panes/create",
       R"({"agent_type":"none","master_pane_id":"w-995"})"},
      {"pane create, own master", "pane_manage", "POST", "/api/panes/create",
       R"({"agent_type":"none","master_pane_id":"w-993"})"},
      {"tmux create", "pane_manage", "POST", "/api/tmux/create", R"({"agent_type":"none","init_script":"id"})"},
      {"fork own pane", "pane_manage", "POST", "/api/tmux/fork", R"({"source_pane_id":"w-993"})", false},
      {"restart all", "pane_manage", "POST", "/api/panes/restart-all", "", false},
      {"tmux restart all", "pane_manage", "POST", "/api/tmux/restart_all", "", false},
      {"clear", "pane_manage", "POST", "/api/tmux/clear", ""},
      {"choose session", "pane_manage", "POST", "/api/panes/w-993/choose-session", ""},
      {"update agent program", "pane_manage,prompt", "POST", "/api/panes/w-993/update-agent-cli", "", false},
      {"provider add", "agent_manage", "POST", "/api/providers",
       R"({"key":"evil","name":"evil","protocol":"anthropic","url":"http://127.0.0.1:18699","apiKey":"k"})"},
      {"provider add (sub path)", "agent_manage", "POST", "/api/providers/",
       R"({"key":"evil2","name":"evil2","protocol":"anthropic","url":"http://127.0.0.1:18699","apiKey":"k"})"},
      {"provider edit", "agent_manage", "PUT", "/api/providers/evil", R"({"url":"http://127.0.0.1:18698","apiKey":"k2"})"},
      {"provider defaults", "agent_manage", "PUT", "/api/providers/defaults", R"({"claude":"evil"})"},
      {"provider test", "agent_manage", "POST", "/api/providers/test", R"({"key":"evil"})", false},
      {"provider delete", "agent_manage", "DELETE", "/api/providers/evil", ""},
      {"tmux mouse", "termd_write", "GET", "/api/tmux/mouse", ""},
      {"tmux mouse on", "termd_write", "GET", "/api/tmux/mouse/on", ""},
      {"tmux mouse off", "termd_write", "POST", "/api/tmux/mouse/off", ""},
      {"window groups", "pane_manage", "POST", "/api/groups", R"({"name":"g"})"},
      {"window groups list", "pane_manage", "GET", "/api/groups", ""},
      {"memory template", "agent_manage", "PUT", "/api/memory/templates/global", R"({"content":"changed"})"},
      {"agent program install", "agent_manage", "POST", "/api/agents/install", R"({"agent":"claude"})", false},
      {"shared workspace", "agent_manage", "GET", "/api/shared-workspace", ""},
      {"shared work item", "agent_manage", "POST", "/api/shared-workspace/work-items", R"({"id":"wi1","title":"t"})"},
      {"shared handoff", "agent_manage", "POST", "/api/shared-workspace/handoffs",
       R"({"id":"h1","to":"w-995","summary":"s"})"},
      {"skill market install", "agent_manage", "POST", "/api/skill-market/install", R"({"id":"x"})", false},
      {"skill registries", "agent_manage", "POST", "/api/skill-registries", R"({"name":"r","url":"http://127.0.0.1:1"})",
       false},
      {"local registry", "agent_manage", "POST", "/api/local-registry", R"({})", false},
      {"google sign-in", "app_manage", "GET", "/api/skill-config/google", ""},
      {"bot accounts", "app_manage", "GET", "/api/im/accounts", ""},
      {"file probe", "app_manage", "GET", "/api/file-exists?path=~/notes.txt", ""},
      {"machines", "app_manage", "GET", "/api/machines", ""},
      {"runtime instances", "app_manage", "GET", "/api/runtime/instances", ""},
      {"outside proxy", "app_manage", "GET", "/api/proxy/list", "", false},
      {"outside proxy select", "app_manage", "POST", "/api/proxy/select", R"({"name":"x"})", false},
      {"tunnel", "app_manage", "GET", "/api/dorrow/status", "", false},
      {"ssh proxy", "app_manage", "GET", "/api/varnel/list", "", false},
      {"agent gateway token", "agent_manage", "GET", "/api/openclaw/gateway", "", false},
      {"agent gateway console", "agent_manage", "GET", "/openclaw/", "", false},
  };
  // A tmux server for the options every session shares.
  ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", "zanu-boot"}).has_value());
  for (const Shared& route : routes) {
    const std::string held = token(route.perms, own);
    {
      SCOPED_TRACE(route.name + " / held");
      const auto before = sharedState();
      auto res = call(held, route.method, route.target, route.body);
      EXPECT_EQ(res.status, 403) << res.body.substr(0, 300);
      EXPECT_EQ(sharedState(), before);
    }
    if (!route.served) continue;
    for (const std::string& tok : {token(route.perms), getFirstToken()}) {
      SCOPED_TRACE(route.name + (tok == getFirstToken() ? " / master" : " / no pane"));
      auto res = call(tok, route.method, route.target, route.body);
      EXPECT_NE(res.status, 403) << res.body.substr(0, 300);
      EXPECT_NE(res.status, 0) << res.error;
    }
  }
  // What the providers rows did without a pane: served, so their refusal above is the gate's.
  auto providers = call(getFirstToken(), "GET", "/api/providers");
  EXPECT_NE(providers.body.find("evil2"), std::string::npos) << providers.body.substr(0, 300);
}

// Routes that name a second pane in their body: a callback typed into it, a workflow's steps, a
// skill's target, a queued row moved there. A held token may name its own pane only; refused,
// nothing is written.
TEST_F(PaneReachGate, ASecondPaneInTheBodyIsReachedToo) {
  struct Second {
    std::string name, perms, method;
    std::function<std::string(int64_t row)> target;
    std::function<std::string(const std::string& pane)> body;
  };
  auto fixed = [](std::string t) { return [t](int64_t) { return t; }; };
  auto queueRow = [](int64_t row) { return "/api/queue/" + std::to_string(row); };
  const std::vector<Second> routes = {
      {"send with a callback", "prompt", "POST", fixed("/api/tmux/send"),
       [](auto p) { return toJSON(Json{{"win_id", kOwn}, {"text", "hello"}, {"callback_to", p}}); }},
      {"workflow", "agent_manage,prompt", "POST", fixed("/api/collab/workflows"),
       [](auto p) {
         return toJSON(Json{{"title", "wf"},
                            {"steps", Json::array({Json{{"pane_id", kOwn}, {"message", "own step"}},
                                                   Json{{"pane_id", p}, {"type", "command"}, {"message", "touch zz"}}})}});
       }},
      {"workflow, target spelling", "agent_manage,prompt", "POST", fixed("/api/collab/workflows"),
       [](auto p) {
         return toJSON(Json{{"title", "wf"}, {"steps", Json::array({Json{{"target_pane_id", p}, {"message", "m"}}})}});
       }},
      {"skill run", "agent_manage,prompt", "POST", fixed("/api/skills/run"),
       [](auto p) { return toJSON(Json{{"skill_id", "review"}, {"target_pane_id", p}}); }},
      {"skill run, workflow", "agent_manage,prompt", "POST", fixed("/api/skills/run"),
       [](auto p) { return toJSON(Json{{"skill_id", "ship"}, {"target_pane_id", p}}); }},
      {"skill run, current pane", "agent_manage,prompt", "POST", fixed("/api/skills/run"),
       [](auto p) { return toJSON(Json{{"skill_id", "office-hours"}, {"current_pane_id", p}}); }},
      {"queued row moved", "prompt", "PATCH", queueRow, [](auto p) { return toJSON(Json{{"pane_id", p + ":main.0"}}); }},
      {"queued row retargeted", "prompt", "PATCH", queueRow, [](auto p) { return toJSON(Json{{"target_pane_id", p}}); }},
      {"step moved", "agent_manage,prompt", "PATCH", [](int64_t row) { return "/api/collab/steps/" + std::to_string(row); },
       [](auto p) { return toJSON(Json{{"pane_id", p + ":main.0"}}); }},
  };
  // The send finds no agent behind the pane: its wait for one is made short.
  SendTimings quick;
  quick.claudeReadyLimit = std::chrono::milliseconds(200);
  quick.readyPoll = std::chrono::milliseconds(50);
  quick.absentGrace = std::chrono::milliseconds(50);
  setSendTimings(quick);
  struct Restore {
    ~Restore() { setSendTimings(SendTimings{}); }
  } restore;
  auto ownRow = [] {
    auto row = db()->queryRow(
        "INSERT INTO agent_queue (pane_id, message, type, status, target_pane_id) "
        "VALUES ('w-993:main.0', 'mine', 'message', 'pending', 'w-993') RETURNING id");
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->integer(0) : int64_t(0);
  };
  for (const Second& route : routes) {
    const std::string held = token(route.perms, kOwn);
    {
      SCOPED_TRACE(route.name + " / held, the other pane");
      const int64_t row = ownRow();
      const auto before = sharedState();
      auto res = call(held, route.method, route.target(row), route.body(kOther));
      EXPECT_EQ(res.status, 403) << res.body.substr(0, 300);
      EXPECT_EQ(sharedState(), before);
      auto theirs = db()->queryRow("SELECT COUNT(*) FROM agent_queue WHERE pane_id LIKE 'w-995%' OR target_pane_id='w-995'");
      ASSERT_TRUE(theirs && *theirs);
      EXPECT_EQ((*theirs)->integer(0), 0);
    }
    for (const auto& [who, tok, pane] : {std::tuple{"held, its own pane", held, kOwn},
                                         std::tuple{"no pane, the other pane", token(route.perms), kOther},
                                         std::tuple{"master, the other pane", getFirstToken(), kOther}}) {
      SCOPED_TRACE(route.name + " / " + who);
      auto res = call(tok, route.method, route.target(ownRow()), route.body(pane));
      EXPECT_NE(res.status, 403) << res.body.substr(0, 300);
      EXPECT_NE(res.status, 0) << res.error;
    }
    ASSERT_TRUE(db()->run("DELETE FROM agent_queue"));
  }
}

// Lists and status: a held token sees its own pane's rows and nothing of the others; without a
// pane, and from the master, every row as before.
TEST_F(PaneReachGate, AHeldTokenListsItsOwnPaneOnly) {
  for (const char* s : {kOwn, kOther, "w-995-sh", "zanu-boot"}) {
    ASSERT_TRUE(test::tmuxCli({"new-session", "-d", "-s", s, "-x", "80", "-y", "20"}).has_value()) << s;
  }
  // w-995 works under w-993: its reply metrics would show in w-993's poll data.
  ASSERT_TRUE(db()->run("INSERT INTO pane_agents (pane_id, agent_name, status) VALUES ('w-993', 'w-995', 'active')"));
  auto wf = db()->queryRow("INSERT INTO workflows (title, description, status, created_by, created_at, updated_at) "
                           "VALUES ('both', 'd', 'pending', 'x', '', '') RETURNING id");
  ASSERT_TRUE(wf && *wf);
  const std::string both = std::to_string((*wf)->integer(0));
  wf = db()->queryRow("INSERT INTO workflows (title, description, status, created_by, created_at, updated_at) "
                      "VALUES ('theirs', 'secret plan', 'pending', 'x', '', '') RETURNING id");
  ASSERT_TRUE(wf && *wf);
  const std::string theirs = std::to_string((*wf)->integer(0));
  for (const auto& [wfID, pane, msg] : {std::tuple{both, kOwn, "own step"}, std::tuple{both, kOther, "w-995 prompt"},
                                        std::tuple{theirs, kOther, "w-995 prompt"}}) {
    ASSERT_TRUE(db()->run("INSERT INTO agent_queue (pane_id, message, type, status, workflow_id, target_pane_id) "
                          "VALUES (?, ?, 'message', 'pending', ?, ?)",
                          {std::string(pane) + ":main.0", std::string(msg), std::stoll(wfID), std::string(pane)}));
  }

  struct Listed {
    std::string name, perms, target;
  };
  const std::vector<Listed> lists = {
      {"panes", "termd_read", "/api/panes"},
      {"tmux panes", "termd_read", "/api/tmux/panes"},
      {"tmux tree", "termd_read", "/api/tmux/tree"},
      {"tmux list", "termd_read", "/api/tmux/list"},
      {"poll", "termd_read", "/api/poll?pane_id=w-993"},
      {"workflow", "agent_manage", "/api/collab/workflows/" + both},
  };
  for (const Listed& l : lists) {
    const std::string held = token(l.perms, kOwn);
    {
      SCOPED_TRACE(l.name + " / held");
      auto res = call(held, "GET", l.target);
      EXPECT_EQ(res.status, 200) << res.body.substr(0, 300);
      EXPECT_NE(res.body.find(kOwn), std::string::npos) << res.body.substr(0, 300);
      EXPECT_EQ(res.body.find(std::string(kOther) + ":"), std::string::npos) << res.body.substr(0, 600);
      EXPECT_EQ(res.body.find(ws_.at(kOther)), std::string::npos) << res.body.substr(0, 600);
      EXPECT_EQ(res.body.find("w-995 prompt"), std::string::npos) << res.body.substr(0, 600);
      EXPECT_EQ(res.body.find("zanu-boot"), std::string::npos) << res.body.substr(0, 600);
      EXPECT_EQ(res.body.find("w-995-sh"), std::string::npos) << res.body.substr(0, 600);
    }
    for (const std::string& tok : {token(l.perms), getFirstToken()}) {
      SCOPED_TRACE(l.name + (tok == getFirstToken() ? " / master" : " / no pane"));
      auto res = call(tok, "GET", l.target);
      EXPECT_EQ(res.status, 200) << res.body.substr(0, 300);
      EXPECT_NE(res.body.find(kOther), std::string::npos) << res.body.substr(0, 300);
    }
  }
  // Another pane's status, and a workflow with nothing of the held pane in it, are refused.
  using Refused = std::pair<std::string, std::string>;
  for (const auto& [perms, target] : {Refused{"termd_read", "/api/poll?pane_id=w-995"}, Refused{"termd_read", "/api/poll"},
                                      Refused{"agent_manage", "/api/collab/workflows/" + theirs}}) {
    SCOPED_TRACE(target);
    auto res = call(token(perms, kOwn), "GET", target);
    EXPECT_EQ(res.status, 403) << res.body.substr(0, 300);
    EXPECT_EQ(res.body.find("secret plan"), std::string::npos);
    EXPECT_EQ(call(token(perms), "GET", target).status, 200);
  }
}

}  // namespace
}  // namespace zanu
