#include "terminal/context.h"

namespace zanu {

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::derive() const {
  Context child(std::make_shared<State>());
  // The parent keeps only a weak link, so short-lived children do not pile up strongly.
  std::weak_ptr<State> weak = child.state_;
  onDone([weak] {
    if (auto s = weak.lock()) Context(s).cancel();
  });
  return child;
}

void Context::cancel() const {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(state_->mu);
    if (state_->done) return;
    state_->done = true;
    run.swap(state_->callbacks);
  }
  state_->cv.notify_all();
  for (auto& fn : run) fn();
}

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

void Context::onDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      state_->callbacks.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace zanu
