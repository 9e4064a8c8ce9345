#pragma once
// Runs one browser terminal: a backend process from a factory under a WebTTY.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "base/error.h"
#include "platform/local_command.h"
#include "terminal/context.h"
#include "terminal/hterm_preferences.h"
#include "terminal/webtty.h"

namespace zanu {

// The process behind a terminal: the protocol's slave, plus Close.
class Backend : public webtty::Slave {
 public:
  virtual Status Close() = 0;
};

class BackendFactory {
 public:
  virtual ~BackendFactory() = default;
  virtual std::string Name() const = 0;
  virtual Result<std::shared_ptr<Backend>> New(const std::map<std::string, std::vector<std::string>>& params) = 0;
};

// The pty backend as a factory of backends.
std::shared_ptr<BackendFactory> localCommandFactory(localcommand::Factory f);

struct RunOptions {
  std::string title;
  bool permitWrite = false;
  bool reconnect = false;
  int reconnectInterval = 0;  // seconds
  std::optional<HtermPrefernces> preferences;
};

// Creates the backend, runs the WebTTY until it ends, and closes the backend on every path
// once it was created. Returns why the terminal ended.
Error RunWebTTY(const Context& ctx, std::shared_ptr<webtty::Master> master, BackendFactory& factory,
                const RunOptions& options);

}  // namespace zanu
