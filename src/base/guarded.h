#pragma once
// One value shared between threads, read as a copy and replaced whole: the settings and hooks
// that start-up (or a test) installs while requests read them.
#include <mutex>
#include <utility>

namespace zanu {

template <class T>
class Guarded {
 public:
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace zanu
