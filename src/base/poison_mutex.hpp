#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace wren {

// A mutex around a value that becomes unusable for good when a thread fails while holding it: an
// exception that unwinds out of `with_locked` marks it poisoned, and every later `with_locked`
// answers that it did not run instead of running. The guard never escapes, so no caller can keep
// the value past its lock.
template <class T>
class PoisonMutex {
 public:
  template <class... Args>
  explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Runs fn(value) under the lock and hands back what fn returns, or nothing (without running fn)
  // when the lock is poisoned: a `std::optional` of fn's result, or a `bool` (whether fn ran) for
  // an fn that returns nothing. An exception thrown by fn poisons the lock and propagates.
  template <class Fn>
  [[nodiscard]] auto with_locked(Fn&& fn) {
    using R = std::invoke_result_t<Fn, T&>;
    std::lock_guard guard(mutex_);
    if constexpr (std::is_void_v<R>) {
      if (poisoned_) return false;
      Poisoner poisoner{poisoned_};
      std::forward<Fn>(fn)(value_);
      poisoner.armed = false;
      return true;
    } else {
      if (poisoned_) return std::optional<R>();
      Poisoner poisoner{poisoned_};
      std::optional<R> result(std::forward<Fn>(fn)(value_));
      poisoner.armed = false;
      return result;
    }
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
