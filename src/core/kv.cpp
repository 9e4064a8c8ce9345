#include "core/kv.h"

#include <cstdlib>
#include <mutex>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/redis.h"
#include "core/state_paths.h"

namespace zanu {

namespace {

// An absent value, or one that is not the JSON text of an array of strings, is an empty list.
std::vector<std::string> decodeList(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  auto j = parseJSON(text);
  if (!j || !j->is_array()) return out;
  for (const auto& e : *j) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string encodeList(const std::vector<std::string>& list) {
  Json arr = Json::array();
  for (const auto& s : list) arr.push_back(s);
  return toJSON(arr);
}

std::string getListText(const std::map<std::string, std::string>& data, const std::string& key) {
  auto it = data.find(key);
  return it == data.end() ? std::string() : it->second;
}

}  // namespace

KV::KV(std::string file) : file_(std::move(file)) {
  if (!file_.empty()) load();
}

void KV::reset(std::string file) {
  std::unique_lock lock(mu_);
  file_ = std::move(file);
  data_.clear();
  if (!file_.empty()) load();
}

std::string KV::file() const {
  std::shared_lock lock(mu_);
  return file_;
}

void KV::load() {
  auto text = readFile(file_);  // own-place: the state database folder, the server's alone (0700)
  if (!text) return;
  auto j = parseJSON(*text);
  if (!j || !j->is_object()) return;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (it.value().is_string()) data_[it.key()] = it.value().get<std::string>();
  }
}

void KV::save() {
  if (file_.empty()) return;
  Json obj = Json::object();
  for (const auto& [k, v] : data_) obj[k] = v;  // std::map: keys in byte order
  // Replaced through a temporary sibling so a crash never leaves half a file; owner-only
  // because the store may hold pane state with secrets.
  (void)writeFileAtomic(file_, toJSON(obj), 0600);  // own-place: the state database folder, the server's alone (0700)
}

std::string KV::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = data_.find(key);
  return it == data_.end() ? std::string() : it->second;
}

void KV::Set(const std::string& key, const std::string& value) {
  std::unique_lock lock(mu_);
  data_[key] = value;
  save();
}

void KV::Del(const std::string& key) {
  std::unique_lock lock(mu_);
  data_.erase(key);
  save();
}

void KV::LPush(const std::string& key, const std::string& value) {
  std::unique_lock lock(mu_);
  auto list = decodeList(getListText(data_, key));
  list.insert(list.begin(), value);
  data_[key] = encodeList(list);
  save();
}

std::string KV::RPop(const std::string& key) {
  std::unique_lock lock(mu_);
  auto list = decodeList(getListText(data_, key));
  if (list.empty()) return "";
  std::string last = std::move(list.back());
  list.pop_back();
  data_[key] = encodeList(list);
  save();
  return last;
}

std::vector<std::string> KV::LRange(const std::string& key, int64_t start, int64_t stop) const {
  std::shared_lock lock(mu_);
  auto list = decodeList(getListText(data_, key));
  const int64_t n = static_cast<int64_t>(list.size());
  if (n == 0) return {};
  if (stop < 0) stop += n;
  if (stop >= n) stop = n - 1;
  if (start < 0) start += n;
  if (start < 0) start = 0;
  if (start > stop || start >= n) return {};
  return {list.begin() + start, list.begin() + stop + 1};
}

KV& kvStore() {
  static KV store;
  return store;
}

void initKV() {
  auto env = [](const char* name) {
    return getEnv(name).value_or("");
  };
  std::string file = env("KV_PATH");
  if (file.empty() && env("SAAS_MODE") != "1" && env("MYSQL_DSN").empty()) {
    const std::string& dir = statePaths().stateDBDir;
    // own-place: the state database folder, the server's alone (0700)
    (void)mkdirAll(dir, 0700);  // the folder also holds the database with its secrets
    file = pathJoin({dir, "kv.json"});
  }
  kvStore().reset(file);
}

std::string kvDo(const std::vector<std::string>& args) {
  if (args.empty()) return "";
  const std::string cmd = toUpperASCII(args[0]);
  const size_t n = args.size();
  KV& kv = kvStore();
  if (cmd == "GET" && n >= 2) return kv.Get(args[1]);
  if (cmd == "SET" && n >= 3) {
    kv.Set(args[1], args[2]);
    return "OK";
  }
  if (cmd == "DEL" && n >= 2) {
    kv.Del(args[1]);
    return "OK";
  }
  if (cmd == "LPUSH" && n >= 3) {
    kv.LPush(args[1], args[2]);
    return "OK";
  }
  if (cmd == "RPOP" && n >= 2) return kv.RPop(args[1]);
  if (cmd == "LRANGE" && n >= 4) {
    int64_t start = parseInt64(args[2]).value_or(0);
    int64_t stop = parseInt64(args[3]).value_or(0);
    return joinStrings(kv.LRange(args[1], start, stop), "\n");
  }
  return "";
}

std::string kvBackendName() {
  if (redisMode()) return "redis";
  std::string file = kvStore().file();
  return file.empty() ? "memory" : "file:" + file;
}

}  // namespace zanu
