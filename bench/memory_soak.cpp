// A server under a steady mixed load, many times faster than users make it: does its memory
// follow its present work, or the number of turns it has served? The real server relays to a
// fake provider in its own process, for three Claude panes, three Codex panes and a built-in
// agent; a page (its event-hub socket, watching a Claude pane's live reply), the notify stream
// and a terminal stay open the whole run. Worker threads send, without pause:
//   gateway turns (Claude plain, streamed, cancelled while streaming, failing upstream; Codex
//   plain), each conversation eight turns long among many; history and usage views; file
//   routes; terminal sessions opened and closed at once, ten together; prompt sends, some
//   asking for a callback that never comes; built-in agent chat turns, the conversation
//   cleared every 40 turns as a user starting afresh would (see --clear-every); audit queries; polls; now and then
//   the page's own poll request and ping, a line typed into the terminal, an agent's notice.
// After each tenth of the run it prints the server's resident memory (and its anonymous part),
// threads and descriptors, and the operations done so far; then the same 2, 10 and 30 s after
// the load stopped, and the second half's slope per hour of the mix at its usual rate. The
// figures should level off after the first tenth.
//
// With --page 1 a real page (bench/page_soak.mjs in the system Chromium) is held open on the
// terminal pane beside the socket client, and prints what it asked of the server by route.
//
// With --rate N the workers together start N operations a second (a user's server sees about
// ten) instead of going as fast as they can: growth tied to the clock rather than to the work
// done shows only at the real rate. stack_MB is the part of the anonymous memory resident in
// thread stacks.
//
// --clear-every N clears the built-in agent's conversation every N of its turns (0: never, as
// a user who keeps talking to it); --kinds 13,15 runs only those operations (the numbers of
// the switch below), to look at one kind at a time.
//
//   build/bench_memory_soak [--seconds 150] [--workers 8] [--binary path/to/zanu-code] [--page 1] [--rate 10]
//                           [--clear-every 40] [--kinds 0,1,13]
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "gateway_bench_setup.h"
#include "net/websocket.h"
#include "support/http_test_client.h"
#include "support/paths.h"
#include "support/server_process.h"

using zanu::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTurnsPerConversation = 8;
const char* const kBuiltInAgent = "w-9201";

// The fake provider: Messages and Chat Completions, plain or streamed; a question beginning
// "fail" is answered 500, one beginning "slow" streams 3,000 deltas a millisecond apart.
void serveFake(zanu::ResponseWriter& w, zanu::Request& r) {
  Json body = zanu::parseJSON(r.body).value_or(Json::object());
  if (!body.is_object()) body = Json::object();
  std::string text;
  for (const auto& m : body.value("messages", Json::array())) {
    if (m.is_object() && m.contains("content") && m["content"].is_string()) text = m["content"].get<std::string>();
  }
  if (text.starts_with("fail")) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(500);
    w.write(R"({"error":{"type":"api_error","message":"upstream failed"}})");
    return;
  }
  if (!body.value("stream", false)) {
    const bool chat = r.path.ends_with("/chat/completions");
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(zanu::toJSON(chat ? gateway_bench::chatCompletionReply() : gateway_bench::messagesReply()));
    return;
  }
  gateway_bench::writeMessagesStream(w, text.starts_with("slow") ? 3000 : 20);
}

struct Figures {
  int64_t rssKB = 0, anonKB = 0, threads = 0;
  int fds = 0;
  int64_t stacksKB = 0;  // resident in thread stacks (live threads and the stacks kept for new ones)
};
// The anonymous memory that lies in thread stacks: a writable anonymous mapping just above a
// guard page (the allocator's own mappings have no guard).
int64_t stackResidentKB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  unsigned long prevEnd = 0, start = 0, end = 0;
  bool prevGuard = false, isStack = false;
  int64_t total = 0;
  while (std::getline(in, line)) {
    const std::string first = line.substr(0, line.find(' '));
    const bool mappingHead = first.find('-') != std::string::npos &&
                             first.find_first_not_of("0123456789abcdef-") == std::string::npos;
    if (mappingHead) {
      std::istringstream head(line);
      std::string range, perms, offset, dev, inode, path;
      head >> range >> perms >> offset >> dev >> inode;
      std::getline(head, path);
      start = std::stoul(range.substr(0, range.find('-')), nullptr, 16);
      end = std::stoul(range.substr(range.find('-') + 1), nullptr, 16);
      const bool anon = inode == "0" && path.find_first_not_of(' ') == std::string::npos;
      isStack = anon && perms.starts_with("rw") && prevGuard && prevEnd == start;
      prevGuard = anon && perms.starts_with("---") && end - start == 4096;
      prevEnd = end;
      continue;
    }
    if (isStack && line.starts_with("Rss:")) total += std::strtoll(line.c_str() + 4, nullptr, 10);
  }
  return total;
}
Figures figuresOf(int pid) {
  return {zanu::test::procStatusField(pid, "VmRSS"), zanu::test::procStatusField(pid, "RssAnon"),
          zanu::test::procStatusField(pid, "Threads"), zanu::test::openDescriptorCount(pid), stackResidentKB(pid)};
}
void printRow(const std::string& label, const Figures& f, int64_t ops, const std::string& note = "") {
  std::printf("%6s %9.1f %9.1f %9.1f %8lld %6d %10lld%s\n", label.c_str(), f.rssKB / 1024.0, f.anonKB / 1024.0,
              f.stacksKB / 1024.0, static_cast<long long>(f.threads), f.fds, static_cast<long long>(ops), note.c_str());
}

// A user's server sees about ten operations a second.
constexpr double kOpsPerHour = 36000;

struct Sample {
  double ops, rss, anon;
};
// Least-squares slope of a figure against the operations done (MB per operation).
double slopePer(const std::vector<Sample>& s, double Sample::*figure) {
  if (s.size() < 2) return 0;
  double mx = 0, my = 0;
  for (const auto& x : s) mx += x.ops, my += x.*figure;
  mx /= s.size();
  my /= s.size();
  double num = 0, den = 0;
  for (const auto& x : s) num += (x.ops - mx) * (x.*figure - my), den += (x.ops - mx) * (x.ops - mx);
  return den > 0 ? num / den : 0;
}

// A request whose answer is not waited for: sent, a little read, the connection cut.
void sendAndCut(int port, const std::string& head, const std::string& body) {
  int fd = zanu::test::connectLoopback(port);
  if (fd < 0) return;
  std::string req = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)zanu::test::recvAppend(fd, got);
  ::close(fd);
}

// A socket held open for the whole run and read to its end, as a page or terminal holds it.
class HeldSocket {
 public:
  HeldSocket(const std::string& url, const std::vector<std::string>& firstFrames, const std::string& protocol = "") {
    zanu::Headers h;
    if (!protocol.empty()) h.set("Sec-WebSocket-Protocol", protocol);
    auto c = zanu::dialWebSocket(url, h);
    if (!c) return;
    ws_ = std::move(*c);
    for (const auto& f : firstFrames) (void)ws_->write(f);
    reader_ = std::thread([this] {
      while (ws_->read()) frames_++;
    });
  }
  ~HeldSocket() {
    if (ws_) ws_->drop();
    if (reader_.joinable()) reader_.join();
  }
  bool open() const { return ws_ != nullptr; }
  int64_t frames() const { return frames_.load(); }
  // From any worker: one frame at a time.
  void send(const std::string& frame) {
    std::lock_guard lock(sendMu_);
    if (ws_) (void)ws_->write(frame);
  }

 private:
  std::unique_ptr<zanu::WebSocket> ws_;
  std::mutex sendMu_;
  std::thread reader_;
  std::atomic<int64_t> frames_{0};
};

// The notify stream (server-sent events) held open and read to its end.
class HeldStream {
 public:
  HeldStream(int port, const std::string& token) {
    fd_ = zanu::test::connectLoopback(port);
    if (fd_ < 0) return;
    std::string req = "GET /api/notify/stream?token=" + token + " HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)!::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    reader_ = std::thread([this] {
      std::string buf;
      while (zanu::test::recvAppend(fd_, buf)) {
        for (size_t at; (at = buf.find("data: ")) != std::string::npos;) {
          notices_++;
          buf.erase(0, at + 6);
        }
        if (buf.size() > 4096) buf.erase(0, buf.size() - 16);
      }
    });
  }
  ~HeldStream() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() const { return fd_ >= 0; }
  int64_t notices() const { return notices_.load(); }

 private:
  int fd_ = -1;
  std::thread reader_;
  std::atomic<int64_t> notices_{0};
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 150;
  int workers = 8;
  std::string binary;
  bool withPage = false;
  double rate = 0;  // operations a second across all workers; 0: as fast as they go
  int chatTurnsPerConversation = 40;  // 0: the built-in agent's conversation is never cleared
  std::vector<bool> kinds(16, true);
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    if (a == "--workers") workers = std::atoi(argv[i + 1]);
    if (a == "--binary") binary = argv[i + 1];
    if (a == "--page") withPage = std::atoi(argv[i + 1]) != 0;
    if (a == "--rate") rate = std::atof(argv[i + 1]);
    if (a == "--clear-every") chatTurnsPerConversation = std::atoi(argv[i + 1]);
    if (a == "--kinds") {
      kinds.assign(16, false);
      std::stringstream list(argv[i + 1]);
      for (std::string k; std::getline(list, k, ',');) kinds.at(std::stoi(k) % 16) = true;
    }
  }
  if (!binary.empty()) ::setenv("ZANU_TEST_BINARY", binary.c_str(), 1);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);

  auto fake = gateway_bench::forkFake(serveFake);
  if (!fake) return 1;
  auto started = gateway_bench::startGatewayServer(fake->url(), 3);
  if (!started) {
    ::kill(fake->pid, SIGKILL);
    return 1;
  }
  const int port = started->port;
  zanu::test::ServerProcess& server = *started->process;
  const int pid = server.pid();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string wsBase = "ws://127.0.0.1:" + std::to_string(port);
  const std::string token = gateway_bench::apiToken(started->home);
  std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + token},
                                                           {"Content-Type", "application/json"}};
  // The built-in agent: a pane row of type "zanu" with its workspace; its model turns go
  // through the server's own gateway to the fake.
  const bool builtIn = gateway_bench::addPaneRow(started->home, kBuiltInAgent, "zanu");
  // A pane of the server's own (a real tmux session) for the terminals and the prompt sends.
  std::string session;
  {
    auto created = zanu::test::httpPost(base + "/api/panes/create", R"({"agent_type":"codex"})", auth);
    session = zanu::parseJSON(created.body).value_or(Json::object()).value("session", "");
  }
  std::printf("mixed-load memory soak: %.0f s, %d workers, server pid %d, terminal pane %s, built-in agent %s\n", seconds,
              workers, pid, session.empty() ? "(none)" : session.c_str(), builtIn ? kBuiltInAgent : "(none)");

  // The page and a terminal, open the whole run.
  auto page = std::make_unique<HeldSocket>(wsBase + "/api/chat/ws?master_agent_id=w-9001&token=" + token,
                                           std::vector<std::string>{});
  std::unique_ptr<HeldSocket> terminal;
  if (!session.empty()) {
    terminal = std::make_unique<HeldSocket>(
        wsBase + "/termd/" + session + "/ws",
        std::vector<std::string>{zanu::toJSON(Json{{"Arguments", "?token=" + token}, {"AuthToken", ""}}),
                                 R"(3{"columns":120,"rows":40})"},
        "webtty");
  }
  // The page watches a Claude pane's live reply (its chunks come to the page's socket) and asks
  // for the poll data now and then, as the page does when it comes back into view.
  page->send(zanu::toJSON(Json{{"type", "register_active_channel"},
                               {"data", Json{{"agent_id", "w-9001"}, {"platform", "linux"}, {"user_agent", "bench"}}}}));
  page->send(R"({"type":"poll_request"})");
  auto notify = std::make_unique<HeldStream>(port, token);
  std::printf("page socket %s, terminal socket %s, notify stream %s\n", page->open() ? "open" : "refused",
              terminal && terminal->open() ? "open" : "refused", notify->open() ? "open" : "refused");

  int pagePid = -1;
  if (withPage && !session.empty()) {
    const std::string script = std::string(zanu::test::sourceRootPath()) + "/bench/page_soak.mjs";
    const std::string profile = started->home + "/page-profile";
    pagePid = ::fork();
    if (pagePid == 0) {
      ::unsetenv("MALLOC_CONF");  // the heap profile is the server's
      ::execlp("node", "node", script.c_str(), base.c_str(), token.c_str(), profile.c_str(), session.c_str(), nullptr);
      ::_exit(127);
    }
    // The page's connection comes in once the browser has started.
    std::this_thread::sleep_for(std::chrono::seconds(15));
  }

  const Figures idle = figuresOf(pid);
  std::printf("%6s %9s %9s %9s %8s %6s %10s\n", "tenth", "rss_MB", "anon_MB", "stack_MB", "threads", "fds", "ops");
  printRow("start", idle, 0);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> ops{0}, turns{0}, chatTurns{0};
  std::atomic<int64_t> begun[16] = {}, done[16] = {};
  std::atomic<int64_t> tickets{0};
  Clock::time_point paceFrom;
  // Each conversation runs eight turns, its history growing, before the next one starts.
  auto messagesBody = [&](const std::string& text, bool stream) {
    const int64_t turn = turns++;
    Json messages = Json::array();
    for (int64_t i = 0; i < turn % kTurnsPerConversation; ++i) {
      messages.push_back(Json{{"role", "user"}, {"content", "earlier question " + std::to_string(i)}});
      messages.push_back(Json{{"role", "assistant"}, {"content", std::string(900, 'a')}});
    }
    messages.push_back(Json{{"role", "user"}, {"content", text}});
    return zanu::toJSON(Json{{"model", "claude-bench"},
                             {"max_tokens", 64},
                             {"stream", stream},
                             {"metadata", Json{{"user_id", "user_bench_session_" + std::to_string(turn / kTurnsPerConversation)}}},
                             {"messages", messages}});
  };
  auto worker = [&](int k) {
    std::mt19937 rnd(static_cast<unsigned>(k) * 7919u + 1u);
    while (!stop.load()) {
      if (rate > 0) {
        std::this_thread::sleep_until(paceFrom + std::chrono::duration<double>(static_cast<double>(tickets++) / rate));
        if (stop.load()) break;
      }
      const int claude = 9001 + static_cast<int>(rnd() % 3);
      const int codex = 9101 + static_cast<int>(rnd() % 3);
      const std::string claudeURL = base + "/api/ai-gateway/anthropic/w-" + std::to_string(claude) + "/v1/messages";
      const std::vector<std::pair<std::string, std::string>> key = {{"X-Api-Key", "bench"}, {"Content-Type", "application/json"}};
      unsigned kind = rnd() % 16;
      while (!kinds[kind]) kind = rnd() % 16;
      begun[kind]++;
      switch (kind) {
        case 0:
        case 1:
        case 2:
          zanu::test::httpPost(claudeURL, messagesBody("question " + std::to_string(rnd()), false), key);
          break;
        case 3:
        case 4:
          zanu::test::httpPost(claudeURL, messagesBody("question " + std::to_string(rnd()), true), key);
          break;
        case 5:
          sendAndCut(port,
                     "POST /api/ai-gateway/anthropic/w-" + std::to_string(claude) +
                         "/v1/messages HTTP/1.1\r\nHost: x\r\nX-Api-Key: bench\r\nContent-Type: application/json\r\n",
                     messagesBody("slow " + std::to_string(rnd()), true));
          break;
        case 6:
          zanu::test::httpPost(claudeURL, messagesBody("fail " + std::to_string(rnd()), false), key);
          break;
        case 7:
          zanu::test::httpPost(base + "/api/ai-gateway/openai/w-" + std::to_string(codex) + "/v1/chat/completions",
                               zanu::toJSON(Json{{"model", "gpt-bench"},
                                                 {"messages", Json::array({Json{{"role", "user"}, {"content", "q " + std::to_string(rnd())}}})}}),
                               {{"Authorization", "Bearer bench"}, {"Content-Type", "application/json"}});
          break;
        case 8:
          zanu::test::httpGet(base + "/api/agents/history-view/w-" + std::to_string(claude) + "?limit=20", auth);
          zanu::test::httpGet(base + "/api/agents/current-reply/w-" + std::to_string(claude), auth);
          break;
        case 9:
          zanu::test::httpGet(base + "/api/agents/usage-block/w-" + std::to_string(claude), auth);
          zanu::test::httpGet(base + "/api/agents/usage-analysis/w-" + std::to_string(codex), auth);
          break;
        case 10:
          zanu::test::httpGet(base + "/api/fs/list?path=" + started->home + "/zanu-ai", auth);
          zanu::test::httpGet(base + "/api/fs/stat?path=" + started->home + "/zanu-ai/global.json", auth);
          break;
        case 11: {
          if (session.empty()) break;
          // Ten terminals at once, each closed as soon as it has sent its first frames.
          std::vector<std::thread> batch;
          for (int i = 0; i < 10; ++i) {
            batch.emplace_back([&, i] {
              zanu::Headers h;
              h.set("Sec-WebSocket-Protocol", "webtty");
              auto c = zanu::dialWebSocket(wsBase + "/termd/" + session + "/ws", h);
              if (!c) return;
              (void)(*c)->write(zanu::toJSON(Json{{"Arguments", "?token=" + token}, {"AuthToken", ""}}));
              (void)(*c)->write(R"(3{"columns":100,"rows":30})");
              if (i % 2) (*c)->close(1000, "", std::chrono::milliseconds(200));
              else (*c)->drop();
            });
          }
          for (auto& t : batch) t.join();
          break;
        }
        case 12: {
          // A prompt send to the terminal pane's shell, every fourth asking a Claude pane to be
          // told when the shell's agent has finished (it never uses the gateway, so the
          // callback never comes). Its answer waits for the line to land: not waited for.
          Json body = {{"win_id", session}, {"text", "echo " + std::to_string(rnd())}};
          if (rnd() % 4 == 0) body["callback_to"] = "w-" + std::to_string(claude);
          sendAndCut(port, "POST /api/tmux/send HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                               "\r\nContent-Type: application/json\r\n", zanu::toJSON(body));
          break;
        }
        case 13: {
          if (!builtIn) break;
          const int64_t n = chatTurns++;
          const std::string text = chatTurnsPerConversation > 0 && n % chatTurnsPerConversation == chatTurnsPerConversation - 1
                                       ? std::string("/clear")
                                       : "hi " + std::to_string(rnd());
          zanu::test::httpPost(base + "/api/zanu/chat", zanu::toJSON(Json{{"agent_id", kBuiltInAgent}, {"text", text}}), auth);
          break;
        }
        case 14:
          zanu::test::httpGet(base + "/api/audit/events?limit=20", auth);
          zanu::test::httpGet(base + "/api/audit/stats", auth);
          break;
        default:
          zanu::test::httpGet(base + "/api/poll?pane_id=w-" + std::to_string(claude), auth);
          zanu::test::httpGet(base + "/health");
          // What a user does in the open page and terminal now and then: the page asks for its
          // poll data and pings; a line is typed into the terminal; an agent's hook notifies.
          if (rnd() % 4 == 0) {
            page->send(R"({"type":"poll_request"})");
            page->send(R"({"type":"ping","data":{"t":1}})");
            if (terminal) terminal->send("1echo typed " + std::to_string(rnd()) + "\r");
            zanu::test::httpPost(base + "/api/notify",
                                 zanu::toJSON(Json{{"pane", "w-" + std::to_string(claude)}, {"action", "done"},
                                                   {"message", "finished " + std::to_string(rnd())}}),
                                 auth);
          }
          break;
      }
      done[kind]++;
      ops++;
    }
  };
  std::vector<Sample> secondHalf;
  double firstTenthRSS = 0;
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  paceFrom = start;
  for (int k = 0; k < workers; ++k) threads.emplace_back(worker, k);
  for (int tenth = 1; tenth <= 10; ++tenth) {
    std::this_thread::sleep_until(start + std::chrono::duration<double>(seconds * tenth / 10));
    const Figures f = figuresOf(pid);
    const int64_t n = ops.load();
    printRow(std::to_string(tenth), f, n);
    if (tenth == 1) firstTenthRSS = f.rssKB / 1024.0;
    if (tenth > 5) secondHalf.push_back({static_cast<double>(n), f.rssKB / 1024.0, f.anonKB / 1024.0});
  }
  stop = true;
  std::printf("operations by kind (begun/done):");
  for (int k = 0; k < 16; ++k) std::printf(" %d:%lld/%lld", k, static_cast<long long>(begun[k].load()), static_cast<long long>(done[k].load()));
  std::printf("\n");
  for (auto& t : threads) t.join();
  const auto stopped = Clock::now();
  Figures last;
  for (int after : {2, 10, 30}) {
    std::this_thread::sleep_until(stopped + std::chrono::seconds(after));
    last = figuresOf(pid);
    printRow("+" + std::to_string(after) + "s", last, ops.load(), "  (after the load stopped)");
  }
  // The second half's slope against the work done, as an hour of the mix at ten operations a
  // second: the figure to hold under 1 MB.
  std::printf("second half: RSS %+.2f MB, anonymous %+.2f MB per %.0f operations (an hour at %.0f a second); "
              "RSS 30 s after the load %+.1f MB from the first tenth\n",
              slopePer(secondHalf, &Sample::rss) * kOpsPerHour, slopePer(secondHalf, &Sample::anon) * kOpsPerHour,
              kOpsPerHour, kOpsPerHour / 3600, last.rssKB / 1024.0 - firstTenthRSS);
  std::printf("%lld gateway turns in %lld conversations, %lld built-in agent chat turns; page frames %lld, terminal frames %lld, notices %lld\n",
              static_cast<long long>(turns.load()), static_cast<long long>(turns.load() / kTurnsPerConversation + 1),
              static_cast<long long>(chatTurns.load()), static_cast<long long>(page->frames()),
              static_cast<long long>(terminal ? terminal->frames() : 0), static_cast<long long>(notify->notices()));
  if (pagePid > 0) {
    ::kill(pagePid, SIGTERM);
    ::waitpid(pagePid, nullptr, 0);
  }
  notify.reset();
  page.reset();
  terminal.reset();

  server.signal(SIGTERM);
  server.wait();
  ::kill(fake->pid, SIGKILL);
  ::waitpid(fake->pid, nullptr, 0);
  zanu::test::killPrivateTmux(zanu::test::serverTmuxDir(started->home));
  zanu::test::removeTestDir(started->home);
  return 0;
}
