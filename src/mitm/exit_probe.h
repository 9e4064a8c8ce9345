#pragma once
// Where traffic leaves the machine: three public IP-echo services raced through curl, through
// the mihomo mixed port or directly, and per-node delay and exit tests over the controller.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/json.h"

namespace zanu {

// What an IP-echo service says about the address a request came from.
struct ExitRecord {
  std::string ip, country, cc, source;
  std::optional<std::string> city, asn;
};

struct ipExitProbe {
  std::string name;  // the label reported as "source": the service's host
  std::string url;
  std::function<std::optional<ExitRecord>(std::string_view curlOutput, const std::string& source)> parse;
};

// The three services in race order (their URLs are outside-address settings).
std::vector<ipExitProbe> ipExitProbes();

// The readers of the three services' answers (none when the answer is unusable).
std::optional<ExitRecord> parseIPEchoAnswer(std::string_view out, const std::string& source);
std::optional<ExitRecord> parseGeoIPAnswer(std::string_view out, const std::string& source);
std::optional<ExitRecord> parseIPEchoCNAnswer(std::string_view out, const std::string& source);

// Asked while a probe runs; true ends it (the curl runs are killed and reaped).
using ProbeCancel = std::function<bool()>;

struct RaceResult {
  std::optional<ExitRecord> record;
  bool ok = false;
  int64_t elapsedMs = 0;
};
// Runs curl with the arguments and each service's URL at once; the first good answer wins and
// the other runs are killed and reaped before it returns. `stdinData` goes to every curl.
RaceResult probeExitIPRace(const ProbeCancel& cancelled, const std::vector<std::string>& curlArgs,
                           const std::optional<std::string>& stdinData = std::nullopt);

// The probe reply of one path: through proxyURL, or directly when it is empty.
Json curlExitIP(const ProbeCancel& cancelled, const std::string& via, const std::string& proxyURL);
// The controller's delay test of one node against one URL.
Json mihomoDelayProbe(const ProbeCancel& cancelled, const std::string& node, const std::string& url);
// The exit address of one node, selected for the time of the probe in the default group.
Json mihomoExitIPProbe(const std::string& node);

}  // namespace zanu
