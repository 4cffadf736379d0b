#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "os/error.hpp"

namespace wren {

// A named thread of the system's own. Its body may fail by throwing: the failure is caught at the
// thread's top (a "panic"), recorded, and reported by `join`. The object owns the thread; dropping
// a thread that was never joined waits for it, so no thread outlives its owner.
class WorkerThread {
 public:
  WorkerThread() = default;
  WorkerThread(WorkerThread&&) noexcept = default;
  WorkerThread& operator=(WorkerThread&& other) noexcept;
  ~WorkerThread();

  // Starts `body` on a new thread named `name` (an empty name leaves the thread unnamed); the
  // thread owns `body` and what it holds until the body returns. Fails when the system cannot
  // create the thread (`body` is then dropped).
  [[nodiscard]] static std::expected<WorkerThread, os::Error> spawn(std::string name,
                                                                    std::move_only_function<void()> body);

  [[nodiscard]] bool joinable() const { return thread_.joinable(); }
  // True once the body has returned or failed; no join is needed to see it.
  [[nodiscard]] bool finished() const { return state_ && state_->finished.load(std::memory_order_acquire); }
  [[nodiscard]] const std::string& name() const { return name_; }

  // Waits for the thread to end. Returns false when its body failed. Joining twice is harmless.
  bool join();

 private:
  struct State {
    std::atomic<bool> finished{false};
    bool failed = false;
  };

  std::string name_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace wren
