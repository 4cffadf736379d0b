/*
 * Spawns a worker that reports its readiness on a one-slot channel, then waits up to `wait` for
 * that report. A successful report returns the running worker. A failure or a time-out sets the
 * stop flag and joins the worker first, then returns the worker's own text or `late_text`.
 */
#include "capture/worker_start.hpp"

#include <utility>

namespace wren {

Result<WorkerThread> start_ready_worker(std::string name, ReadyWorkerBody body, StopFlag& stop,
                                        std::chrono::steady_clock::duration wait, std::string_view late_text,
                                        const std::function<std::string(const os::Error&)>& spawn_failed) {
  auto [sender, receiver] = make_channel<Result<void>>(1);
  auto worker = WorkerThread::spawn(std::move(name), [body = std::move(body), sender = std::move(sender)]() mutable {
    body(std::move(sender));
  });
  if (!worker) {
    stop.set();
    return std::unexpected(spawn_failed(worker.error()));
  }
  auto ready = receiver.recv_until(std::chrono::steady_clock::now() + wait);
  if (ready && *ready) return std::move(*worker);
  stop.set();
  worker->join();
  if (ready) return std::unexpected(std::move(ready->error()));
  return std::unexpected(std::string(late_text));
}

}  // namespace wren
