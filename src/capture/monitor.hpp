#pragma once

// The capture reader back end of a Monitor session: the separate program `wren-capture` captures
// the port and reports through its output, and this module turns what it reports into the
// session's records, loss counts and issue texts.
//
// The reader is started once per session inside a job that ends it (and whatever it started) when
// the job closes, with three arguments: the port identity, "--until-stopped" and the name of the
// session's stop event "Wrenport-<process id>-<session id>-<random part>", which is signalled once
// to ask it to stop. Its standard error carries status lines (the first must begin with "Capture started."),
// its standard output one record line per traffic record, and its exit code says how it ended.
//
// Threads: `start_capture_reader_backend` runs on the Monitor start's blocking worker (holding the
// `SerialState` lock) and waits up to 6 s for the reader to start. The session's worker is the
// supervisor thread, which owns the process, the job and the stop event, runs the watch loop and
// starts and waits for the two pipe readers. None of these threads takes the `SerialState` lock;
// each takes the traffic buffer's lock once per record, issue or loss count, never while reading a
// pipe or sleeping.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/poison_mutex.hpp"
#include "base/result.hpp"
#include "base/worker_thread.hpp"
#include "lib/records.hpp"
#include "os/processes.hpp"
#include "os/random.hpp"
#include "recording/traffic_buffer.hpp"
#include "serial/session_state.hpp"

namespace wren {

inline constexpr std::string_view capture_reader_program = "wren-capture";
inline constexpr std::size_t capture_reader_buffer_size = 8192;
inline constexpr std::size_t capture_reader_max_payload = 4096;
inline constexpr std::chrono::seconds capture_reader_start_timeout{6};
inline constexpr std::chrono::seconds capture_reader_stop_timeout{3};
inline constexpr std::chrono::milliseconds capture_reader_watch_interval{20};
// How long the pipe readers may go on once the reader has ended and its job is closed.
inline constexpr std::chrono::seconds capture_reader_drain_timeout{1};

inline constexpr std::string_view capture_reader_missing_text =
    "The Wrenport capture reader is missing. Extract the complete portable package or follow the lab setup "
    "instructions.";
inline constexpr std::string_view capture_reader_exited_text = "The capture reader exited before starting.";
inline constexpr std::string_view capture_reader_late_text = "The capture reader did not start in time.";
inline constexpr std::string_view capture_record_undecodable_text =
    "A record from the capture reader could not be decoded.";
inline constexpr std::string_view capture_session_ended_text = "The capture session ended.";
inline constexpr std::string_view capture_incomplete_text =
    "Capture was incomplete. Some records or payload bytes were lost.";
inline constexpr std::string_view capture_reader_unresponsive_text =
    "The capture reader stopped responding. Final records may be missing.";

// One decoded record line.
struct ReaderRecord {
  std::uint64_t sequence = 0;
  double elapsed = 0;
  Direction direction = Direction::rx;
  std::uint64_t transferred = 0;
  std::vector<std::uint8_t> bytes;
  std::uint32_t status = 0;
  bool operator==(const ReaderRecord&) const = default;
};

// What the status reader tells the starting thread: started, or why not.
using CaptureStartResult = Result<void>;

// The reader's record line, or nothing when the line breaks any rule: the text before the first
// "|", split at runs of ASCII white space, must be exactly sequence (not 0), elapsed milliseconds
// (finite, not negative), "TX" or "RX", transferred/count (count at most 4096 and at most
// transferred), "status=" and a hexadecimal status, then count two-digit hexadecimal bytes.
[[nodiscard]] std::optional<ReaderRecord> parse_capture_record_line(std::string_view line);

// The loss count of a status line of exactly the form "Capture gap: N records dropped so far.",
// or nothing for any other line (also when N is not a valid count).
[[nodiscard]] std::optional<std::uint64_t> parse_capture_gap_line(std::string_view line);

// The text shown for a status line of the reader: access denials and a missing capture interface
// get the system's own advice, anything else is shown as it is.
[[nodiscard]] std::string map_capture_reader_message(std::string_view text);

// Where the reader is: in the portable folder "Wrenport" beside the executable when its marker
// file "portable" is there, otherwise beside the executable, and it must be a file. Otherwise the
// missing text, or the system's text when the executable's own path cannot be had.
[[nodiscard]] Result<std::filesystem::path> find_capture_reader(os::Processes& processes);

// The name of a session's stop event: "Wrenport-<process id>-<session id>-" and 16 random letters
// and digits. The process and session ids are easy to guess, and another user who made the name
// first could signal the event or break it; the random part leaves nobody that chance. Fails only
// when the random source does.
[[nodiscard]] os::Result<std::string> capture_stop_event_name(os::Random& random, std::uint32_t process_id,
                                                              std::uint64_t session_id);

// Starts the reader for the port `identity` and waits for its first status line. Answers the
// supervisor thread (the session's worker, already capturing), or the failure's text after
// everything started has been stopped again (the stop flag is then set). `processes` must outlive
// the session.
[[nodiscard]] Result<WorkerThread> start_capture_reader_backend(os::Processes& processes, os::Random& random,
                                                                std::string_view identity, std::uint64_t session_id,
                                                                SharedStopFlag stop, SharedTrafficBuffer buffer);

// What the supervisor owns for its whole run, moved into it whole.
struct CaptureReaderLaunch {
  std::filesystem::path program;
  std::string identity;
  std::string event_name;
  std::unique_ptr<os::StopEvent> event;
  std::unique_ptr<os::ProcessJob> job;
  Sender<CaptureStartResult> start;
  SharedStopFlag stop;
  SharedTrafficBuffer buffer;
};

// The supervisor's body: starts the reader in the job, starts the two pipe readers, watches the
// process, and when it has ended closes the job, waits for the pipe readers (at most 1 s, then
// their pipes are cut off: a process the job could not end may still hold them) and releases
// everything (the stop event last). A reader that cannot be started or put into the job is
// reported as the start result. A stop therefore ends within the watch's 3 s and that second.
void run_capture_reader_process(os::Processes& processes, CaptureReaderLaunch launch);

// The status reader: the first line of standard error decides the start result (sent once, never
// waiting); every later line is a loss count or an issue, a line that is not UTF-8 with U+FFFD in
// place of each byte that is not part of a well-formed sequence. A first line that is not UTF-8
// counts as a failed read. Ends at the end of the stream or when a read fails.
void capture_reader_status_loop(os::PipeReader& errors, Sender<CaptureStartResult>& start,
                                PoisonMutex<TrafficBuffer>& buffer);

// The output reader: every line of standard output is a record, its elapsed time taken from the
// first decoded line; a line that does not decode becomes the undecodable issue. Ends at the end
// of the stream, or after reporting a read of the pipe that failed.
void capture_reader_output_loop(os::PipeReader& output, PoisonMutex<TrafficBuffer>& buffer);

// Waits for the reader's end, checking every 20 ms: a set stop flag signals the stop event once,
// and a reader still running 3 s later is ended. Posts the issue that the way it ended calls for.
void watch_capture_reader(os::ChildProcess& process, os::StopEvent& event, const StopFlag& stop,
                          PoisonMutex<TrafficBuffer>& buffer);

}  // namespace wren
