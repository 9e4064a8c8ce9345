// Browser terminal: `cat` of a 100 MB file in a pane, bytes per second as seen by a terminal
// socket client against a local `tmux attach` on a pty in the same run (target: half or
// better); then a keystroke's round trip (input frame to the frame echoing it) p50/p99 against
// the same key written to that local client (target: 1.5 times or less). ZANU_BENCH_MB
// changes the file size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/env.h"
#include "base/json.h"
#include "core/db.h"
#include "core/tokens.h"
#include "net/websocket.h"
#include "platform/local_command.h"
#include "platform/tmux.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "terminal/termd_routes.h"

using namespace zanu;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kMarker = "END-OK";

// Something that gives terminal output in pieces and takes keyboard input.
struct Side {
  virtual ~Side() = default;
  virtual std::string read() = 0;  // "" at the end
  virtual void write(const std::string& keys) = 0;
};

struct SocketSide : Side {
  std::unique_ptr<WebSocket> ws;
  std::string read() override {
    while (true) {
      auto m = ws->read();
      if (!m) return "";
      if (m->data.starts_with("1")) return base64Decode(std::string_view(m->data).substr(1)).value_or("");
    }
  }
  void write(const std::string& keys) override { (void)ws->write("1" + keys); }
};

struct PtySide : Side {
  std::unique_ptr<localcommand::LocalCommand> c;
  std::vector<char> buf = std::vector<char>(64 * 1024);
  std::string read() override {
    auto n = c->Read(buf);
    if (!n || *n == 0) return "";
    return std::string(buf.data(), *n);
  }
  void write(const std::string& keys) override { (void)c->Write(keys); }
};

// Reads until text appears in the output (across pieces).
bool readUntil(Side& s, const std::string& text) {
  std::string tail;
  while (true) {
    std::string piece = s.read();
    if (piece.empty()) return false;
    tail += piece;
    if (tail.find(text) != std::string::npos) return true;
    if (tail.size() > text.size()) tail.erase(0, tail.size() - text.size());
  }
}

// run: a number of its own, so a screen redrawn on attach never shows this run's marker.
double catRate(Side& s, const std::string& file, double bytes, int run) {
  const std::string marker = std::string(kMarker) + "-" + std::to_string(run);
  auto t0 = Clock::now();
  // The marker is split in the typed line, so only the command's own output shows it whole.
  s.write("cat " + file + "; echo END\"\"-OK-" + std::to_string(run) + "\r");
  if (!readUntil(s, marker)) return 0;
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return bytes / secs;
}

std::vector<double> roundTrips(Side& s, int n) {
  std::vector<double> us;
  for (int i = 0; i < n; i++) {
    // A different key each time, so a late piece of the last echo is not taken for this one.
    const std::string key(1, "qwzkjv"[i % 6]);
    auto t0 = Clock::now();
    s.write(key);
    readUntil(s, key);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    s.write("\x7f");
    s.read();
  }
  std::sort(us.begin(), us.end());
  return us;
}

double pct(const std::vector<double>& v, double p) { return v.empty() ? 0 : v[static_cast<size_t>(p * (v.size() - 1))]; }

}  // namespace

int main() {
  test::TempHome home;
  home.initDatabase();
  const int mb = std::atoi(envOr("ZANU_BENCH_MB", "100").c_str());
  const std::string file = home.stateRoot() + "/big.txt";
  {
    std::ofstream out(file);
    std::string line(79, 'a');
    line += '\n';
    for (long i = 0; i < static_cast<long>(mb) * 1024 * 1024 / 80; i++) out << line;
  }
  const double bytes = static_cast<double>(mb) * 1024 * 1024;
  (void)runTmux({"new-session", "-d", "-s", "w-1001", "-n", "main", "-x", "120", "-y", "32",
                 "env PS1='$ ' bash --norc --noprofile"});
  (void)db()->run("INSERT INTO agent_config (pane_id, title, termd_port, active) VALUES ('w-1001:main.0','w-1001',1,1)");
  test::TestServer server(handleTermdProxy);
  const std::string token = getFirstToken();

  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/termd/w-1001/ws?token=" + token;
  // One side attached at a time: a second tmux client would get the same output meanwhile.
  auto openSocket = [&]() -> std::unique_ptr<SocketSide> {
    Headers h;
    h.set("Sec-WebSocket-Protocol", "webtty");
    auto ws = dialWebSocket(url, h);
    if (!ws) {
      std::fprintf(stderr, "dial: %s\n", ws.error().message.c_str());
      std::exit(1);
    }
    auto side = std::make_unique<SocketSide>();
    side->ws = std::move(*ws);
    return side;
  };
  auto openPty = [&]() -> std::unique_ptr<PtySide> {
    auto c = localcommand::New("tmux", {"attach", "-t", "w-1001:main.0"}, {});
    if (!c) {
      std::fprintf(stderr, "pty: %s\n", c.error().message.c_str());
      std::exit(1);
    }
    auto side = std::make_unique<PtySide>();
    side->c = std::move(*c);
    return side;
  };

  double local = 0, socket = 0;
  std::vector<double> l, s;
  {
    auto pty = openPty();
    local = catRate(*pty, file, bytes, 1);
    l = roundTrips(*pty, 200);
    (void)pty->c->Close();
  }
  {
    auto sock = openSocket();
    socket = catRate(*sock, file, bytes, 2);
    s = roundTrips(*sock, 200);
    sock->ws->close();
  }
  std::printf("cat %d MB: local tmux attach %.1f MB/s, terminal socket %.1f MB/s, ratio %.2f (target >= 0.5)\n", mb,
              local / 1048576, socket / 1048576, local > 0 ? socket / local : 0);
  std::printf("keystroke round trip: local p50 %.0f us p99 %.0f us; socket p50 %.0f us p99 %.0f us; "
              "p50 ratio %.2f (target <= 1.5)\n",
              pct(l, .5), pct(l, .99), pct(s, .5), pct(s, .99), pct(l, .5) > 0 ? pct(s, .5) / pct(l, .5) : 0);
  return 0;
}
