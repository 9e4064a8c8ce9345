#include "agent/zanu_repl.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/strings.h"
#include "core/tokens.h"
#include "net/http_client.h"

namespace zanu {

namespace {

constexpr std::string_view kCyan = "\x1b[1;36m";
constexpr std::string_view kRed = "\x1b[1;31m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr size_t kInputLineLimit = 1u << 20;
constexpr size_t kStreamLineLimit = 4u << 20;
constexpr size_t kInputQueueLimit = 256;

void writeOut(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

std::string replField(const Json& e, std::string_view key) {
  const Json* v = e.is_object() ? getMember(e, key) : nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Lines typed while a reply runs wait here (at most 256; the reader then waits too).
class InputQueue {
 public:
  void push(std::string line) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [this] { return lines_.size() < kInputQueueLimit; });
    lines_.push_back(std::move(line));
    ready_.notify_one();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
  }
  // Waits for a line; none when the queue is closed and empty.
  std::optional<std::string> pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [this] { return !lines_.empty() || closed_; });
    return takeLocked();
  }
  // A line already waiting, without waiting.
  std::optional<std::string> tryPop() {
    std::lock_guard lock(mu_);
    return takeLocked();
  }

 private:
  std::optional<std::string> takeLocked() {
    if (lines_.empty()) return std::nullopt;
    std::string l = std::move(lines_.front());
    lines_.pop_front();
    room_.notify_one();
    return l;
  }
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

const char* httpReason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

std::string zanuREPLRenderEvent(const Json& event) {
  std::string type = replField(event, "type");
  std::string out;
  if (type == "text_delta") {
    out = replField(event, "text");
  } else if (type == "text_end") {
    out = "\n";
  } else if (type == "text") {
    std::string t = replField(event, "text");
    while (!t.empty() && t.back() == '\n') t.pop_back();
    out = t + "\n";
  } else if (type == "tool") {
    out = std::string(kYellow) + "⚙ " + replField(event, "name") + std::string(kReset) + " " + std::string(kDim) +
          replField(event, "arg") + "\n";
    std::string result = trimSpace(replField(event, "result"));
    if (!result.empty()) {
      for (const auto& line : splitString(result, "\n")) {
        out += std::string(kDim) + "  " + line + std::string(kReset) + "\n";
      }
    } else {
      out += kReset;
    }
  } else if (type == "error") {
    out = std::string(kRed) + "✗ " + replField(event, "error") + std::string(kReset) + "\n";
  }
  return out;
}

Status zanuREPLTurn(std::string_view server, std::string_view agent, std::string_view text) {
  HttpClientRequest req;
  req.method = "POST";
  req.url = std::string(server) + "/api/zanu/chat";
  req.body = toJSON(Json{{"agent_id", std::string(agent)}, {"text", std::string(text)}});
  req.timeout = std::chrono::seconds(600);
  req.headers.set("Content-Type", "application/json");
  if (std::string token = loadAPIToken(); !token.empty()) req.headers.set("Authorization", "Bearer " + token);

  int status = 0;
  std::string errorBody, line;
  bool done = false, tooLong = false;
  auto handleLine = [&](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (done || !l.starts_with("data: ")) return;
    auto ev = parseJSON(l.substr(6));
    if (!ev || !ev->is_object()) return;
    if (replField(*ev, "type") == "done") {
      done = true;
      return;
    }
    writeOut(zanuREPLRenderEvent(*ev));
  };
  req.onHeaders = [&](int st, const Headers&) { status = st; };
  req.onData = [&](std::string_view chunk) {
    if (status >= 400) {
      errorBody.append(chunk);
      return true;
    }
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (line.size() + chunk.size() > kStreamLineLimit) {
          tooLong = true;
          return false;
        }
        line.append(chunk);
        return true;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (line.size() > kStreamLineLimit) {
        tooLong = true;
        return false;
      }
      handleLine(line);
      line.clear();
    }
    return !done;
  };
  auto resp = httpDo(req);
  if (tooLong) return fail("read event stream: line too long");
  if (status == 0 && !resp) return std::unexpected(resp.error());
  if (status >= 400) {
    std::string body = trimSpace(errorBody);
    if (!body.empty()) return fail("server " + std::to_string(status) + ": " + body);
    std::string statusLine = std::to_string(status);
    if (const char* reason = httpReason(status); *reason) statusLine += std::string(" ") + reason;
    return fail("server error: " + toJSON(Json(statusLine)));
  }
  if (!done && !line.empty()) handleLine(line);
  if (!done && !resp) return std::unexpected(resp.error());
  return {};
}

int runZanuREPL(const std::vector<std::string>& args) {
  std::string agent = trimSpace(envOr("X_AGENT_SHORT_ID", ""));
  std::string server = "http://127.0.0.1:8008";
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--agent") {
      agent = trimSpace(args[i + 1]);
      ++i;
    } else if (args[i] == "--server") {
      server = trimSpace(args[i + 1]);
      while (server.ends_with("/")) server.pop_back();
      ++i;
    }
  }
  if (agent.empty()) {
    std::fputs("zanu-repl: agent id required (--agent or $X_AGENT_SHORT_ID)\n", stderr);
    return 1;
  }
  writeOut(std::string(kCyan) + "● ZaNu " + agent + std::string(kReset) + " — 已就绪,直接输入需求。\n");
  const std::string prompt = std::string(kCyan) + ">" + std::string(kReset) + " ";
  writeOut(prompt);

  auto queue = std::make_shared<InputQueue>();
  std::thread([queue] {
    std::string l;
    while (std::getline(std::cin, l)) {
      if (l.size() > kInputLineLimit) break;
      queue->push(std::move(l));
    }
    queue->close();
  }).detach();

  for (;;) {
    auto first = queue->pop();
    if (!first) return 0;
    std::vector<std::string> batch;
    bool end = false;
    std::string t = trimSpace(*first);
    if (t == "/quit" || t == "/exit") {
      end = true;
    } else if (!t.empty()) {
      batch.push_back(t);
    }
    while (!end) {
      auto more = queue->tryPop();
      if (!more) break;
      std::string m = trimSpace(*more);
      if (m == "/quit" || m == "/exit") {
        end = true;
      } else if (!m.empty()) {
        batch.push_back(m);
      }
    }
    if (!batch.empty()) {
      if (auto st = zanuREPLTurn(server, agent, joinStrings(batch, "\n")); !st) {
        writeOut(std::string(kRed) + "✗ " + st.error().message + std::string(kReset) + "\n");
      }
    }
    if (end) return 0;
    writeOut(prompt);
  }
}

}  // namespace zanu
