#include "mitm/dorrow.h"

#include <set>

#include "base/files.h"
#include "base/outside_addresses.h"
#include "base/strings.h"

namespace zanu {

namespace {

std::string trimRightOf(std::string_view s, std::string_view chars) {
  size_t end = s.size();
  while (end > 0 && chars.find(s[end - 1]) != std::string_view::npos) --end;
  return std::string(s.substr(0, end));
}

// The token as one bash word: bare when it holds only characters no shell gives a meaning,
// else single-quoted, so a token from frps.toml never runs as commands where it is pasted.
std::string bashWord(const std::string& token) {
  static constexpr std::string_view kSafe = "._~+/=-";
  for (char c : token) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kSafe.find(c) == std::string_view::npos) return shellQuote(token);
  }
  return token;
}

// The remote ports in a "clients --json" output; none when it does not decode.
std::optional<std::vector<int64_t>> frpRemotePortsInUse(const std::string& output) {
  auto parsed = parseJSON(trimSpace(output));
  if (!parsed) return std::nullopt;
  std::vector<int64_t> ports;
  // Absent or null levels hold no client; a level of another type does not decode.
  if (parsed->is_null()) return ports;
  if (!parsed->is_object()) return std::nullopt;
  const Json* data = getMember(*parsed, "data");
  if (data == nullptr || data->is_null()) return ports;
  if (!data->is_object()) return std::nullopt;
  const Json* clients = getMember(*data, "clients");
  if (clients == nullptr || clients->is_null()) return ports;
  if (!clients->is_array()) return std::nullopt;
  for (const Json& c : *clients) {
    if (c.is_null()) continue;
    if (!c.is_object()) return std::nullopt;
    const Json* port = getMember(c, "remote_port");
    if (port == nullptr || port->is_null()) continue;
    if (!port->is_number_integer()) return std::nullopt;
    if (port->is_number_unsigned()) {
      ports.push_back(port->get<uint64_t>() > INT64_MAX ? INT64_MAX : static_cast<int64_t>(port->get<uint64_t>()));
    } else {
      ports.push_back(port->get<int64_t>());
    }
  }
  return ports;
}

}  // namespace

std::string dorrowBin() { return homeLocalBinOrPath("dorrow"); }

ToolRun runDorrow(const RunLimit& limit, const std::vector<std::string>& args) {
  return runOutsideTool(dorrowBin(), kDorrowNotInstalled, args, limit);
}

Json parseDorrowStatus(const std::string& output) {
  Json info = Json::object();
  std::vector<std::string> collected;
  bool inSection = false;
  for (const std::string& raw : splitString(output, "\n")) {
    std::string line = trimRightOf(raw, " \t\r");
    if (line.empty()) continue;
    std::string t = trimSpace(line);
    if (t.ends_with(":") && t.find(' ') == std::string::npos) {
      inSection = true;
      continue;
    }
    if (inSection) {
      collected.push_back(t);
      continue;
    }
    size_t sep = line.find(": ");
    if (sep == std::string::npos) continue;
    info[trimSpace(line.substr(0, sep))] = trimSpace(line.substr(sep + 2));
  }
  if (!collected.empty()) info["listeners"] = joinStrings(collected, "\n");
  return sortedKeys(info);
}

std::pair<std::string, bool> tomlScalar(const std::string& line, const std::string& key) {
  if (!line.starts_with(key) || line.size() == key.size()) return {"", false};
  char next = line[key.size()];
  if (next != ' ' && next != '=') return {"", false};
  size_t eq = line.find('=');
  if (eq == std::string::npos) return {"", false};
  return {trimSpace(std::string_view(line).substr(eq + 1)), true};
}

std::pair<int, std::string> parseFrpsConfig(const std::string& path) {
  int port = kFrpDefaultServerPort;
  std::string token;
  auto text = readFile(path);  // own-place: the server's state
  if (!text) return {port, token};
  for (const std::string& raw : splitString(*text, "\n")) {
    std::string line = trimSpace(raw);
    if (line.empty() || line.starts_with("#")) continue;
    if (auto [v, found] = tomlScalar(line, "bindPort"); found) {
      auto n = parseInt64(trimChars(v, "\""));
      if (n && *n >= INT32_MIN && *n <= INT32_MAX) port = static_cast<int>(*n);
    }
    if (auto [v, found] = tomlScalar(line, "auth.token"); found) token = trimChars(v, "\"");
  }
  return {port, token};
}

int nextFreeFrpRemotePort(const RunLimit& limit) {
  ToolRun run = runDorrow(limit, {"clients", "--json"});
  if (run.error) return kFrpFirstRemotePort;
  auto ports = frpRemotePortsInUse(run.output);
  if (!ports) return kFrpFirstRemotePort;
  std::set<int64_t> taken;
  for (int64_t p : *ports) {
    if (p > 0) taken.insert(p);
  }
  int port = kFrpFirstRemotePort;
  while (taken.contains(port)) ++port;
  return port;
}

std::string buildFrpClientInstallCommand(const std::string& publicIP, int serverPort, const std::string& token,
                                         int remotePort, const std::string& proxyName) {
  std::string cmd = "curl -fsSL " + outsideAddress(OutsideAddress::FrpClientInstaller) + " | bash -s -- --server ";
  cmd += publicIP.empty() ? "<your-server-public-ip>" : publicIP;
  cmd += " --server-port " + std::to_string(serverPort);
  cmd += " --token " + (token.empty() ? std::string("<your-token>") : bashWord(token));
  if (remotePort > 0) cmd += " --remote-port " + std::to_string(remotePort);
  if (!proxyName.empty()) cmd += " --name " + proxyName;
  return cmd + "\n";
}

std::string buildFrpClientInstallCommandPowerShell(const std::string& publicIP, int serverPort,
                                                   const std::string& token, int remotePort,
                                                   const std::string& proxyName) {
  std::string cmd = "$u='" + outsideAddress(OutsideAddress::FrpClientInstaller) +
                    "'; $p=Join-Path $env:TEMP 'install-frpc-client.ps1'; irm $u -OutFile $p; "
                    "powershell -ExecutionPolicy Bypass -File $p -Server '";
  cmd += publicIP.empty() ? "<your-server-public-ip>" : publicIP;
  cmd += "' -ServerPort " + std::to_string(serverPort) + " ";
  // Inside a single-quoted PowerShell string only a doubled quote stands for itself.
  cmd += "-Token '" + (token.empty() ? std::string("<your-token>") : replaceAll(token, "'", "''")) + "'";
  if (remotePort > 0) cmd += " -RemotePort " + std::to_string(remotePort);
  if (!proxyName.empty()) cmd += " -Name '" + proxyName + "'";
  return cmd + "\n";
}

}  // namespace zanu
