#include "terminal/webtty.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <re2/re2.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"

namespace zanu::webtty {
namespace {

Error wrap(std::string_view context, const Error& inner) {
  return Error(std::string(context) + ": " + inner.message);
}

const re2::RE2& compile(const char* pattern) {
  // Latin-1 so that every byte is one character: mouse reports carry raw coordinate bytes.
  re2::RE2::Options opts;
  opts.set_encoding(re2::RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  auto* re = new re2::RE2(pattern, opts);
  if (!re->ok()) fatalf("[webtty] bad pattern {}: {}", pattern, re->error());
  return *re;
}

const re2::RE2& kMouseReport = compile(R"(\x1b\[<[\d;]*[Mm]|\x1b\[M[\s\S]{3})");
const re2::RE2& kDeviceAttributes = compile(R"(\x1b\[[\?>][\d;]*c)");

int truncateToInt(double v) {
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

struct ResizeArgs {
  double Columns = 0;
  double Rows = 0;
};

// Keys match without regard to case; a later key of the same name wins.
Result<ResizeArgs> decodeResizeArgs(std::string_view payload) {
  Json v;
  try {
    v = Json::parse(payload);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  ResizeArgs args;
  if (v.is_null()) return args;
  if (!v.is_object()) return fail(fmt::format("cannot decode {} into resize arguments", v.type_name()));
  for (auto it = v.begin(); it != v.end(); ++it) {
    double* field = nullptr;
    if (equalFoldASCII(it.key(), "columns")) field = &args.Columns;
    else if (equalFoldASCII(it.key(), "rows")) field = &args.Rows;
    if (!field || it.value().is_null()) continue;
    if (!it.value().is_number())
      return fail(fmt::format("cannot decode {} into resize field {}", it.value().type_name(), it.key()));
    *field = it.value().get<double>();
  }
  return args;
}

// The readers' result queue: the first report wins, the second is kept and dropped.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Error> errors;
  void put(Error e) {
    {
      std::lock_guard lock(mu);
      errors.push_back(std::move(e));
    }
    cv.notify_all();
  }
};

}  // namespace

const re2::RE2& mouseReportPattern() { return kMouseReport; }
const re2::RE2& deviceAttributesPattern() { return kDeviceAttributes; }

std::string removeMatches(std::string_view bytes, const re2::RE2& pattern) {
  std::string out(bytes);
  re2::RE2::GlobalReplace(&out, pattern, "");
  return out;
}

Option WithPermitWrite() {
  return [](WebTTY& t) -> Status {
    t.permitWrite = true;
    return {};
  };
}

Option WithWindowTitle(std::string title) {
  return [title = std::move(title)](WebTTY& t) -> Status {
    t.windowTitle = title;
    return {};
  };
}

Option WithReconnect(int seconds) {
  return [seconds](WebTTY& t) -> Status {
    t.reconnect = seconds;
    return {};
  };
}

Option WithMasterPreferences(const Json& preferences) {
  return [preferences](WebTTY& t) -> Status {
    try {
      t.masterPrefs = toJSON(preferences);
    } catch (const std::exception& e) {
      return std::unexpected(wrap("failed to marshal preferences as JSON", Error(e.what())));
    }
    return {};
  };
}

Result<std::shared_ptr<WebTTY>> New(std::shared_ptr<Master> master, std::shared_ptr<Slave> slave,
                                    const std::vector<Option>& options) {
  auto t = std::make_shared<WebTTY>();
  t->masterConn = std::move(master);
  t->slave = std::move(slave);
  for (const auto& opt : options) (void)opt(*t);
  return t;
}

Error WebTTY::Run(const Context& ctx) {
  if (auto st = sendInitializeMessage(); !st) return wrap("failed to send initializing message", st.error());

  auto reports = std::make_shared<Reports>();
  auto self = shared_from_this();
  // The readers may outlive Run: each holds the session until its next read fails.
  spawnTask("webtty-slave-reader", [self, reports] {
    std::vector<char> buf(self->bufferSize);
    while (true) {
      auto n = self->slave->Read(buf);
      if (!n) {
        reports->put(Error("slave closed"));
        return;
      }
      if (auto st = self->handleSlaveReadEvent(std::string_view(buf.data(), *n)); !st) {
        reports->put(st.error());
        return;
      }
    }
  });
  spawnTask("webtty-master-reader", [self, reports] {
    std::vector<char> buf(self->bufferSize);
    while (true) {
      auto n = self->masterConn->Read(buf);
      if (!n) {
        reports->put(Error("master closed"));
        return;
      }
      if (auto st = self->handleMasterReadEvent(std::string_view(buf.data(), *n)); !st) {
        reports->put(st.error());
        return;
      }
    }
  });

  ctx.onDone([reports] {
    // Taken so that the wake-up cannot fall between the check and the wait below.
    { std::lock_guard lock(reports->mu); }
    reports->cv.notify_all();
  });
  std::unique_lock lock(reports->mu);
  reports->cv.wait(lock, [&] { return !reports->errors.empty() || ctx.done(); });
  if (!reports->errors.empty()) return reports->errors.front();
  return ctx.err();
}

Status WebTTY::sendInitializeMessage() {
  if (auto st = masterWrite(std::string(1, kSetWindowTitle) + windowTitle); !st)
    return std::unexpected(wrap("failed to send window title", st.error()));
  if (reconnect > 0) {
    if (auto st = masterWrite(std::string(1, kSetReconnect) + toJSON(Json(reconnect))); !st)
      return std::unexpected(wrap("failed to set reconnect", st.error()));
  }
  if (masterPrefs) {
    if (auto st = masterWrite(std::string(1, kSetPreferences) + *masterPrefs); !st)
      return std::unexpected(wrap("failed to set preferences", st.error()));
  }
  return {};
}

namespace {
std::atomic<bool> g_outputHeld{false};
}  // namespace

void holdAllOutput() { g_outputHeld.store(true); }

Status WebTTY::handleSlaveReadEvent(std::string_view data) {
  if (g_outputHeld.load()) return {};
  std::string safe = removeMatches(data, kDeviceAttributes);
  if (safe.empty()) return {};
  if (auto st = masterWrite(std::string(1, kOutput) + base64Encode(safe)); !st)
    return std::unexpected(wrap("failed to send message to master", st.error()));
  return {};
}

Status WebTTY::masterWrite(std::string_view data) {
  std::lock_guard lock(writeMutex);
  auto n = masterConn->Write(data);
  if (!n) return std::unexpected(wrap("failed to write to master", n.error()));
  return {};
}

Status WebTTY::handleMasterReadEvent(std::string_view data) {
  if (data.empty()) return fail("unexpected zero length read from master");
  std::string_view payload = data.substr(1);
  switch (data[0]) {
    case kInput: {
      if (!permitWrite || payload.empty()) return {};
      std::string safe = removeMatches(removeMatches(payload, kMouseReport), kDeviceAttributes);
      if (safe.empty()) return {};
      if (safe.find_first_of("\r\n") != std::string::npos)
        logf("[webtty-input] len={} raw={}", safe.size(), quoteQ(safe));
      if (auto n = slave->Write(safe); !n)
        return std::unexpected(wrap("failed to write received data to slave", n.error()));
      return {};
    }
    case kPing: {
      if (auto st = masterWrite(std::string(1, kPong)); !st)
        return std::unexpected(wrap("failed to return Pong message to master", st.error()));
      return {};
    }
    case kResizeTerminal: {
      if (columns != 0 && rows != 0) return {};
      if (payload.empty()) return fail("received malformed remote command for terminal resize: empty payload");
      auto args = decodeResizeArgs(payload);
      if (!args) return std::unexpected(wrap("received malformed data for terminal resize", args.error()));
      // A viewer that may not type does not size the terminal of those who may.
      if (!permitWrite) return {};
      int height = rows != 0 ? rows : truncateToInt(args->Rows);
      int width = columns != 0 ? columns : truncateToInt(args->Columns);
      (void)slave->ResizeTerminal(width, height);
      return {};
    }
    default:
      return fail(fmt::format("unknown message type `{}`", data[0]));
  }
}

}  // namespace zanu::webtty
