#pragma once
// The in-process key-value store: a map of strings persisted whole to one JSON file.
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

namespace zanu {

class KV {
 public:
  // file: the persistence file; empty keeps the store in memory only.
  explicit KV(std::string file = "");

  // Replaces the store's file and contents with what the file holds.
  void reset(std::string file);
  std::string file() const;

  std::string Get(const std::string& key) const;
  void Set(const std::string& key, const std::string& value);
  void Del(const std::string& key);
  // Lists are stored as the JSON text of an array of strings.
  void LPush(const std::string& key, const std::string& value);
  std::string RPop(const std::string& key);
  std::vector<std::string> LRange(const std::string& key, int64_t start, int64_t stop) const;

 private:
  void load();  // caller holds mu_ exclusively
  void save();  // caller holds mu_ exclusively

  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> data_;
  std::string file_;
};

// The process-wide store (memory only until initKV).
KV& kvStore();
// Chooses the file (KV_PATH; else "kv.json" in the state's "db" folder unless SAAS_MODE is
// "1" or MYSQL_DSN is set; else none) and loads it.
void initKV();
// GET, SET, DEL, LPUSH, RPOP, LRANGE on the process-wide store; the command word in any case.
// Too few arguments or another command give "".
std::string kvDo(const std::vector<std::string>& args);
// The start-up banner's back end: "redis", "file:<path>" or "memory".
std::string kvBackendName();

}  // namespace zanu
