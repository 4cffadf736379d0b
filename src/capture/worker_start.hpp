#pragma once

// The start of a back end's worker: the worker tells when it is ready (or why it could not get
// there) on a one-slot channel, and its start waits for that before the session may use it.
//
// Threads: the caller waits at most `wait` for the answer, plus the worker's end after a failure.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "base/worker_thread.hpp"
#include "os/error.hpp"
#include "serial/session_state.hpp"

namespace wren {

// Runs on the worker: sends success once ready, or a failure's text before it.
using ReadyWorkerBody = std::move_only_function<void(Sender<Result<void>> ready)>;

// Spawns `body` as the worker `name` (empty: unnamed) and waits until `wait` has passed for its
// answer. The ready worker; otherwise, after setting `stop` and joining the worker, the worker's
// failure text, `late_text` when it answered nothing in time (or ended without answering), or
// `spawn_failed`'s text when no thread could be created.
[[nodiscard]] Result<WorkerThread> start_ready_worker(std::string name, ReadyWorkerBody body, StopFlag& stop,
                                                      std::chrono::steady_clock::duration wait, std::string_view late_text,
                                                      const std::function<std::string(const os::Error&)>& spawn_failed);

}  // namespace wren
