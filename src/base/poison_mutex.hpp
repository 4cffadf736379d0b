#pragma once

#include <exception>
#include <mutex>
#include <utility>

namespace wren {

// A mutex around a value that becomes unusable for good when a thread fails while holding it: an
// exception that unwinds out of `with_locked` marks it poisoned, and every later `with_locked`
// answers `std::nullopt`-like failure through `poisoned()` instead of running. The guard never
// escapes, so no caller can keep the value past its lock.
template <class T>
class PoisonMutex {
 public:
  template <class... Args>
  explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Runs fn(value) under the lock. Returns false without running fn when the lock is poisoned.
  // An exception thrown by fn poisons the lock and propagates.
  template <class Fn>
  [[nodiscard]] bool with_locked(Fn&& fn) {
    std::lock_guard guard(mutex_);
    if (poisoned_) return false;
    Poisoner poisoner{poisoned_};
    std::forward<Fn>(fn)(value_);
    poisoner.armed = false;
    return true;
  }

  [[nodiscard]] bool poisoned() {
    std::lock_guard guard(mutex_);
    return poisoned_;
  }

 private:
  struct Poisoner {
    bool& flag;
    bool armed = true;
    ~Poisoner() {
      if (armed) flag = true;
    }
  };

  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace wren
