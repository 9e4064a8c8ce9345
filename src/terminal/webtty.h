#pragma once
// One browser terminal's message protocol: every message is one text frame whose first byte
// is its type and whose other bytes are its payload. Knows nothing of sockets or processes.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "base/error.h"
#include "base/json.h"
#include "terminal/context.h"

namespace re2 {
class RE2;
}

namespace zanu::webtty {

// Client message types.
inline constexpr char kInput = '1';
inline constexpr char kPing = '2';
inline constexpr char kResizeTerminal = '3';
// Server message types.
inline constexpr char kOutput = '1';
inline constexpr char kPong = '2';
inline constexpr char kSetWindowTitle = '3';
inline constexpr char kSetPreferences = '4';
inline constexpr char kSetReconnect = '5';

// The browser side: Read delivers one whole client message (cut to the buffer).
class Master {
 public:
  virtual ~Master() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  virtual Result<size_t> Write(std::string_view bytes) = 0;
};

// The process side.
class Slave {
 public:
  virtual ~Slave() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  virtual Status ResizeTerminal(int columns, int rows) = 0;
  virtual Json WindowTitleVariables() = 0;
  virtual Result<size_t> Write(std::string_view bytes) = 0;
};

// Mouse reports (extended and classic) and device-attribute answers/queries; compiled once.
const re2::RE2& mouseReportPattern();
const re2::RE2& deviceAttributesPattern();
// Every match of the pattern removed (bytes compared one by one, not as UTF-8).
std::string removeMatches(std::string_view bytes, const re2::RE2& pattern);

class WebTTY;
using Option = std::function<Status(WebTTY&)>;

Option WithPermitWrite();
Option WithWindowTitle(std::string title);
Option WithReconnect(int seconds);
Option WithMasterPreferences(const Json& preferences);

class WebTTY : public std::enable_shared_from_this<WebTTY> {
 public:
  // Blocks until the session ends: the first error of either direction, or the context's.
  Error Run(const Context& ctx);

  std::shared_ptr<Master> masterConn;
  std::shared_ptr<Slave> slave;
  std::string windowTitle;
  bool permitWrite = false;
  int columns = 0;
  int rows = 0;
  int reconnect = 0;
  std::optional<std::string> masterPrefs;
  size_t bufferSize = 1024;

 private:
  Status sendInitializeMessage();
  Status handleSlaveReadEvent(std::string_view data);
  Status handleMasterReadEvent(std::string_view data);
  Status masterWrite(std::string_view data);

  std::mutex writeMutex;
};

// From now on no terminal passes its program's output on: the server is stopping, and what its
// tmux clients write as they end (a cleared screen, "[lost tty]") would wipe the screen that
// every browser keeps showing while the server is away.
void holdAllOutput();

// Options are applied in order; an option's error is not acted on, so this never fails.
Result<std::shared_ptr<WebTTY>> New(std::shared_ptr<Master> master, std::shared_ptr<Slave> slave,
                                    const std::vector<Option>& options);

}  // namespace zanu::webtty
