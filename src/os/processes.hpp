#pragma once

// Child processes as the capture reader back end runs them: a program started with its arguments
// given directly (never through a shell), its standard input the null device and its standard
// output and error two pipes that the caller reads; a job that ends every process in it when it is
// closed; and a named stop signal that the child can open by name.
//
// Threads: `Processes` may be used from any thread. Each `ChildProcess`, `ProcessJob`, `StopEvent`
// and `PipeReader` is used by one thread at a time, but different objects of one start may be
// used from different threads (the two pipes are read on their own threads). Failures carry the
// system's code, kind and text.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "os/error.hpp"

namespace wren::os {

// The read end of a pipe whose write end a child process holds; closed when dropped.
class PipeReader {
 public:
  virtual ~PipeReader() = default;

  // Waits until bytes arrive and answers how many were put in `buffer` (at least one), or 0 at
  // the end of the stream (every writer has closed its end) or once the reads are cancelled. An
  // interrupted wait is resumed.
  [[nodiscard]] virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;

  // Makes a read that waits, and every later one, answer 0 at once: for a pipe that a process out
  // of reach still holds open. Any thread may call it while another reads. A reader whose reads
  // never wait has nothing to cut short.
  virtual void cancel() {}
};

// A started process. A process ended by a signal answers 128 plus the signal's number as its exit
// code. Dropping the last handle of a process that still runs ends it (the system keeps no record
// of an ended child once its handles are gone, so it cannot be left running unwatched), and ends
// what it started where the system keeps those together (a cgroup, see `ProcessJob`).
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;

  // The exit code once the process has ended, nothing while it runs. Never waits.
  [[nodiscard]] virtual Result<std::optional<int>> exit_code() = 0;
  // Waits for the process to end and answers its exit code.
  [[nodiscard]] virtual Result<int> wait() = 0;
  // Ends the process at once. Ending one that has already ended is not a failure.
  [[nodiscard]] virtual Result<void> terminate() = 0;
};

// A group of processes that ends together. Closing the job (dropping it) ends every process still
// in it, also processes that a member started after it joined. On Linux the job is the process
// group that every started process leads, and the cgroup (version 2) that every started process
// gets of its own where the system lets this process make one below its own cgroup (root, or a
// delegated hierarchy as systemd gives a user's session) and that has `cgroup.kill`. A member that
// starts a session of its own leaves the group but not the cgroup; without a cgroup it is out of
// reach. A process started here also asks for a kill when the thread that started it ends, so a
// reader does not outlive a program that died without closing its job.
class ProcessJob {
 public:
  virtual ~ProcessJob() = default;

  // Puts `process` (started by the same `Processes`) into the job.
  [[nodiscard]] virtual Result<void> assign(ChildProcess& process) = 0;
};

// A named signal that another process of the same user opens by its name and waits on. Created
// unsignalled, and only ever made anew: a name that already exists is refused, so no other user's
// signal is ever taken for it. Dropping it closes it and removes the name; a name still there when
// the program ends (killed, say) is removed then, as are the cgroups of `ProcessJob`, by a process
// of the platform's own that outlives the program for that.
// On Linux it is a POSIX named semaphore that only its user may open: signalling raises its count
// by one, and `name` is what `sem_open` takes after its leading slash.
class StopEvent {
 public:
  virtual ~StopEvent() = default;

  [[nodiscard]] virtual Result<void> signal() = 0;
};

// A started process with the read ends of its standard output and standard error.
struct StartedProcess {
  std::unique_ptr<ChildProcess> process;
  std::unique_ptr<PipeReader> output;
  std::unique_ptr<PipeReader> errors;
};

class Processes {
 public:
  virtual ~Processes() = default;

  // The full path of the running executable, links resolved.
  [[nodiscard]] virtual Result<std::filesystem::path> executable_path() = 0;
  // The running process's id.
  [[nodiscard]] virtual std::uint32_t current_process_id() = 0;
  // Whether `path` names an existing file (links followed; a folder is not a file).
  [[nodiscard]] virtual bool is_file(const std::filesystem::path& path) = 0;

  // Creates the stop signal `name`; an existing name fails (`EEXIST`). `name` is a plain name
  // without slashes.
  [[nodiscard]] virtual Result<std::unique_ptr<StopEvent>> create_stop_event(std::string_view name) = 0;
  // Creates an empty job.
  [[nodiscard]] virtual Result<std::unique_ptr<ProcessJob>> create_job() = 0;
  // Starts `program` with `arguments` (not counting the program itself) as they are, without a
  // window, with the caller's environment and working folder. A program that cannot be started
  // (missing, not executable) is a failure here, not an exit code.
  [[nodiscard]] virtual Result<StartedProcess> start_process(const std::filesystem::path& program,
                                                             std::span<const std::string> arguments) = 0;
};

// The platform's real processes.
[[nodiscard]] std::unique_ptr<Processes> make_system_processes();

}  // namespace wren::os
