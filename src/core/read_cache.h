#pragma once
// Reads of the database kept until the next committed write, by this process or another: a
// request that asks again while nothing changed gets the kept value without a SQLite read.
#include <cstddef>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "core/db.h"

namespace zanu {

template <class V>
class ReadCache {
 public:
  explicit ReadCache(size_t maxKeys) : maxKeys_(maxKeys) {}

  // The value for key: the kept one while the database is unchanged, else load()'s. load
  // returns nothing for a failure, which is never kept.
  std::optional<V> get(const DB& d, const std::string& key, const std::function<std::optional<V>()>& load) {
    // Taken before the read: a write committed after it changes the mark, so what the read
    // returns is never kept past that write.
    std::optional<DataMark> mark = d.dataMark();
    if (mark) {
      std::shared_lock lock(mu_);
      if (owner_ == d.id() && mark_ == *mark) {
        if (auto it = kept_.find(key); it != kept_.end()) return it->second;
      }
    }
    std::optional<V> v = load();
    if (!v || !mark) return v;
    std::unique_lock lock(mu_);
    if (owner_ != d.id() || mark_ != *mark || kept_.size() >= maxKeys_) {
      kept_.clear();
      owner_ = d.id();
      mark_ = *mark;
    }
    kept_.insert_or_assign(key, *v);
    return v;
  }

  // The same for a read that fails with an error: the error is returned and nothing kept.
  Result<V> getOrError(const DB& d, const std::string& key, const std::function<Result<V>()>& load) {
    Error failed;
    std::optional<V> v = get(d, key, [&]() -> std::optional<V> {
      Result<V> r = load();
      if (!r) {
        failed = r.error();
        return std::nullopt;
      }
      return std::move(*r);
    });
    if (!v) return std::unexpected(std::move(failed));
    return std::move(*v);
  }

 private:
  const size_t maxKeys_;
  std::shared_mutex mu_;
  uint64_t owner_ = 0;  // the handle's id(): 0 is none
  DataMark mark_;
  std::unordered_map<std::string, V> kept_;
};

}  // namespace zanu
