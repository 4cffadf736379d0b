/*
 * Owns one thread and shares a `State` with it. `spawn` runs the body, catches any exception into
 * `failed`, then sets `finished`. `join`, which the destructor and move assignment call, waits for
 * the thread and reports `failed`.
 */
#include "base/worker_thread.hpp"

#include <cerrno>
#include <system_error>

#include "os/threads.hpp"

namespace wren {

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
  if (this != &other) {
    // The thread owned so far is waited for first, since assigning over a joinable `std::thread`
    // calls `std::terminate`.
    join();
    name_ = std::move(other.name_);
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

WorkerThread::~WorkerThread() { join(); }

std::expected<WorkerThread, os::Error> WorkerThread::spawn(std::string name, std::move_only_function<void()> body) {
  WorkerThread worker;
  worker.name_ = std::move(name);
  worker.state_ = std::make_shared<State>();
  try {
    worker.thread_ = std::thread([state = worker.state_, thread_name = worker.name_, body = std::move(body)]() mutable {
      if (!thread_name.empty()) os::set_current_thread_name(thread_name);
      try {
        body();
      } catch (...) {
        state->failed = true;
      }
      // The release store pairs with the acquire load in `finished()`, so a reader that sees true
      // also sees `failed`.
      state->finished.store(true, std::memory_order_release);
    });
  } catch (const std::system_error& error) {
    // A `system_error` with code 0 is still reported, as EAGAIN.
    return std::unexpected(os::error_from_errno(error.code().value() != 0 ? error.code().value() : EAGAIN));
  }
  return worker;
}

bool WorkerThread::join() {
  if (!thread_.joinable()) return !(state_ && state_->failed);
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The thread keeps running detached and the reported failure is not checked.
    thread_.detach();  // a thread cannot wait for itself; it is ending anyway
    return true;
  }
  thread_.join();
  return !state_->failed;
}

}  // namespace wren
