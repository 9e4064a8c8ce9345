#pragma once
// A cancellable context for terminal tasks: cancelling one ends it and every context derived
// from it; waiters and registered callbacks learn of it at once.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <vector>
#include "base/error.h"

namespace zanu {

inline constexpr const char* kContextCanceled = "context canceled";

class Context {
 public:
  // A root context that ends only when cancelled.
  Context();
  // A context that ends with its parent or when cancelled itself.
  Context derive() const;

  void cancel() const;
  bool done() const;
  // Error("context canceled") once done.
  Error err() const { return Error(kContextCanceled); }
  void wait() const;
  // Runs fn once when the context ends (at once when it already has).
  void onDone(std::function<void()> fn) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<std::function<void()>> callbacks;
  };
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zanu
