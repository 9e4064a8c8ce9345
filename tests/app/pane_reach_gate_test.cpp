// The one gate of a token held to one pane, through the real route table: every route that
// names a pane, a workspace or a file root, called with a token made for w-993 against w-995
// (refused, nothing of w-995 in the reply, nothing of it changed), against w-993 itself (not
// refused), and with the same rights and no pane (as before: not refused).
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
#include "support/http_test_client.h"
#include "support/temp_home.h"
#include "support/test_server.h"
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

}  // namespace
}  // namespace zanu
