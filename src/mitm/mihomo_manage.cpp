#include "mitm/mihomo_manage.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/state_paths.h"
#include "mitm/mihomo_endpoints.h"
#include "mitm/outside_tool.h"
#include "net/http_client.h"

namespace zanu {

namespace {

bool isTopLevel(std::string_view line) { return !line.empty() && line[0] != ' ' && line[0] != '\t'; }

std::string cutValue(std::string_view trimmedLine, size_t keyLen) {
  return trimChars(trimSpace(trimmedLine.substr(keyLen)), "\"' ");
}

}  // namespace

Result<std::string> zanuMihomoBin() {
  if (std::string v = trimSpace(envOr("ZANU_MIHOMO_BIN", "")); !v.empty()) return v;
  std::string p = lookPath("zanu-mihomo");
  if (p.empty()) return fail("exec: \"zanu-mihomo\": executable file not found in $PATH");
  return p;
}

MihomoRun runZanuMihomo(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                        const std::function<bool()>& cancelled) {
  auto bin = zanuMihomoBin();
  if (!bin) return {"", Error("zanu-mihomo not found on PATH: " + bin.error().message)};
  ToolRun run = runOutsideTool(*bin, "", args, RunLimit::after(limit, cancelled));
  MihomoRun out{trimSpace(run.output), std::nullopt};
  if (run.error) out.error = Error(*run.error);
  return out;
}

Result<std::string> mihomoYAMLPath() {
  if (homeDir().empty() || statePaths().stateDBDir.empty()) return fail("home directory unknown");
  return pathJoin({statePaths().stateDBDir, "mihomo.yaml"});
}

std::optional<std::string> mihomoTopLevelValue(std::string_view yaml, std::string_view key) {
  for (const std::string& line : splitString(yaml, "\n")) {
    if (!isTopLevel(line)) continue;
    std::string t = trimSpace(line);
    if (t.starts_with(key)) return cutValue(t, key.size());
  }
  return std::nullopt;
}

std::string readMihomoGlobalPasswordFromYAML() {
  if (std::string v = trimSpace(envOr("ZANU_MIHOMO_GLOBAL_PASSWORD", "")); !v.empty()) return v;
  auto path = mihomoYAMLPath();
  if (!path) return "";
  auto text = readFile(*path);  // own-place: the proxy settings in the server's runtime state
  if (!text) return "";
  return mihomoTopLevelValue(*text, "globalPassword:").value_or("");
}

AllowLAN readMihomoAllowLAN() {
  auto path = mihomoYAMLPath();
  if (!path) return {true, path.error()};
  auto text = readFile(*path);  // own-place: the proxy settings in the server's runtime state
  if (!text) {
    if (!fileExists(*path)) return {true, std::nullopt};
    return {true, Error("open " + *path + ": cannot be read")};
  }
  auto v = mihomoTopLevelValue(*text, "allow-lan:");
  if (!v) return {true, std::nullopt};
  return {equalFoldASCII(*v, "true") || equalFoldASCII(*v, "yes") || *v == "1", std::nullopt};
}

std::string setAllowLANLine(std::string_view yaml, bool on) {
  std::vector<std::string> lines = splitString(yaml, "\n");
  std::string newLine = std::string("allow-lan: ") + (on ? "true" : "false");
  for (std::string& line : lines) {
    if (isTopLevel(line) && trimSpace(line).starts_with("allow-lan:")) {
      line = newLine;
      return joinStrings(lines, "\n");
    }
  }
  auto firstKey = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    std::string t = trimSpace(l);
    return !t.empty() && !t.starts_with("#");
  });
  if (firstKey == lines.end()) {
    lines.insert(lines.begin(), newLine);
  } else {
    lines.insert(firstKey + 1, newLine);
  }
  return joinStrings(lines, "\n");
}

Status writeMihomoAllowLAN(bool on) {
  auto path = mihomoYAMLPath();
  if (!path) return std::unexpected(path.error());
  if (!fileExists(*path)) {
    MihomoRun gen = runZanuMihomo({"gen-config"}, std::chrono::seconds(6));
    if (gen.error) return fail("mihomo.yaml missing and gen-config failed: " + gen.error->message);
  }
  auto text = readFile(*path);  // own-place: the proxy settings in the server's runtime state
  if (!text) return fail("open " + *path + ": cannot be read");
  return writeMihomoYAMLValidated(*path, setAllowLANLine(*text, on));
}

std::string resolveMihomoBinary() {
  if (std::string v = trimSpace(envOr("MIHOMO_BIN", "")); !v.empty() && fileExists(v) && !isDirectory(v)) return v;
  return homeLocalBinOrPath("mihomo");
}

std::string summarizeMihomoTestOutput(std::string_view output) {
  std::vector<std::string> picked;
  for (const std::string& line : splitString(output, "\n")) {
    std::string t = trimSpace(line);
    if (t.empty()) continue;
    if (containsStr(t, "level=error") || containsStr(t, "test failed") || containsStr(t, "test is successful")) {
      picked.push_back(t);
    }
  }
  if (!picked.empty()) return joinStrings(picked, "\n");
  std::string_view rest = output;
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  std::vector<std::string> lines = splitString(rest, "\n");
  if (lines.size() > 5) lines.erase(lines.begin(), lines.end() - 5);
  return joinStrings(lines, "\n");
}

Status writeMihomoYAMLValidated(const std::string& path, std::string_view bytes) {
  // The file holds the mixed port's password: every write is private and replaces it whole.
  std::string mihomo = resolveMihomoBinary();
  // own-place: the proxy settings in the server's runtime state
  if (mihomo.empty()) return writeFileAtomic(path, bytes, 0600);

  // Checked beside the file it replaces, not in a shared temporary folder: the text holds the
  // password, and what mihomo checks must be what is written.
  std::string tmpl = pathJoin({pathDir(path), ".mihomo.yaml.validate-XXXXXX"});
  // own-place: the proxy settings folder in the server's state (0700)
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return fail("create temp file: " + errnoText(errno));
  struct Remove {
    std::string p;
    ~Remove() { ::unlink(p.c_str()); }
  } removeTemp{tmpl};
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail("write " + tmpl + ": " + errnoText(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail("close " + tmpl + ": " + errnoText(errno));

  ProcessOptions opts;
  opts.timeout = std::chrono::seconds(5);
  opts.mergeStderr = true;
  ProcessResult test = runProcess({mihomo, "-t", "-f", tmpl}, opts);
  if (!containsStr(test.out, "test is successful")) {
    return fail("mihomo -t rejected the new config (yaml not written):\n" + summarizeMihomoTestOutput(test.out));
  }
  return writeFileAtomic(path, bytes, 0600);  // own-place: the proxy settings in the server's runtime state
}

std::string readMihomoGroupSelection(const std::string& group) {
  HttpClientRequest req;
  req.url = mihomoController() + "/proxies/" + pathEscape(group);
  req.timeout = std::chrono::seconds(3);
  req.connectTimeout = req.timeout;
  auto res = httpDo(req);
  if (!res || res->status != 200) return "";
  auto v = parseJSON(res->body);
  if (!v || !v->is_object()) return "";
  return getString(*v, "now");
}

Status setMihomoGroupSelection(const std::string& group, const std::string& member) {
  HttpClientRequest req;
  req.method = "PUT";
  req.url = mihomoController() + "/proxies/" + pathEscape(group);
  req.headers.set("Content-Type", "application/json");
  req.body = toJSON(Json{{"name", member}});
  req.timeout = std::chrono::seconds(3);
  req.connectTimeout = req.timeout;
  auto res = httpDo(req);
  if (!res) return std::unexpected(res.error());
  if (res->status >= 400) return fail("HTTP " + std::to_string(res->status));
  return {};
}

std::optional<std::vector<std::string>> listLANIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    in_addr v4{};
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      std::memcpy(&v4, v6.s6_addr + 12, 4);
    } else {
      continue;
    }
    char buf[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &v4, buf, sizeof buf)) continue;
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace zanu
