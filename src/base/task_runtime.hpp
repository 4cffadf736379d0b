#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace wren {

// The asynchronous run time behind the commands: a small pool of task workers for command tasks
// and a growing pool of blocking workers for work that may wait (port opens, dialogs, files).
// Every spawned task gets a process-wide number (from 1), which the failure texts of blocking
// work carry. Thread-safe; any thread may spawn. Destroying the run time cancels what has not
// started yet and waits for what runs.
class TaskRuntime {
 public:
  explicit TaskRuntime(unsigned task_workers = 2, unsigned max_blocking_workers = 512);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Starts a command task on the task pool and returns at once. The task receives its number, for
  // answering its own failures with `panic_text`.
  void spawn(std::function<void(std::uint64_t number)> task);

  // Runs `work` on a blocking worker, then hands its outcome to `done` on that worker: the work's
  // value, or the run time's failure text ("task n panicked with message \"...\"", "task n
  // panicked", "task n was cancelled"). `done` runs exactly once.
  template <class T>
  void spawn_blocking(std::function<T()> work, std::function<void(Result<T>)> done) {
    const std::uint64_t number = next_task_number();
    submit_blocking(Job{
        number,
        [work = std::move(work), done, number]() mutable {
          Result<T> outcome = std::unexpected(std::string());
          try {
            outcome = work();
          } catch (const std::exception& error) {
            outcome = std::unexpected(panic_text(number, error.what()));
          } catch (...) {
            outcome = std::unexpected(panic_text(number, nullptr));
          }
          done(std::move(outcome));
        },
        [done, number]() { done(std::unexpected(cancelled_text(number))); },
    });
  }

  // The texts of a failed blocking task; `message` null for a failure without a text.
  [[nodiscard]] static std::string panic_text(std::uint64_t number, const char* message);
  [[nodiscard]] static std::string cancelled_text(std::uint64_t number);

 private:
  struct Job {
    std::uint64_t number;
    std::function<void()> run;
    std::function<void()> cancel;
  };

  [[nodiscard]] static std::uint64_t next_task_number();
  void submit_blocking(Job job);
  void task_worker_loop();
  void blocking_worker_loop();

  std::mutex mutex_;
  std::condition_variable tasks_ready_;
  std::condition_variable blocking_ready_;
  std::deque<Job> tasks_;
  std::deque<Job> blocking_;
  std::vector<std::thread> task_workers_;
  std::vector<std::thread> blocking_workers_;
  unsigned idle_blocking_ = 0;
  unsigned max_blocking_;
  bool stopping_ = false;
};

}  // namespace wren
