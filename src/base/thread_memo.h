#pragma once

namespace zanu {

// A memo of one thread that lives while the outermost of nested scopes lives: a request holds
// one so that each of its steps sees the same read, and the next request reads afresh. Memo
// may be only declared where a scope is declared; constructors and destructors of classes
// holding one belong where Memo is whole.
template <class Memo>
class ThreadMemoScope {
 public:
  ThreadMemoScope() {
    if (slot() == nullptr) {
      slot() = new Memo();
      owner_ = true;
    }
  }
  ~ThreadMemoScope() {
    if (!owner_) return;
    delete slot();
    slot() = nullptr;
  }
  ThreadMemoScope(const ThreadMemoScope&) = delete;
  ThreadMemoScope& operator=(const ThreadMemoScope&) = delete;

  // The thread's memo while a scope lives, else null.
  static Memo* current() { return slot(); }

 private:
  static Memo*& slot() {
    static thread_local Memo* memo = nullptr;
    return memo;
  }
  bool owner_ = false;
};

}  // namespace zanu
