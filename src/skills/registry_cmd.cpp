#include "skills/registry_cmd.h"

#include <cstdio>
#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/strings.h"
#include "net/server.h"
#include "skills/cmd_words.h"
#include "skills/registry_server.h"
#include "skills/skill_pack.h"
#include "skills/skill_sources.h"

namespace zanu::skillcmd {
namespace {

void out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void errOut(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

struct ServeFlags {
  std::string dir = defaultRegistryDir();
  int64_t port = 8787;
  std::string token, adminToken, publicURL;
};

std::string serveFlagDefaults() {
  return "Usage of serve:\n"
         "  -admin-token string\n    \tadmin token\n"
         "  -dir string\n    \tdata dir (default \"" + defaultRegistryDir() + "\")\n"
         "  -port int\n    \tlisten port (default 8787)\n"
         "  -public-url string\n    \toverride download_url origin\n"
         "  -token string\n    \tread token\n";
}

// Flags with one or two dashes, a value joined by "=" or in the next word; parsing stops at
// the first word that is not a flag (or after "--").
Result<ServeFlags> parseServeFlags(const std::vector<std::string>& args) {
  ServeFlags f;
  std::map<std::string, std::string*> text = {
      {"dir", &f.dir}, {"token", &f.token}, {"admin-token", &f.adminToken}, {"public-url", &f.publicURL}};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      std::string msg = "bad flag syntax: " + a;
      errOut(msg + "\n" + serveFlagDefaults());
      return fail(msg);
    }
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      errOut(serveFlagDefaults());
      return fail("flag: help requested");
    }
    bool known = text.count(name) || name == "port";
    if (!known) {
      std::string msg = "flag provided but not defined: -" + name;
      errOut(msg + "\n" + serveFlagDefaults());
      return fail(msg);
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        std::string msg = "flag needs an argument: -" + name;
        errOut(msg + "\n" + serveFlagDefaults());
        return fail(msg);
      }
      value = args[++i];
    }
    if (name == "port") {
      auto p = parseInt64(*value);
      if (!p) {
        std::string msg = "invalid value " + quoteQ(*value) + " for flag -port: parse error";
        errOut(msg + "\n" + serveFlagDefaults());
        return fail(msg);
      }
      f.port = *p;
    } else {
      *text[name] = *value;
    }
  }
  return f;
}

}  // namespace

std::string registryUsageText() {
  return "zanu-code skill registry \u2014 host & manage private skill registries\n"
         "\n"
         "Usage:\n"
         "  # host side\n"
         "  zanu-code skill registry serve [--dir <d>] [--port <p>] [--token <t>] [--admin-token <t>] [--public-url <url>]\n"
         "  zanu-code skill registry publish <skill-dir> [--dir <d>]\n"
         "\n"
         "  # client side (manage ~/zanu-ai/registries.json)\n"
         "  zanu-code skill registry add <url> [--name <name>] [--token <token>]\n"
         "  zanu-code skill registry remove <name-or-url>\n"
         "  zanu-code skill registry sources [--json]\n"
         "\n"
         "serve flags:\n"
         "  --dir          data dir (default ~/zanu-registry-data)\n"
         "  --port         listen port (default 8787)\n"
         "  --token        read token; clients must send \"Authorization: Bearer <token>\"\n"
         "                 (omit = open, rely on network isolation)\n"
         "  --admin-token  token for POST /v1/admin/publish + DELETE yank (omit = disabled)\n"
         "  --public-url   override the origin written into download_url (for reverse proxies)\n";
}

Status cmdRegistryServe(const std::vector<std::string>& args) {
  auto flags = parseServeFlags(args);
  if (!flags) return std::unexpected(flags.error());
  RegStore store(flags->dir);
  if (auto st = store.makeSkillsRoot(); !st) return st;
  auto server = newRegServer(store, flags->token, flags->adminToken, flags->publicURL);
  std::string port = std::to_string(flags->port);
  std::string banner = "zanu-code private skill registry\n";
  banner += "  dir:        " + flags->dir + "\n";
  banner += "  listen:     http://0.0.0.0:" + port + "\n";
  banner += std::string("  read auth:  ") + (flags->token.empty() ? "open (no token)" : "required (--token)") + "\n";
  banner += std::string("  admin:      ") + (flags->adminToken.empty() ? "disabled" : "enabled") + "\n";
  banner += "  skills:     " + std::to_string(store.catalog().size()) + "\n";
  banner += "\nshare with teammates:\n";
  banner += "  zanu-code skill registry add http://<this-host>:" + port + " --name <team> --token <token>\n\n";
  out(banner);
  std::fflush(stdout);
  if (flags->token.empty()) {
    errOut("warning: no --token: anyone who reaches this port can read the registry\n");
  }
  ServerOptions opts;
  // Only the publish route takes large bodies; the admin check runs before any byte is read.
  opts.beforeBody = [](ResponseWriter&, Request& r) {
    if (r.method == "POST" && r.path == "/v1/admin/publish") r.maxBodyBytes = kRegistryPublishBodyLimit;
  };
  HttpServer http(regHandler(server), opts);
  if (auto st = http.listen("0.0.0.0", port); !st) return st;
  return http.serve();
}

Status cmdRegistryPublish(const std::vector<std::string>& args) {
  std::string dataDir = defaultRegistryDir();
  std::vector<std::string> pos;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--dir" && i + 1 < args.size()) {
      dataDir = args[++i];
    } else if (args[i].rfind("--dir=", 0) == 0) {
      dataDir = args[i].substr(6);
    } else {
      pos.push_back(args[i]);
    }
  }
  if (pos.empty()) return fail("usage: zanu-code skill registry publish <skill-dir> [--dir <data-dir>]");
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(pos[0], ec);
  if (ec) return fail(ec.message());
  RegStore store(dataDir);
  auto m = publishToStore(store, abs.string());
  if (!m) return std::unexpected(m.error());
  out("\u2713 published " + m->name + "@" + m->version + " \u2192 " + store.verDir(m->name, m->version) + "\n");
  out("  size:   " + std::to_string(m->publish->size) + " bytes\n");
  out("  sha256: " + m->publish->sha256 + "\n");
  return {};
}

int RunRegistry(const std::vector<std::string>& args) {
  if (args.empty()) {
    out(registryUsageText());
    return 2;
  }
  const std::string& word = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  Status st;
  if (word == "-h" || word == "help" || word == "--help") {
    out(registryUsageText());
    return 0;
  } else if (word == "serve") {
    st = cmdRegistryServe(rest);
  } else if (word == "publish") {
    st = cmdRegistryPublish(rest);
  } else if (word == "add") {
    st = cmdRegistryAdd(rest);
  } else if (word == "remove" || word == "rm") {
    st = cmdRegistryRemove(rest);
  } else if (word == "sources" || word == "ls") {
    st = cmdRegistrySources(rest);
  } else {
    errOut("unknown registry subcommand: " + word + "\n\n" + registryUsageText());
    return 2;
  }
  if (!st) {
    errOut("registry: " + visibleText(st.error().message) + "\n");
    return 1;
  }
  return 0;
}

}  // namespace zanu::skillcmd
