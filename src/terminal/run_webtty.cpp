#include "terminal/run_webtty.h"

namespace zanu {
namespace {

class LocalCommandBackend : public Backend {
 public:
  explicit LocalCommandBackend(std::unique_ptr<localcommand::LocalCommand> c) : c_(std::move(c)) {}
  Status Close() override { return c_->Close(); }
  Result<size_t> Read(std::span<char> buf) override { return c_->Read(buf); }
  Status ResizeTerminal(int columns, int rows) override { return c_->ResizeTerminal(columns, rows); }
  Json WindowTitleVariables() override { return c_->WindowTitleVariables(); }
  Result<size_t> Write(std::string_view bytes) override { return c_->Write(bytes); }

 private:
  std::unique_ptr<localcommand::LocalCommand> c_;
};

class LocalCommandFactory : public BackendFactory {
 public:
  explicit LocalCommandFactory(localcommand::Factory f) : f_(std::move(f)) {}
  std::string Name() const override { return f_.Name(); }
  Result<std::shared_ptr<Backend>> New(const std::map<std::string, std::vector<std::string>>& params) override {
    auto c = f_.New(params);
    if (!c) return std::unexpected(c.error());
    return std::make_shared<LocalCommandBackend>(std::move(*c));
  }

 private:
  localcommand::Factory f_;
};

Error wrap(std::string_view context, const Error& inner) { return Error(std::string(context) + ": " + inner.message); }

}  // namespace

std::shared_ptr<BackendFactory> localCommandFactory(localcommand::Factory f) {
  return std::make_shared<LocalCommandFactory>(std::move(f));
}

Error RunWebTTY(const Context& ctx, std::shared_ptr<webtty::Master> master, BackendFactory& factory,
                const RunOptions& options) {
  auto backend = factory.New({});
  if (!backend) return wrap("failed to create backend", backend.error());
  std::shared_ptr<Backend> slave = *backend;
  struct CloseOnReturn {
    std::shared_ptr<Backend> b;
    ~CloseOnReturn() { (void)b->Close(); }
  } closer{slave};

  std::vector<webtty::Option> opts{webtty::WithWindowTitle(options.title)};
  if (options.permitWrite) opts.push_back(webtty::WithPermitWrite());
  if (options.reconnect) opts.push_back(webtty::WithReconnect(options.reconnectInterval));
  if (options.preferences) opts.push_back(webtty::WithMasterPreferences(toJSONValue(*options.preferences)));

  auto tty = webtty::New(std::move(master), slave, opts);
  if (!tty) return wrap("failed to create webtty", tty.error());
  return (*tty)->Run(ctx);
}

}  // namespace zanu
