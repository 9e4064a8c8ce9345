#include "mitm/exit_probe.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/outside_addresses.h"
#include "base/process.h"
#include "base/strings.h"
#include "mitm/mihomo_endpoints.h"
#include "mitm/mihomo_manage.h"
#include "net/http_client.h"

namespace zanu {

namespace {

// The host (with its port) of a URL: its label.
std::string urlHost(std::string_view url) {
  if (size_t s = url.find("://"); s != std::string_view::npos) url.remove_prefix(s + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url);
}

// A member by name, matched without regard to letter case (an exact match first).
const Json* memberFold(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (const Json* m = getMember(obj, key)) return m;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFoldASCII(it.key(), key)) return &it.value();
  }
  return nullptr;
}

std::string textFold(const Json& obj, std::string_view key) {
  const Json* m = memberFold(obj, key);
  return m && m->is_string() ? m->get<std::string>() : "";
}

std::optional<Json> decodeObject(std::string_view out) {
  auto v = parseJSON(out);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// curl's configuration syntax for a quoted value.
std::string curlConfigQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

void addRecord(Json& out, const ExitRecord& r) {
  if (r.asn) out["asn"] = *r.asn;
  if (r.city) out["city"] = *r.city;
}

}  // namespace

std::optional<ExitRecord> parseIPEchoAnswer(std::string_view out, const std::string& source) {
  auto v = decodeObject(out);
  if (!v) return std::nullopt;
  ExitRecord r{textFold(*v, "ip"), textFold(*v, "country"), textFold(*v, "cc"), source, {}, {}};
  if (r.ip.empty()) return std::nullopt;
  return r;
}

std::optional<ExitRecord> parseGeoIPAnswer(std::string_view out, const std::string& source) {
  auto v = decodeObject(out);
  if (!v) return std::nullopt;
  ExitRecord r{textFold(*v, "ip"), textFold(*v, "country"), textFold(*v, "country_code"), source, {}, {}};
  if (r.ip.empty()) return std::nullopt;
  if (std::string city = textFold(*v, "city"); !city.empty()) r.city = city;
  if (std::string org = textFold(*v, "asn_organization"); !org.empty()) {
    const Json* asn = memberFold(*v, "asn");
    int64_t n = asn && asn->is_number() ? asn->get<int64_t>() : 0;
    r.asn = "AS" + std::to_string(n) + " " + org;
  }
  return r;
}

std::optional<ExitRecord> parseIPEchoCNAnswer(std::string_view out, const std::string& source) {
  auto v = decodeObject(out);
  if (!v) return std::nullopt;
  const Json* data = memberFold(*v, "data");
  if (!data || !data->is_object()) return std::nullopt;
  ExitRecord r;
  r.ip = textFold(*data, "ip");
  r.source = source;
  if (r.ip.empty()) return std::nullopt;
  std::vector<std::string> loc;
  if (const Json* l = memberFold(*data, "location"); l && l->is_array()) {
    for (const Json& e : *l) loc.push_back(e.is_string() ? e.get<std::string>() : "");
  }
  if (!loc.empty()) r.country = loc[0];
  if (loc.size() >= 3 && !loc[2].empty()) r.city = loc[2];
  if (containsStr(r.country, "中国") || equalFoldASCII(r.country, "China")) r.cc = "CN";
  return r;
}

std::vector<ipExitProbe> ipExitProbes() {
  auto row = [](OutsideAddress id, auto parse) {
    std::string url = outsideAddress(id);
    return ipExitProbe{urlHost(url), url, parse};
  };
  return {row(OutsideAddress::IPEchoService, parseIPEchoAnswer), row(OutsideAddress::GeoIPService, parseGeoIPAnswer),
          row(OutsideAddress::IPEchoCNService, parseIPEchoCNAnswer)};
}

RaceResult probeExitIPRace(const ProbeCancel& cancelled, const std::vector<std::string>& curlArgs,
                           const std::optional<std::string>& stdinData) {
  auto start = std::chrono::steady_clock::now();
  std::vector<ipExitProbe> probes = ipExitProbes();
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::optional<ExitRecord>> results;  // room for every service: no sender waits
    std::atomic<bool> stop{false};
  } shared;
  ProbeCancel derived = [&] { return shared.stop.load() || (cancelled && cancelled()); };

  std::vector<std::thread> runs;
  for (const ipExitProbe& p : probes) {
    runs.emplace_back([&, p] {
      std::vector<std::string> argv{"curl"};
      argv.insert(argv.end(), curlArgs.begin(), curlArgs.end());
      argv.push_back(p.url);
      ProcessOptions opts;
      opts.cancelled = derived;
      opts.stdinData = stdinData;
      ProcessResult r = runProcess(argv, opts);
      std::optional<ExitRecord> rec;
      if (r.ok()) rec = p.parse(r.out, p.name);
      std::lock_guard lock(shared.mu);
      shared.results.push_back(std::move(rec));
      shared.cv.notify_one();
    });
  }
  RaceResult out;
  {
    std::unique_lock lock(shared.mu);
    for (size_t taken = 0; taken < probes.size() && !out.ok; ++taken) {
      shared.cv.wait(lock, [&] { return !shared.results.empty(); });
      std::optional<ExitRecord> rec = std::move(shared.results.front());
      shared.results.pop_front();
      if (rec) {
        out.record = std::move(rec);
        out.ok = true;
      }
    }
    out.elapsedMs = msSince(start);
  }
  // The losers' curl runs are killed and reaped before the answer goes out.
  shared.stop = true;
  for (std::thread& t : runs) t.join();
  return out;
}

Json curlExitIP(const ProbeCancel& cancelled, const std::string& via, const std::string& proxyURL) {
  std::vector<std::string> args{"-sS", "-m", "8", "--connect-timeout", "5"};
  if (proxyURL.empty()) {
    args.insert(args.end(), {"--noproxy", "*"});
  } else {
    args.insert(args.end(), {"-x", proxyURL});
  }
  RaceResult race = probeExitIPRace(cancelled, args);
  Json out = Json::object();
  out["via"] = via;
  out["ok"] = race.ok;
  if (!race.ok) {
    out["error"] = "all exit-IP probes failed";
    out["elapsed_ms"] = race.elapsedMs;
    return out;
  }
  const ExitRecord& r = *race.record;
  out["ip"] = r.ip;
  out["area"] = r.country;
  out["cc"] = r.cc;
  out["source"] = r.source;
  out["elapsed_ms"] = race.elapsedMs;
  addRecord(out, r);
  return out;
}

Json mihomoDelayProbe(const ProbeCancel& cancelled, const std::string& node, const std::string& url) {
  HttpClientRequest req;
  req.url = mihomoController() + "/proxies/" + pathEscape(node) + "/delay?timeout=5000&url=" + queryEscape(url);
  req.timeout = std::chrono::seconds(7);
  req.connectTimeout = req.timeout;
  req.cancelled = cancelled;
  auto res = httpDo(req);
  if (!res) return Json{{"url", url}, {"ok", false}, {"error", res.error().message}};
  Json v = parseJSONObject(res->body);
  if (res->status == 200) {
    const Json* d = getMember(v, "delay");
    return Json{{"url", url}, {"ok", true}, {"delay_ms", d && d->is_number() ? d->get<int64_t>() : 0}};
  }
  std::string msg = trimSpace(getString(v, "message"));
  if (msg.empty()) msg = "HTTP " + std::to_string(res->status);
  return Json{{"url", url}, {"ok", false}, {"error", msg}};
}

Json mihomoExitIPProbe(const std::string& node) {
  std::string password = readMihomoGlobalPasswordFromYAML();
  if (password.empty()) return Json{{"ok", false}, {"error", "no globalPassword in mihomo.yaml"}};
  const std::string group(kDefaultProxyGroup);
  std::string previous;
  bool switched = false;
  if (node != group) {
    previous = readMihomoGroupSelection(group);
    if (auto st = setMihomoGroupSelection(group, node); !st) {
      return Json{{"ok", false}, {"error", "switch: " + st.error().message}};
    }
    switched = true;
  }
  struct Restore {
    bool on;
    std::string group, previous, node;
    ~Restore() {
      if (on && !previous.empty() && previous != node) (void)setMihomoGroupSelection(group, previous);
    }
  } restore{switched, group, previous, node};

  // The proxy and its credentials reach curl on its standard input, never on its command line
  // (which every local user can read); the password needs no URL encoding there either.
  std::string config = "proxy = " + curlConfigQuote("http://" + mihomoMixedAddr()) + "\n" +
                       "proxy-user = " + curlConfigQuote("w-proxytest:" + password) + "\n";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  RaceResult race = probeExitIPRace([deadline] { return std::chrono::steady_clock::now() >= deadline; },
                                    {"-sS", "-m", "8", "-K", "-"}, config);
  if (!race.ok) return Json{{"ok", false}, {"error", "all exit-IP probes failed"}};
  const ExitRecord& r = *race.record;
  Json out{{"ok", true}, {"ip", r.ip}, {"country", r.country}, {"cc", r.cc}, {"source", r.source}};
  addRecord(out, r);
  return out;
}

}  // namespace zanu
