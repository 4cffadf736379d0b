#include "base/task_runtime.hpp"

#include <atomic>

#include "base/text.hpp"
#include "os/threads.hpp"

namespace wren {

TaskRuntime::TaskRuntime(unsigned task_workers, unsigned max_blocking_workers)
    : max_blocking_(max_blocking_workers == 0 ? 1 : max_blocking_workers) {
  for (unsigned i = 0; i < (task_workers == 0 ? 1 : task_workers); ++i) {
    task_workers_.emplace_back([this] { task_worker_loop(); });
  }
}

TaskRuntime::~TaskRuntime() {
  std::deque<Job> cancelled;
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
    cancelled.swap(blocking_);
  }
  tasks_ready_.notify_all();
  blocking_ready_.notify_all();
  for (auto& worker : task_workers_) worker.join();
  // Task workers may have queued blocking work while draining; cancel that too.
  {
    std::lock_guard guard(mutex_);
    for (auto& job : blocking_) cancelled.push_back(std::move(job));
    blocking_.clear();
  }
  for (auto& worker : blocking_workers_) worker.join();
  for (auto& job : cancelled) job.cancel();
}

std::uint64_t TaskRuntime::next_task_number() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string TaskRuntime::panic_text(std::uint64_t number, const char* message) {
  std::string text = "task " + std::to_string(number) + " panicked";
  if (message != nullptr) text += " with message " + quoted_literal(message);
  return text;
}

std::string TaskRuntime::cancelled_text(std::uint64_t number) {
  return "task " + std::to_string(number) + " was cancelled";
}

void TaskRuntime::spawn(std::function<void(std::uint64_t number)> task) {
  const std::uint64_t number = next_task_number();
  {
    std::lock_guard guard(mutex_);
    tasks_.push_back(Job{number, [task = std::move(task), number] { task(number); }, [] {}});
  }
  tasks_ready_.notify_one();
}

void TaskRuntime::submit_blocking(Job job) {
  {
    std::lock_guard guard(mutex_);
    if (stopping_) {
      // Nothing runs once the run time goes; the task is answered as cancelled below.
    } else {
      blocking_.push_back(std::move(job));
      // Idle workers that have not woken yet still count as idle: compare with the queue, or two
      // jobs submitted together would share one worker and the second would wait for the first.
      if (blocking_.size() > idle_blocking_ && blocking_workers_.size() < max_blocking_) {
        blocking_workers_.emplace_back([this] { blocking_worker_loop(); });
      }
      blocking_ready_.notify_one();
      return;
    }
  }
  job.cancel();
}

void TaskRuntime::task_worker_loop() {
  os::set_current_thread_name("wren-task");
  std::unique_lock lock(mutex_);
  for (;;) {
    tasks_ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping, nothing left
    Job job = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      job.run();
    } catch (...) {
      // A command task answers its own failures; one that escapes must not end the process.
    }
    lock.lock();
  }
}

void TaskRuntime::blocking_worker_loop() {
  os::set_current_thread_name("wren-blocking");
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_blocking_;
    blocking_ready_.wait(lock, [this] { return stopping_ || !blocking_.empty(); });
    --idle_blocking_;
    if (blocking_.empty()) return;  // stopping
    Job job = std::move(blocking_.front());
    blocking_.pop_front();
    lock.unlock();
    job.run();  // catches the work's own failures
    lock.lock();
  }
}

}  // namespace wren
